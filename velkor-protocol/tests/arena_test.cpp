// The arena record's byte layout and the text forms of its payload kinds.
#include "velkor_protocol/arena.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velkor::arena {
namespace {

TEST(ArenaHeader, FieldsLieAtTheirWireOffsets) {
  const ArenaHeader header{0x0102030405060708, 16, 13, PayloadType::CsvBytes};
  unsigned char bytes[sizeof header];
  std::memcpy(bytes, &header, sizeof header);
  std::uint64_t seq = 0, offset = 0, len = 0;
  std::memcpy(&seq, bytes + 0, 8);
  std::memcpy(&offset, bytes + 8, 8);
  std::memcpy(&len, bytes + 16, 8);
  EXPECT_EQ(seq, 0x0102030405060708u);
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(len, 13u);
  EXPECT_EQ(bytes[24], 2);
  EXPECT_EQ(bytes[0], 0x08);  // little-endian on the wire, as the machine stores it
}

TEST(ArenaHeader, JsonResultIsStoredAsZero) {
  unsigned char bytes[sizeof(ArenaHeader)];
  std::memset(bytes, 0xAB, sizeof bytes);
  // Fields written one by one leave the padding as the memory held it.
  auto* header = new (bytes) ArenaHeader;
  header->payload_type = PayloadType::JsonResult;
  EXPECT_EQ(bytes[24], 0);
  for (int i = 25; i < 32; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
}

TEST(ArenaHeader, RegisteredMessageIsTheRecordBehindA16ByteSampleHeader) {
  EXPECT_EQ(kArenaHeaderTypeName, "velkor_protocol::arena::ArenaHeader");
  EXPECT_EQ(kArenaMessageSize, kArenaHeaderSampleOffset + sizeof(ArenaHeader));
  EXPECT_EQ(kArenaMessageAlignment, 16u);
}

TEST(PayloadType, TextForms) {
  struct Case {
    PayloadType type;
    const char* text;
  };
  const Case cases[] = {
      {PayloadType::JsonResult, "JsonResult"},
      {PayloadType::ArrowIpc, "ArrowIpc"},
      {PayloadType::CsvBytes, "CsvBytes"},
      {PayloadType::MemfdHandle, "MemfdHandle"},
      {static_cast<PayloadType>(4), "Unknown(4)"},
      {static_cast<PayloadType>(255), "Unknown(255)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.type), c.text);
}

}  // namespace
}  // namespace velkor::arena
