/*
 * Client-side helpers over a private session bus. PrivateSessionBus starts and stops a GTestDBus
 * daemon and keeps its address. send_call builds a method-call message carrying descriptors, sends
 * it and records its serial; reply_of turns the reply or the sending error into a CallReply.
 * wait_name_owned polls the bus daemon until a name has an owner.
 */
#include "support/bus_call.h"

#include <gio/gunixfdlist.h>

#include <thread>

namespace velkor::testing {

PrivateSessionBus::PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
  g_test_dbus_up(bus_);
  address_ = g_test_dbus_get_bus_address(bus_);
}

PrivateSessionBus::~PrivateSessionBus() {
  g_test_dbus_down(bus_);
  g_object_unref(bus_);
}

CallReply reply_of(const dbus::Message& reply, GError* error) {
  CallReply result;
  // An error reply is converted into error here, and then no body or descriptors are taken; a
  // failed send arrives with a null reply and error already set.
  if (reply && !g_dbus_message_to_gerror(reply.get(), &error)) {
    if (GVariant* body = g_dbus_message_get_body(reply.get()))
      result.body = dbus::Variant::take(g_variant_ref(body));
    if (GUnixFDList* out_fds = g_dbus_message_get_unix_fd_list(reply.get())) {
      gint n = 0;
      // Stealing moves the descriptors out of the list, so each UniqueFd becomes their owner; only
      // the array itself is freed with g_free.
      gint* raw = g_unix_fd_list_steal_fds(out_fds, &n);
      for (gint i = 0; i < n; ++i) result.fds.emplace_back(raw[i]);
      g_free(raw);
    }
  }
  // error is freed here whether it came from sending or from an error reply.
  if (error != nullptr) {
    result.error = dbus::remote_error_text(error);
    g_error_free(error);
  }
  return result;
}

CallReply send_call(GDBusConnection* connection, const char* name, const char* path,
                    const char* interface, const char* member, GVariant* args,
                    const std::vector<int>& fds) {
  dbus::FdList list = dbus::FdList::adopt(g_unix_fd_list_new());
  for (int fd : fds) g_unix_fd_list_append(list.get(), fd, nullptr);
  const dbus::Message message =
      dbus::Message::adopt(g_dbus_message_new_method_call(name, path, interface, member));
  g_dbus_message_set_body(message.get(), args);
  g_dbus_message_set_unix_fd_list(message.get(), list.get());
  // The connection writes back the serial it assigned, which tags the call as the refinery tags
  // its results.
  guint32 serial = 0;
  GError* error = nullptr;
  // A timeout of G_MAXINT means GDBus waits without a limit.
  const dbus::Message reply = dbus::Message::adopt(g_dbus_connection_send_message_with_reply_sync(
      connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, &serial, nullptr,
      &error));
  CallReply result = reply_of(reply, error);
  result.call = arena::CallTag::of(g_dbus_connection_get_unique_name(connection), serial);
  return result;
}

bool wait_name_owned(GDBusConnection* connection, const char* name,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    dbus::Variant reply = dbus::Variant::take(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = FALSE;
    // A failed query leaves owned FALSE, so an error only leads to another poll.
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    if (owned) return true;
    // Polls every 10 ms until the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace velkor::testing
