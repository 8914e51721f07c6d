// The arena record's byte layout and the text forms of its payload kinds.
#include "velkor_protocol/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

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

TEST(ArenaHeader, CallTagAndGenerationFillTheBytesBehindThePayloadType) {
  ArenaHeader header{1, 2, 3, PayloadType::JsonResult};
  header.set_tag(CallTag{0x11223344});
  header.set_generation(0xAABBCCDDEEull);  // only the low 24 bits travel
  unsigned char bytes[sizeof header];
  std::memcpy(bytes, &header, sizeof header);
  const unsigned char expected[] = {0, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xDD, 0xCC};
  EXPECT_EQ(std::memcmp(bytes + 24, expected, sizeof expected), 0);
  EXPECT_EQ(header.tag(), CallTag{0x11223344});
  EXPECT_EQ(header.generation_low_bits(), 0xCCDDEEu);
  EXPECT_EQ(header.len, 3u);
}

TEST(CallTag, CallsOfOneConnectionNeverShareATag) {
  std::set<std::uint32_t> seen;
  for (std::uint32_t serial = 1; serial <= 100'000; ++serial)
    seen.insert(CallTag::of(":1.42", serial).value);
  EXPECT_EQ(seen.size(), 100'000u);
  EXPECT_NE(CallTag::of(":1.42", 7), CallTag::of(":1.43", 7));
  EXPECT_NE(CallTag::of(":1.42", 7), CallTag::of(":1.4", 7));
}

TEST(RecordIntact, DependsOnHowFarTheFrontierHasMoved) {
  constexpr std::uint64_t S = kArenaSize;
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 24) + 5;  // low 24 bits: 5
  struct Case {
    const char* what;
    std::uint64_t generation, offset, len, frontier;
    bool intact;
  };
  const Case cases[] = {
      {"its own write", 3, 0, 10, frontier_of(3, 10), true},
      {"later writes of its generation lie behind it", 3, 0, 10, frontier_of(3, S), true},
      {"a new generation with nothing written yet", 3, 0, 10, frontier_of(4, 0), true},
      {"the next generation below its offset", 3, 16, 10, frontier_of(4, 16), true},
      {"the next generation past its offset", 3, 16, 10, frontier_of(4, 17), false},
      {"a record that ends at the end of the arena", 3, S - 16, 16, frontier_of(4, S - 16), true},
      {"two generations on", 3, S - 16, 16, frontier_of(5, 0), false},
      {"an empty record cannot lose bytes", 3, 16, 0, frontier_of(9, S), true},
      {"the arena was removed", 3, 16, 10, kFrontierRetired, false},
      {"an empty record of a removed arena", 3, 16, 0, kFrontierRetired, true},
      {"generations past 2^24", kBig, 64, 10, frontier_of(kBig + 1, 50), true},
      {"generations past 2^24, overwritten", kBig, 64, 10, frontier_of(kBig + 1, 80), false},
      {"a generation the arena has not reached", 9, 0, 10, frontier_of(3, 0), false},
  };
  for (const auto& c : cases) {
    ArenaHeader record{0, c.offset, c.len, PayloadType::JsonResult};
    record.set_generation(c.generation);
    EXPECT_EQ(record_intact(record, c.frontier), c.intact) << c.what;
  }
}

TEST(ArenaHeader, JsonResultIsStoredAsZero) {
  unsigned char bytes[sizeof(ArenaHeader)];
  std::memset(bytes, 0xAB, sizeof bytes);
  // As the publisher builds it in a loaned sample: the call tag and generation bytes start out
  // zero rather than as the sample memory held them.
  auto* header = new (bytes) ArenaHeader;
  header->payload_type = PayloadType::JsonResult;
  EXPECT_EQ(bytes[24], 0);
  for (int i = 25; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << i;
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
