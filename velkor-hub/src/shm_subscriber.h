// ArenaSubscriber: the hub's reading side of the shared-memory data plane. It takes ArenaHeader
// records from the data plane's service and copies the bytes they point at out of a read-only
// mapping of the bulk arena.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fd/mapping.h"
#include "fd/unique_fd.h"
#include "pubsub/pubsub.h"
#include "velkor_protocol/arena.h"
#include "velkor_protocol/service_error.h"

namespace velkor::hub {

class ArenaSubscriber {
 public:
  static constexpr std::uint64_t kArenaSize = arena::kArenaSize;  // mapped whole

  //! Opens (or creates) the service and maps the existing arena read-only; never creates the
  //! arena (default: the production names). The error is a plain text that the caller logs as
  //! a warning.
  static std::expected<ArenaSubscriber, std::string> create(const arena::ArenaNames& names = {});

  ArenaSubscriber(ArenaSubscriber&&) noexcept;
  ArenaSubscriber& operator=(ArenaSubscriber&&) noexcept;
  ArenaSubscriber(const ArenaSubscriber&) = delete;
  ArenaSubscriber& operator=(const ArenaSubscriber&) = delete;
  //! Unmaps the arena and closes it (never unlinks it), then releases the port and the service.
  ~ArenaSubscriber();

  //! The bytes of the oldest waiting record, or nothing when none waits.
  Result<std::optional<std::string>> receive();
  //! Takes every waiting record and returns the bytes of the newest one.
  Result<std::optional<std::string>> receive_latest();

  //! The analytics text behind a refinery reply: the reply itself unless it is exactly
  //! "SHM_READY", else the newest record's bytes, which must be UTF-8. `subscriber` may be null.
  static Result<std::string> read_ready(ArenaSubscriber* subscriber, std::string_view reply);
  static Result<std::string> read_ready(std::optional<ArenaSubscriber>& subscriber,
                                        std::string_view reply) {
    return read_ready(subscriber ? &*subscriber : nullptr, reply);
  }

 private:
  ArenaSubscriber(pubsub::Service service, pubsub::Subscriber subscriber, UniqueFd fd,
                  Mapping mapping, std::uint64_t known_size);
  void shut_down() noexcept;

  // Declared first so that they are released last, after the arena is unmapped.
  pubsub::Service service_;
  pubsub::Subscriber subscriber_;
  UniqueFd fd_;
  Mapping mapping_;
  //! Length of the arena object when last looked at; a record beyond it makes us look again.
  std::uint64_t known_size_ = 0;
};

//! Nothing when `bytes` is valid UTF-8, else a description of the first invalid sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace velkor::hub
