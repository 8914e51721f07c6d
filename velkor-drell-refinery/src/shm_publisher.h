// ArenaPublisher: the refinery's writing side of the shared-memory data plane. Each result is
// copied into the bulk arena behind the previous one, then one ArenaHeader record saying where it
// lies is sent on the data plane's publish-subscribe service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "fd/mapping.h"
#include "fd/unique_fd.h"
#include "pubsub/pubsub.h"
#include "velkor_protocol/arena.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

class ArenaPublisher {
 public:
  static constexpr std::uint64_t kArenaSize = arena::kArenaSize;

  //! Opens or creates the service and the arena (default: the production names). The arena is
  //! created owner-only; one that already exists is adopted only when it is this user's own and
  //! nobody else can write it. The error is a plain text that the caller logs as a warning
  //! before running without a data plane.
  static std::expected<ArenaPublisher, std::string> create(const arena::ArenaNames& names = {});

  ArenaPublisher(ArenaPublisher&&) noexcept;
  ArenaPublisher& operator=(ArenaPublisher&&) noexcept;
  ArenaPublisher(const ArenaPublisher&) = delete;
  ArenaPublisher& operator=(const ArenaPublisher&) = delete;
  //! Unmaps and closes the arena and, when this publisher created it, unlinks it; then releases
  //! the port and the service.
  ~ArenaPublisher();

  //! Copies `data` into the arena and sends its record, tagged with the call it answers, after
  //! storing the record in the arena's record table too. Fails as SystemicSeizure; a failed
  //! publication sends nothing and keeps the sequence number.
  Result<void> publish(std::span<const std::byte> data, arena::PayloadType type,
                       arena::CallTag call);
  Result<void> publish(std::string_view text, arena::PayloadType type, arena::CallTag call) {
    return publish(std::as_bytes(std::span(text.data(), text.size())), type, call);
  }

  //! Where the next result goes.
  [[nodiscard]] std::uint64_t write_offset() const noexcept { return write_offset_; }
  //! The sequence number of the next record.
  [[nodiscard]] std::uint64_t next_seq() const noexcept { return seq_; }

 private:
  ArenaPublisher(pubsub::Service service, pubsub::Publisher publisher, UniqueFd fd,
                 Mapping mapping, std::string arena_name, bool created);
  void shut_down() noexcept;
  //! Tells readers that bytes up to `frontier` are about to change (see arena.h).
  void advance_frontier(std::uint64_t frontier) noexcept;

  // Declared first so that they are released last, after the arena is gone.
  pubsub::Service service_;
  pubsub::Publisher publisher_;
  UniqueFd fd_;
  Mapping mapping_;
  std::string arena_name_;
  bool created_ = false;  //!< only the creator of the arena object removes it
  std::uint64_t write_offset_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t generation_ = 0;  //!< goes up whenever writing starts again at offset 0
  std::uint64_t frontier_ = 0;    //!< the value last stored in the arena's control page
};

}  // namespace velkor::refinery
