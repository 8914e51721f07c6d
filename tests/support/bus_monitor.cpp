#include "support/bus_monitor.h"

namespace velkor::testing {
namespace {

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

BusMonitor::BusMonitor(const std::string& address) {
  auto connected = dbus::connect(address);
  if (!connected) return;
  connection_ = std::move(*connected);
  seen_->own_name = text_or_empty(g_dbus_connection_get_unique_name(connection_.get()));
  // The filter's data is a reference of the library's own: the filter may still be running on
  // the library's worker thread for a moment after it was removed, and the library releases
  // the reference only once it no longer can.
  filter_ = g_dbus_connection_add_filter(
      connection_.get(),
      [](GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer holder) {
        return filter(connection, message, incoming,
                      static_cast<std::shared_ptr<Seen>*>(holder)->get());
      },
      new std::shared_ptr<Seen>(seen_),
      [](gpointer holder) { delete static_cast<std::shared_ptr<Seen>*>(holder); });
  // No match rules: every message. Replies to this connection still reach it (see filter).
  dbus::Variant reply = dbus::Variant::take(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", nullptr, 0u),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  ready_ = static_cast<bool>(reply);
}

BusMonitor::~BusMonitor() {
  if (!connection_) return;
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  if (filter_ != 0) g_dbus_connection_remove_filter(connection_.get(), filter_);
}

GDBusMessage* BusMonitor::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  if (!incoming) return message;
  const std::string destination = text_or_empty(g_dbus_message_get_destination(message));
  // Messages for this connection itself (the bus's reply to BecomeMonitor) go on as usual.
  if (destination == seen->own_name) return message;
  RoutedMessage routed;
  routed.type = g_dbus_message_get_message_type(message);
  routed.sender = text_or_empty(g_dbus_message_get_sender(message));
  routed.destination = destination;
  routed.interface = text_or_empty(g_dbus_message_get_interface(message));
  routed.member = text_or_empty(g_dbus_message_get_member(message));
  routed.serial = g_dbus_message_get_serial(message);
  routed.reply_serial = g_dbus_message_get_reply_serial(message);
  routed.error_name = text_or_empty(g_dbus_message_get_error_name(message));
  {
    const std::lock_guard lock(seen->mutex);
    seen->messages.push_back(std::move(routed));
  }
  seen->added.notify_all();
  // A monitor must never answer what it watches: the copy is dropped here.
  g_object_unref(message);
  return nullptr;
}

std::optional<std::size_t> BusMonitor::wait_for(
    const std::function<bool(const RoutedMessage&)>& match, std::size_t from,
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(seen_->mutex);
  for (std::size_t next = from;;) {
    for (; next < seen_->messages.size(); ++next) {
      if (match(seen_->messages[next])) return next;
    }
    if (seen_->added.wait_until(lock, deadline) == std::cv_status::timeout &&
        next == seen_->messages.size()) {
      return std::nullopt;
    }
  }
}

bool BusMonitor::catch_up(GDBusConnection* connection, std::chrono::milliseconds limit) {
  const dbus::Message call = dbus::Message::adopt(g_dbus_message_new_method_call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
  guint32 serial = 0;
  const dbus::Message reply = dbus::Message::adopt(g_dbus_connection_send_message_with_reply_sync(
      connection, call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, &serial, nullptr, nullptr));
  if (!reply) return false;
  const std::string sender = text_or_empty(g_dbus_connection_get_unique_name(connection));
  return wait_for(
             [&](const RoutedMessage& m) {
               return m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && m.sender == sender &&
                      m.serial == serial;
             },
             0, limit)
      .has_value();
}

RoutedMessage BusMonitor::at(std::size_t position) const {
  const std::lock_guard lock(seen_->mutex);
  return seen_->messages.at(position);
}

std::vector<RoutedMessage> BusMonitor::messages() const {
  const std::lock_guard lock(seen_->mutex);
  return seen_->messages;
}

}  // namespace velkor::testing
