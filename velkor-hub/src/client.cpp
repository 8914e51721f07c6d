// RefineryProxy and RefineryClient: see client.h.
#include "client.h"

#include <gio/gunixfdlist.h>

#include <utility>

#include "log/log.h"

namespace velkor::hub {
namespace {

// Logger name under which create reports whether the arena subscriber came up.
constexpr std::string_view kLogTarget = "velkor_hub::client";

//! A Dbus error carrying `text`, in the library's I/O error domain.
ServiceError call_error(int code, const std::string& text) {
  // Wraps the text in a new GError in the G_IO_ERROR domain; g_error_new_literal copies the text,
  // so the caller's string need not outlive the result.
  return ServiceError::dbus(g_error_new_literal(G_IO_ERROR, code, text.c_str()));
}

//! The text a caller reads for a failed call: the library's message, or for an error reply
//! its name and message ("no details" when the reply carries no message).
ServiceError from_gerror(GError* error) {
  // Takes ownership of error and frees it. Text ending in ": " comes from an error reply with an
  // empty message, so "no details" is appended. Codes from other domains collapse to
  // G_IO_ERROR_FAILED, so every error built here sits in one domain.
  std::string text = dbus::remote_error_text(error);
  if (text.ends_with(": ")) text += "no details";
  const int code = error->domain == G_IO_ERROR ? error->code : G_IO_ERROR_FAILED;
  g_error_free(error);
  return call_error(code, text);
}

//! `text` as the C string a D-Bus string argument is made from. Such a string ends at its first
//! NUL, so a text holding one is refused rather than sent shortened.
Result<std::string> string_argument(std::string_view name, std::string_view text) {
  // g_variant_new reads the argument as a C string, so a query such as "a\0b" would arrive as just
  // "a".
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(call_error(G_IO_ERROR_INVALID_ARGUMENT,
                                      "the argument '" + std::string(name) +
                                          "' holds a NUL character and cannot be sent whole"));
  }
  return std::string(text);
}

}  // namespace

Result<RefineryProxy::Reply> RefineryProxy::call(const char* member, GVariant* args, int fd,
                                                 const char* reply_type,
                                                 GCancellable* cancel) const {
  // Building the message directly lets an fd list be attached and the serial of the sent call be
  // read back.
  dbus::Message message = dbus::Message::adopt(g_dbus_message_new_method_call(
      kRefineryBusName, kRefineryObjectPath, kRefineryInterface, member));
  // A floating args value is sunk by the message, so callers can pass g_variant_new results
  // without unreffing them.
  g_dbus_message_set_body(message.get(), args);
  // A negative fd means the call carries no descriptor.
  if (fd >= 0) {
    // The list holds its own duplicate, closed with the message once it is sent.
    dbus::FdList list = dbus::FdList::adopt(g_unix_fd_list_new());
    GError* error = nullptr;
    // g_unix_fd_list_append duplicates fd, so the caller keeps its own descriptor; on failure the
    // error is converted and nothing is sent.
    if (g_unix_fd_list_append(list.get(), fd, &error) < 0)
      return std::unexpected(from_gerror(error));
    g_dbus_message_set_unix_fd_list(message.get(), list.get());
  }

  Reply reply;
  GError* error = nullptr;
  volatile guint32 serial = 0;
  // G_MAXINT means no timeout, so the call waits until the service replies, the connection closes
  // or cancel fires; serial receives the number assigned to the outgoing message.
  reply.message = dbus::Message::adopt(g_dbus_connection_send_message_with_reply_sync(
      connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, &serial, cancel,
      &error));
  // The serial is kept with the reply so that analyze can return it alongside the value.
  reply.serial = serial;
  if (!reply.message) return std::unexpected(from_gerror(error));
  // A D-Bus error reply arrives as a message rather than as a send failure;
  // g_dbus_message_to_gerror turns it into a GError, which from_gerror then formats.
  if (g_dbus_message_to_gerror(reply.message.get(), &error)) {
    return std::unexpected(from_gerror(error));
  }
  const char* signature = g_dbus_message_get_signature(reply.message.get());
  // The message signature lacks the outer parentheses of the body tuple, so fd_call's reply must
  // read exactly "h"; a missing signature counts as empty and does not match.
  if (std::string_view(signature != nullptr ? signature : "") != reply_type) {
    return std::unexpected(call_error(
        G_IO_ERROR_INVALID_ARGUMENT, std::string("Method \u201c") + member +
                                         "\u201d returned type \u201c(" + signature +
                                         ")\u201d, but expected \u201c(" + reply_type + ")\u201d"));
  }
  return reply;
}

Result<UniqueFd> RefineryProxy::fd_call(const char* member, GVariant* args, int fd,
                                        GCancellable* cancel) const {
  // The service answers with a handle, which is an index into the reply's fd list, not a
  // descriptor number.
  auto reply = call(member, args, fd, "h", cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  GVariant* body = g_dbus_message_get_body(reply->message.get());
  gint32 index = -1;
  g_variant_get(body, "(h)", &index);
  // take_fd pulls the descriptor at that index out of the reply's fd list and returns it as a
  // UniqueFd.
  return dbus::take_fd(reply->message.get(), index);
}

Result<UniqueFd> RefineryProxy::ingest(std::string_view file_path, std::string_view delimiter,
                                       std::string_view encoding, GCancellable* cancel) const {
  // Each text is checked in argument order, and the first one holding a NUL ends the call before
  // anything is sent.
  auto path = string_argument("file_path", file_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto delim = string_argument("delimiter", delimiter);
  if (!delim) return std::unexpected(std::move(delim.error()));
  auto enc = string_argument("encoding", encoding);
  if (!enc) return std::unexpected(std::move(enc.error()));
  return fd_call("Ingest", g_variant_new("(sss)", path->c_str(), delim->c_str(), enc->c_str()),
                 -1, cancel);
}

Result<UniqueFd> RefineryProxy::sql_query(int handle, std::string_view query,
                                          GCancellable* cancel) const {
  auto text = string_argument("query", query);
  if (!text) return std::unexpected(std::move(text.error()));
  // Handle 0 names the first entry of the fd list that call attaches, and that entry holds handle.
  return fd_call("SqlQuery", g_variant_new("(hs)", 0, text->c_str()), handle, cancel);
}

Result<AnalyzeReply> RefineryProxy::analyze(int handle, std::string_view column,
                                            GCancellable* cancel) const {
  auto text = string_argument("query", column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto reply = call("Analyze", g_variant_new("(hs)", 0, text->c_str()), handle, "s", cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  GVariant* body = g_dbus_message_get_body(reply->message.get());
  const gchar* value = nullptr;
  // "&s" yields a pointer into the reply body, not a copy; the reply message keeps that body alive
  // until this function returns.
  g_variant_get(body, "(&s)", &value);
  // The connection's unique bus name identifies this client as the caller; when there is none, an
  // empty name is reported.
  const gchar* caller = g_dbus_connection_get_unique_name(connection_.get());
  return AnalyzeReply{value, reply->serial, caller != nullptr ? caller : ""};
}

// A session bus failure, whether finding the address or connecting, becomes a systemic seizure
// with the bus error's text appended. A failing arena subscriber only logs a warning and leaves
// subscriber empty, so the client still works over D-Bus.
Result<RefineryClient> RefineryClient::create(const arena::ArenaNames& arena_names) {
  auto offline = [](const ServiceError& error) {
    return ServiceError::systemic_seizure("Brask Engine is offline (Session bus error): " +
                                          error.text());
  };
  auto address = dbus::session_bus_address();
  if (!address) return std::unexpected(offline(address.error()));
  auto connection = dbus::connect(*address);
  if (!connection) return std::unexpected(offline(connection.error()));

  RefineryClient client(RefineryProxy(std::move(*connection)));
  const auto log = log::get(kLogTarget);
  auto subscriber = ArenaSubscriber::create(arena_names);
  if (subscriber) {
    client.subscriber.emplace(std::move(*subscriber));
    log->info("[ARENA] Hub subscriber initialized. Data plane active.");
  } else {
    log->warn(
        "[WARNING] Arena subscriber initialization failed: {}. Reading data from D-Bus GVariant "
        "fallback.",
        log::escaped(subscriber.error()));
  }
  return client;
}

}  // namespace velkor::hub
