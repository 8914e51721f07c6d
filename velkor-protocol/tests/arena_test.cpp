// The arena record's byte layout and the text forms of its payload kinds.
#include "velkor_protocol/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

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

//! A control page of our own, laid out as the arena's.
struct ControlPage {
  alignas(64) std::array<std::byte, kArenaControlSize> bytes{};
  RecordTable table{bytes.data()};
  RecordSlot& slot(std::size_t i) {
    return reinterpret_cast<RecordSlot*>(bytes.data() + kRecordTableOffset)[i];
  }
};

ArenaHeader record_of(std::uint64_t seq, CallTag call) {
  ArenaHeader record{seq, seq * 8, seq + 1, PayloadType::JsonResult};
  record.set_tag(call);
  record.set_generation(seq / 3);
  return record;
}

bool same_record(const ArenaHeader& a, const ArenaHeader& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(RecordTable, FindsTheNewestRecordOfACallAmongTheLatestPublications) {
  ControlPage page;
  const CallTag mine{41}, theirs{42};
  // A page nobody has written yet holds nothing, not even for the tag 0 that its zeros spell.
  EXPECT_EQ(page.table.find(CallTag{0}), std::nullopt);

  page.table.put(record_of(0, mine));
  page.table.put(record_of(1, theirs));
  ASSERT_TRUE(page.table.find(mine));
  EXPECT_TRUE(same_record(*page.table.find(mine), record_of(0, mine)));
  EXPECT_TRUE(same_record(*page.table.find(theirs), record_of(1, theirs)));
  EXPECT_EQ(page.table.find(CallTag{43}), std::nullopt);

  page.table.put(record_of(2, mine));
  EXPECT_EQ(page.table.find(mine)->seq, 2u);

  // kRecordSlots publications later a record's slot holds another one.
  for (std::uint64_t seq = 3; seq < 1 + kRecordSlots; ++seq) page.table.put(record_of(seq, theirs));
  EXPECT_EQ(page.table.find(mine)->seq, 2u);
  page.table.put(record_of(2 + kRecordSlots, theirs));
  EXPECT_EQ(page.table.find(mine), std::nullopt);

  page.table.put(record_of(3 + kRecordSlots, mine));
  page.table.clear();
  EXPECT_EQ(page.table.find(mine), std::nullopt);
  EXPECT_EQ(page.table.find(theirs), std::nullopt);
}

TEST(RecordTable, NeverTakesASlotItCannotTrust) {
  const CallTag mine{41};
  struct Case {
    const char* what;
    void (*spoil)(RecordSlot&);
  };
  const Case cases[] = {
      {"the publisher is writing it", [](RecordSlot& s) { ++s.version; }},
      {"its version moved on without the record", [](RecordSlot& s) { s.version += 2; }},
      {"a word from another write", [](RecordSlot& s) { s.words[1] ^= 8; }},
      {"a check word from another write", [](RecordSlot& s) { s.check ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControlPage page;
    page.table.put(record_of(5, mine));
    ASSERT_TRUE(page.table.find(mine));
    c.spoil(page.slot(5));
    EXPECT_EQ(page.table.find(mine), std::nullopt);
    // The next write of the slot makes it whole again, also after a writer that never finished.
    page.table.put(record_of(5, mine));
    EXPECT_TRUE(page.table.find(mine));
  }
}

// A reader looking while the publisher laps the table: whatever it takes is one record whole.
//
// The two sides pace each other, so that they overlap on any machine, with one core or many:
// before each look the reader lets the writer go at most kAhead records past what it has seen
// written, and after a few looks in which nothing new was written it waits for the writer. Each
// look is for a record of another age, from the oldest that the writer may be overwriting at that
// moment to the newest it may be writing. The records in between cannot change during the look,
// so every one of them must be found; the others must be found whole or not at all.
TEST(RecordTable, ReadsRacingTheWriterTakeOnlyWholeRecords) {
  ControlPage page;
  constexpr std::uint32_t kWrites = 1000 * kRecordSlots;
  constexpr std::uint32_t kAhead = 4;       // records the writer may write during one look
  constexpr int kLooksWithoutProgress = 8;  // before the reader waits for the writer
  std::atomic<std::uint32_t> written{0};  // records 0 .. written-1 are whole in the table
  std::atomic<std::uint32_t> allowed{0};  // the writer may write records below this
  std::thread writer([&] {
    for (std::uint32_t seq = 0; seq < kWrites; ++seq) {
      for (std::uint32_t limit; seq >= (limit = allowed.load(std::memory_order_acquire));)
        allowed.wait(limit, std::memory_order_acquire);
      page.table.put(record_of(seq, CallTag{seq}));
      written.store(seq + 1, std::memory_order_release);
      written.notify_one();
    }
  });
  std::uint64_t looks = 0, steady_looks = 0, found_steady = 0, found_racing = 0, torn = 0;
  std::uint64_t looks_during_a_write = 0;
  int looks_without_progress = 0;
  for (std::uint32_t seen = 0;;) {
    const std::uint32_t latest = written.load(std::memory_order_acquire);
    if (latest == kWrites) break;
    if (latest != seen) {
      seen = latest;
      looks_without_progress = 0;
    } else if (looks_without_progress == kLooksWithoutProgress) {
      written.wait(latest, std::memory_order_acquire);
      continue;
    }
    const std::uint32_t limit = std::min(latest + kAhead, kWrites);
    allowed.store(limit, std::memory_order_release);
    allowed.notify_one();
    // Offsets below kAhead are records the writer may overwrite during this look, those from
    // kRecordSlots on are records it may write; every other look is for one of these.
    const std::uint64_t n = looks++;
    const auto turn = static_cast<std::uint32_t>(n / 2);
    const std::uint32_t racing = turn % (2 * kAhead);
    const std::uint32_t offset =
        n % 2 == 0 ? (racing < kAhead ? racing : kRecordSlots + racing - kAhead)
                   : kAhead + turn % (kRecordSlots - kAhead);
    ++looks_without_progress;
    if (latest + offset < kRecordSlots) continue;  // before the first record
    const std::uint32_t seq = latest + offset - kRecordSlots;
    const bool steady = seq + kRecordSlots >= limit && seq < latest;
    const CallTag call{seq};
    const auto record = page.table.find(call);
    if (written.load(std::memory_order_acquire) != latest) ++looks_during_a_write;
    if (steady) ++steady_looks;
    if (!record) continue;
    if (!same_record(*record, record_of(seq, call))) ++torn;
    ++(steady ? found_steady : found_racing);
  }
  writer.join();
  const std::string counts =
      std::to_string(looks) + " looks, " + std::to_string(looks_during_a_write) +
      " while a record was written, " + std::to_string(found_racing) + " found while written";
  EXPECT_EQ(torn, 0u) << counts;
  EXPECT_EQ(found_steady, steady_looks) << counts;
  // The writer gets at most kAhead records per look, so there are at least kWrites / kAhead
  // looks, and every other one is for a record that must be found.
  EXPECT_GE(steady_looks, kWrites / kAhead / 4) << counts;
  ::testing::Test::RecordProperty("looks", std::to_string(looks));
  ::testing::Test::RecordProperty("looks_during_a_write", std::to_string(looks_during_a_write));
  ::testing::Test::RecordProperty("found_while_written", std::to_string(found_racing));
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
