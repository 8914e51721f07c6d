// The hub's client side of the refinery: RefineryProxy, which calls the refinery's interface on a
// session-bus connection of the hub's own, and RefineryClient, which holds the proxy and the
// optional arena subscriber through which published results are read.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dbus/dbus.h"
#include "fd/unique_fd.h"
#include "shm_subscriber.h"
#include "velkor_protocol/arena.h"
#include "velkor_protocol/service_error.h"

namespace velkor::hub {

inline constexpr const char* kRefineryBusName = "org.velkor.VelkorDrellRefinery1";
inline constexpr const char* kRefineryObjectPath = "/org/velkor/VelkorDrellRefinery1";
inline constexpr const char* kRefineryInterface = "org.velkor.VelkorDrellRefinery1";

//! An Analyze reply with what identifies the call that produced it on the bus.
struct AnalyzeReply {
  std::string text;     //!< the reply's string: "SHM_READY" or the analytics JSON
  std::uint32_t serial = 0;  //!< serial of our Analyze call message
  std::string caller;   //!< unique bus name of the connection that sent the call
};

//! The refinery's interface at its fixed name, path and interface. Creating it sends nothing:
//! the refinery need not run yet. Every call waits without a time limit, returns at once with
//! an error when `cancel` (may be null) fires, and fails with a Dbus error whose text is the
//! library's, or "error.name: message" for an error reply.
class RefineryProxy {
 public:
  explicit RefineryProxy(dbus::Connection connection) noexcept
      : connection_(std::move(connection)) {}

  //! The sealed memory file of `file_path`; the descriptor is the caller's own.
  Result<UniqueFd> ingest(std::string_view file_path, std::string_view delimiter,
                          std::string_view encoding, GCancellable* cancel) const;
  //! The query's result as a new memory file. `handle` stays the caller's (a copy travels).
  Result<UniqueFd> sql_query(int handle, std::string_view query, GCancellable* cancel) const;
  //! The statistics of `column` of the data set behind `handle`.
  Result<AnalyzeReply> analyze(int handle, std::string_view column, GCancellable* cancel) const;

  [[nodiscard]] GDBusConnection* connection() const noexcept { return connection_.get(); }

 private:
  struct Reply {
    dbus::Message message;
    std::uint32_t serial = 0;
  };
  //! Sends `member(args)` with `fd` (if >= 0) attached as index 0; a reply whose body is not of
  //! `reply_type` is an error.
  Result<Reply> call(const char* member, GVariant* args, int fd, const char* reply_type,
                     GCancellable* cancel) const;
  Result<UniqueFd> fd_call(const char* member, GVariant* args, int fd,
                           GCancellable* cancel) const;

  dbus::Connection connection_;
};

//! Built once at start-up: the proxy on its own connection, and the subscriber when the arena
//! exists (otherwise none, for the hub's whole life).
class RefineryClient {
 public:
  //! Fails only when the session bus cannot be reached: "Brask Engine is offline (Session bus
  //! error): ..." as a SystemicSeizure. `arena_names`: the data plane to read.
  static Result<RefineryClient> create(const arena::ArenaNames& arena_names = {});

  RefineryProxy proxy;
  std::optional<ArenaSubscriber> subscriber;

 private:
  explicit RefineryClient(RefineryProxy p) noexcept : proxy(std::move(p)) {}
};

}  // namespace velkor::hub
