#include "dbus/dbus.h"

#include <unistd.h>

namespace velkor::dbus {

Result<std::string> session_bus_address() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(ServiceError::dbus(error));
  std::string out(address);
  g_free(address);
  return out;
}

Result<Connection> connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return fail(ServiceError::dbus(error));
  // The process decides when to end; a closed bus must not terminate it behind its back.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection::adopt(connection);
}

Result<NameReply> request_name(GDBusConnection* connection, std::string_view name,
                               std::uint32_t flags) {
  GError* error = nullptr;
  const std::string owned(name);
  Variant reply = Variant::take(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", owned.c_str(), flags), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) return fail(ServiceError::dbus(error));
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  return static_cast<NameReply>(code);
}

Result<UniqueFd> take_fd(GDBusMessage* message, std::int32_t index) {
  GUnixFDList* list = g_dbus_message_get_unix_fd_list(message);
  if (list == nullptr) {
    return fail(ServiceError::dbus(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                               "the message carries no descriptors")));
  }
  GError* error = nullptr;
  const int fd = g_unix_fd_list_get(list, index, &error);
  if (fd < 0) return fail(ServiceError::dbus(error));
  return UniqueFd(fd);
}

std::string remote_error_text(const GError* error) {
  if (error == nullptr) return {};
  gchar* remote = g_dbus_error_get_remote_error(error);
  if (remote == nullptr) return error->message != nullptr ? error->message : "";
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string out = std::string(remote) + ": " + copy->message;
  g_free(remote);
  g_error_free(copy);
  return out;
}

}  // namespace velkor::dbus
