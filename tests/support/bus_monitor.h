// A monitor of a private bus: every message the bus routes, in the order it routes them, so that
// a test can wait for exactly the message it needs (a call that has reached a service, the
// service's reply to it) instead of for time to pass.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbus/dbus.h"
#include "support/hang_guard.h"

namespace velkor::testing {

//! One message as the bus routed it.
struct RoutedMessage {
  GDBusMessageType type = G_DBUS_MESSAGE_TYPE_INVALID;
  std::string sender;       //!< unique name of the sending connection
  std::string destination;  //!< as the sender addressed it (a well-known or a unique name)
  std::string interface;
  std::string member;
  std::uint32_t serial = 0;
  std::uint32_t reply_serial = 0;  //!< for replies and errors: the serial of the call answered
  std::string error_name;          //!< for errors

  [[nodiscard]] bool is_call_to(std::string_view name, std::string_view method) const {
    return type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && destination == name && member == method;
  }
  //! A reply or error reply to `call`.
  [[nodiscard]] bool answers(const RoutedMessage& call) const {
    return (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
           destination == call.sender && reply_serial == call.serial;
  }
};

//! A connection to the bus at `address` that has become a monitor (BecomeMonitor): from the
//! end of the constructor on, it is given a copy of every message the bus routes, at the moment
//! the bus routes it. A call seen here has been queued for its destination, and should the
//! destination go away without answering, the bus answers the caller with NoReply.
class BusMonitor {
 public:
  explicit BusMonitor(const std::string& address);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  //! Whether the connection was made and the bus made it a monitor.
  [[nodiscard]] bool ready() const { return ready_; }

  //! Waits up to `limit` for a message at position `from` or later that `match` accepts, and
  //! returns its position; nothing when none came in time.
  std::optional<std::size_t> wait_for(const std::function<bool(const RoutedMessage&)>& match,
                                      std::size_t from = 0,
                                      std::chrono::milliseconds limit = kHangGuard);
  //! Sends a call to the bus itself on `connection` and waits up to `limit` until this monitor
  //! has been given it: the bus hands a monitor its messages in the order it routes them, so
  //! everything routed before the call (before `connection` sent it) is here too.
  bool catch_up(GDBusConnection* connection,
                std::chrono::milliseconds limit = kHangGuard);
  //! The message at `position` (which wait_for returned).
  [[nodiscard]] RoutedMessage at(std::size_t position) const;
  //! Every message routed so far.
  [[nodiscard]] std::vector<RoutedMessage> messages() const;

 private:
  //! What the filter, on the library's worker thread, shares with the test: it may still run
  //! for a moment after the filter was removed, so the library holds a reference of its own.
  struct Seen {
    std::string own_name;
    std::mutex mutex;
    std::condition_variable added;
    std::vector<RoutedMessage> messages;
  };
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message,
                              gboolean incoming, gpointer seen);

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  dbus::Connection connection_;
  guint filter_ = 0;
  bool ready_ = false;
};

}  // namespace velkor::testing
