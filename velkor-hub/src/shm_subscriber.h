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

//! Why the result behind a "SHM_READY" reply could not be read.
struct ReadyFailure {
  ServiceError error;
  //! The result was published but later results took its place before it was read: they
  //! displaced its record from the queue and from the arena's record table, or overwrote its
  //! bytes. Making the call again can mend that; none of the other failures.
  bool lost = false;
};
using ReadyResult = std::expected<std::string, ReadyFailure>;

class ArenaSubscriber {
 public:
  static constexpr std::uint64_t kArenaSize = arena::kArenaSize;  // where records may point

  //! Opens (or creates) the service and maps the existing arena read-only; never creates the
  //! arena, and refuses one that is not this user's own or that others can write (default: the
  //! production names). The error is a plain text that the caller logs as a warning.
  static std::expected<ArenaSubscriber, std::string> create(const arena::ArenaNames& names = {});

  ArenaSubscriber(ArenaSubscriber&&) noexcept;
  ArenaSubscriber& operator=(ArenaSubscriber&&) noexcept;
  ArenaSubscriber(const ArenaSubscriber&) = delete;
  ArenaSubscriber& operator=(const ArenaSubscriber&) = delete;
  //! Unmaps the arena and closes it (never unlinks it), then releases the port and the service.
  ~ArenaSubscriber();

  //! The bytes of the oldest waiting record, whatever call it answers, or nothing when none
  //! waits. Fails when the record points outside the arena or its bytes have been overwritten.
  Result<std::optional<std::string>> receive();
  //! Takes every waiting record and returns the bytes of the newest one.
  Result<std::optional<std::string>> receive_latest();

  //! The analytics text behind the refinery's reply to the call tagged `call`: the reply itself
  //! unless it is exactly "SHM_READY", else the bytes of that call's record, which must be
  //! UTF-8. Records of other calls waiting before it are taken and skipped; when later results
  //! have displaced the call's record from the queue, it is looked up by its tag in the arena's
  //! record table. Fails, as lost, when the record is in neither or its bytes have been
  //! overwritten. `subscriber` may be null.
  static ReadyResult read_call_result(ArenaSubscriber* subscriber, std::string_view reply,
                                      arena::CallTag call);
  static ReadyResult read_call_result(std::optional<ArenaSubscriber>& subscriber,
                                      std::string_view reply, arena::CallTag call) {
    return read_call_result(subscriber ? &*subscriber : nullptr, reply, call);
  }
  //! read_call_result for callers that do not care why it failed.
  static Result<std::string> read_ready(ArenaSubscriber* subscriber, std::string_view reply,
                                        arena::CallTag call);
  static Result<std::string> read_ready(std::optional<ArenaSubscriber>& subscriber,
                                        std::string_view reply, arena::CallTag call) {
    return read_ready(subscriber ? &*subscriber : nullptr, reply, call);
  }

 private:
  ArenaSubscriber(pubsub::Service service, pubsub::Subscriber subscriber, UniqueFd fd,
                  Mapping mapping, std::uint64_t known_size);
  void shut_down() noexcept;
  //! The header of the next waiting record (its sample already given back), or nothing.
  Result<std::optional<arena::ArenaHeader>> take_record();
  //! Copies the bytes of `record` out of the arena: checked against the arena's bounds and the
  //! object's length before, and against the publisher's write frontier before and after
  //! (overwritten bytes are a lost result).
  ReadyResult copy_out(const arena::ArenaHeader& record);
  //! The newest record tagged `call` in the arena's record table, or nothing.
  std::optional<arena::ArenaHeader> find_in_table(arena::CallTag call);
  //! Whether the object is as long as the mapping, so that all of it, control page included,
  //! may be touched.
  bool object_complete() noexcept;
  [[nodiscard]] std::uint64_t load_frontier() const noexcept;

  // Declared first so that they are released last, after the arena is unmapped.
  pubsub::Service service_;
  pubsub::Subscriber subscriber_;
  UniqueFd fd_;
  Mapping mapping_;  //!< the data area and the control page, whatever the object's length
  //! Length of the arena object when last looked at; shorter than the mapping makes us look
  //! again, since touching a page past the object's end would kill the process.
  std::uint64_t known_size_ = 0;
};

//! Nothing when `bytes` is valid UTF-8, else a description of the first invalid sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace velkor::hub
