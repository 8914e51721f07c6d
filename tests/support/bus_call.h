// The client side of a private session bus, without a test framework so that the bus tests and
// the benchmarks share it: the bus itself, calls sent as the hub sends them, and the wait for a
// service's name.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include "dbus/dbus.h"
#include "fd/unique_fd.h"
#include "velkor_protocol/arena.h"

namespace velkor::testing {

//! A private dbus-daemon (GTestDBus), up while the value lives.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  GTestDBus* bus_ = nullptr;
  std::string address_;
};

//! A method call's outcome as the caller sees it.
struct CallReply {
  dbus::Variant body;  //!< null on an error reply
  std::vector<UniqueFd> fds;
  std::string error;  //!< "name: message" of an error reply; empty on success
  //! The call as the refinery tags its result on the arena: our unique name and the serial the
  //! call message was sent with.
  arena::CallTag call;
};

//! The outcome of a call as its caller sees it, from the reply (null when none came) and the
//! error of the sending (null when none), which it frees.
CallReply reply_of(const dbus::Message& reply, GError* error);

//! Calls `member` with `args` (floating GVariant) and the descriptors `fds` (borrowed), without a
//! time limit. The message is sent by hand, as the hub sends it, so that its serial is known.
CallReply send_call(GDBusConnection* connection, const char* name, const char* path,
                    const char* interface, const char* member, GVariant* args,
                    const std::vector<int>& fds = {});

//! Whether some connection owns `name` on the bus of `connection`, waiting up to `limit` for it.
bool wait_name_owned(GDBusConnection* connection, const char* name,
                     std::chrono::milliseconds limit);

}  // namespace velkor::testing
