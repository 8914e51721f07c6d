// The arena record: the fixed-size message that announces where in the bulk arena a published
// result lies. Shared by the refinery's writer and the hub's reader, so both agree on one layout
// and one registered type.
#pragma once

#include <cstddef>
#include <cstdint>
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

//! One record of the data plane (native byte order). The 7 bytes after `payload_type` are
//! padding: writers leave them as found, readers ignore them.
struct ArenaHeader {
  std::uint64_t seq;     //!< 0 for a publisher's first record, +1 per successful send
  std::uint64_t offset;  //!< start of the bytes in the arena, a multiple of 8
  std::uint64_t len;     //!< number of bytes
  PayloadType payload_type;
};

static_assert(sizeof(ArenaHeader) == 32 && alignof(ArenaHeader) == 8);
static_assert(offsetof(ArenaHeader, seq) == 0 && offsetof(ArenaHeader, offset) == 8 &&
              offsetof(ArenaHeader, len) == 16 && offsetof(ArenaHeader, payload_type) == 24);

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

//! Names of the data plane's two shared objects. Tests pass their own so that parallel runs
//! never meet each other or a running refinery.
struct ArenaNames {
  std::string service{kServiceName};  //!< publish-subscribe service
  std::string arena{kBulkArenaName};  //!< POSIX shared-memory object that holds the bytes
};

//! "JsonResult", "ArrowIpc", "CsvBytes", "MemfdHandle"; a byte outside 0..3 prints as "Unknown(n)".
std::string to_string(PayloadType type);

}  // namespace velkor::arena
