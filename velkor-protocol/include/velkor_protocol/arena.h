// The arena record: the fixed-size message that announces where in the bulk arena a published
// result lies. Shared by the refinery's writer and the hub's reader, so both agree on one layout
// and one registered type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::arena {

//! Kind of the bytes a record points at. Only JsonResult is ever sent.
enum class PayloadType : std::uint8_t {
  JsonResult = 0,  //!< one UTF-8 JSON text
  ArrowIpc = 1,
  CsvBytes = 2,
  MemfdHandle = 3,
};

//! Which call a record answers: the caller's unique bus name (":1.42") and the serial of its
//! method call message, folded into 32 bits. The refinery takes both from the call it serves;
//! the caller takes its connection's unique name and the serial its call message was sent with.
struct CallTag {
  std::uint32_t value = 0;

  static CallTag of(std::string_view sender, std::uint32_t serial) noexcept;
  friend bool operator==(CallTag, CallTag) = default;
};

//! One record of the data plane (native byte order). Bytes 25 to 31 are padding to a reader
//! that knows only the first four fields; our publisher puts the call tag and the low 24 bits of
//! the arena generation there, which our subscriber uses to find its own record and to see
//! whether the bytes were overwritten.
struct ArenaHeader {
  std::uint64_t seq;     //!< 0 for a publisher's first record, +1 per successful send
  std::uint64_t offset;  //!< start of the bytes in the arena, a multiple of 8
  std::uint64_t len;     //!< number of bytes
  PayloadType payload_type;
  std::uint8_t call_tag[4]{};    //!< CallTag::value, little-endian
  std::uint8_t generation[3]{};  //!< low 24 bits of the arena generation, little-endian

  [[nodiscard]] CallTag tag() const noexcept;
  void set_tag(CallTag tag) noexcept;
  [[nodiscard]] std::uint32_t generation_low_bits() const noexcept;
  void set_generation(std::uint64_t generation) noexcept;
};

static_assert(sizeof(ArenaHeader) == 32 && alignof(ArenaHeader) == 8);
static_assert(offsetof(ArenaHeader, seq) == 0 && offsetof(ArenaHeader, offset) == 8 &&
              offsetof(ArenaHeader, len) == 16 && offsetof(ArenaHeader, payload_type) == 24 &&
              offsetof(ArenaHeader, call_tag) == 25 && offsetof(ArenaHeader, generation) == 29);

//! The message type under which the record is registered with the publish-subscribe facility:
//! the facility's 16-byte sample header followed by the record.
inline constexpr std::string_view kArenaHeaderTypeName = "velkor_protocol::arena::ArenaHeader";
inline constexpr std::size_t kArenaMessageSize = 48;
inline constexpr std::size_t kArenaMessageAlignment = 16;
//! Where the record starts inside a sample.
inline constexpr std::size_t kArenaHeaderSampleOffset = 16;

//! The data plane's shared names and size, the same on the writing and the reading side.
inline constexpr std::string_view kServiceName = "velkor_os_arena";
inline constexpr std::string_view kBulkArenaName = "/velkor_os_bulk_arena";
inline constexpr std::uint64_t kArenaSize = 67'108'864;  // 64 MiB

// Overwrite detection. The arena object is the data area (kArenaSize bytes, where records
// point) followed by one control page that only the publisher writes; a reader that maps just
// the data area is not disturbed by it. The page holds the write frontier: generation *
// kArenaSize + the end of the bytes written last. The generation goes up each time the
// publisher starts again at offset 0 (on a wrap, and when a publisher adopts an existing
// arena), and the frontier is stored before the bytes are copied, so a reader that loads it
// after copying a record's bytes knows whether a later publication has reached them. Behind the
// frontier the page holds the record table (see RecordTable).
inline constexpr std::uint64_t kArenaControlSize = 4096;
inline constexpr std::uint64_t kArenaObjectSize = kArenaSize + kArenaControlSize;
inline constexpr std::uint64_t kFrontierOffset = kArenaSize;  //!< one 8-byte word
//! The frontier of an arena whose publisher removed it: nothing in it is anyone's result.
inline constexpr std::uint64_t kFrontierRetired = ~std::uint64_t{0};

constexpr std::uint64_t frontier_of(std::uint64_t generation, std::uint64_t end) noexcept {
  return generation * kArenaSize + end;
}

//! Whether the bytes of `record` are still those that were published with it, given the
//! frontier loaded after they were copied out.
bool record_intact(const ArenaHeader& record, std::uint64_t frontier) noexcept;

// The record table. Behind the frontier the control page keeps the records of the latest
// kRecordSlots publications, record `seq` in slot seq % kRecordSlots, so that a reader whose
// queue has dropped its record can still find it by its call tag. Each slot is guarded by its
// own version counter (a seqlock): the publisher makes it odd, writes the record and its check
// word, then makes it even again. A reader takes a slot only when the version was even and the
// same before and after its copy and the check word matches; the check also refuses a slot that
// two publishers of one arena wrote at once.
struct RecordSlot {
  std::uint64_t version;   //!< odd while the slot is written; 0 never written
  std::uint64_t words[4];  //!< the ArenaHeader's 32 bytes
  std::uint64_t check;     //!< a hash of the final version and the words
};
static_assert(sizeof(RecordSlot) == 48);
//! The table starts on the control page's second cache line, away from the frontier.
inline constexpr std::uint64_t kRecordTableOffset = 64;
inline constexpr std::size_t kRecordSlots = 84;
static_assert(kRecordTableOffset + kRecordSlots * sizeof(RecordSlot) <= kArenaControlSize);

//! The record table of a mapped arena object whose control page starts at `control` (the
//! mapping's base + kArenaSize). The writing side belongs to the one publisher of the arena;
//! readers may look at the same page through a read-only mapping at any time.
class RecordTable {
 public:
  explicit RecordTable(const std::byte* control) noexcept
      : slots_(reinterpret_cast<RecordSlot*>(const_cast<std::byte*>(control) +
                                             kRecordTableOffset)) {}

  //! Publisher: empties every slot, so that nothing of an earlier run can be found.
  void clear() noexcept;
  //! Publisher: stores `record` in the slot of its sequence number, over the record kRecordSlots
  //! publications older.
  void put(const ArenaHeader& record) noexcept;
  //! Reader: the newest record tagged `call` that the table holds whole, or nothing. Says
  //! nothing about whether its bytes are still intact (see record_intact).
  [[nodiscard]] std::optional<ArenaHeader> find(CallTag call) const noexcept;

 private:
  //! Writes `words` into `slot` under its version counter.
  static void write(RecordSlot& slot, const std::uint64_t (&words)[4]) noexcept;

  RecordSlot* slots_;  //!< written only through the publisher's read-write mapping
};

//! Names of the data plane's two shared objects. Tests pass their own so that parallel runs
//! never meet each other or a running refinery.
struct ArenaNames {
  std::string service{kServiceName};  //!< publish-subscribe service
  std::string arena{kBulkArenaName};  //!< POSIX shared-memory object that holds the bytes
};

//! "JsonResult", "ArrowIpc", "CsvBytes", "MemfdHandle"; a byte outside 0..3 prints as "Unknown(n)".
std::string to_string(PayloadType type);

}  // namespace velkor::arena
