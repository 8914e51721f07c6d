/*
 * Thin GDBus wrappers for a service's bus work: finding and joining the session bus, claiming a
 * name, taking a passed descriptor out of a message, checking a reply body against the bus's size
 * limits, and turning an error into caller text. GLib failures come back as ServiceError::dbus
 * holding the GError. wire_size_if_sendable predicts a body's marshalled length with WireSizer
 * before anything is sent.
 */
#include "dbus/dbus.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd/os_error.h"

namespace velkor::dbus {

Result<std::string> session_bus_address() {
  GError* error = nullptr;
  // GLib returns a newly allocated string, so it is copied into the result and then freed.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(ServiceError::dbus(error));
  std::string out(address);
  g_free(address);
  return out;
}

Result<Connection> connect(const std::string& address) {
  GError* error = nullptr;
  // AUTHENTICATION_CLIENT makes GDBus authenticate to the server at the address, and
  // MESSAGE_BUS_CONNECTION makes it send Hello to get a unique name; the call blocks until both
  // finish.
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
  // The call consumes the floating parameter tuple, and GDBus checks the reply against (u), so the
  // g_variant_get below reads a matching type.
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
  // Refusals are made into G_IO_ERROR_INVALID_ARGUMENT GErrors so they reach callers the same way
  // GLib's own failures do.
  const auto invalid = [](std::string text) {
    return fail(ServiceError::dbus(
        g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s", text.c_str())));
  };
  GUnixFDList* list = g_dbus_message_get_unix_fd_list(message);
  const int count = list != nullptr ? g_unix_fd_list_get_length(list) : 0;
  // g_unix_fd_list_get checks only the upper bound: a negative index would read before its
  // array.
  if (index < 0 || index >= count) {
    // With no descriptors present, the header count separates a sender that attached none from
    // descriptors lost on arrival.
    if (count == 0) {
      const std::string missing =
          "the descriptor at index " + std::to_string(index) + " was not received: ";
      // The kernel drops the descriptors of a message that arrives while the receiver has none
      // free; the header still says how many were sent.
      if (const guint32 sent = g_dbus_message_get_num_unix_fds(message); sent > 0) {
        return invalid(missing + os_error_text(EMFILE) + ": the sender attached " +
                       std::to_string(sent) +
                       " and none arrived, as happens when this process has no descriptor free "
                       "to take them");
      }
      return invalid(missing + "the message carries no descriptors (the sender attached none)");
    }
    return invalid("descriptor index " + std::to_string(index) + " is out of range: the message "
                   "carries " + std::to_string(count) + " descriptor(s)");
  }
  GError* error = nullptr;
  // g_unix_fd_list_get returns a duplicate the caller owns; the list keeps its own descriptor, so
  // the message still holds it afterwards.
  const int fd = g_unix_fd_list_get(list, index, &error);
  if (fd < 0) return fail(ServiceError::dbus(error));
  return UniqueFd(fd);
}

namespace {

// The bus's wire format (the D-Bus marshalling): each value is aligned to its type's boundary,
// strings and arrays carry a 32-bit length, a signature an 8-bit one.
constexpr std::size_t kHeaderAllowance = 4096;  // a reply's header fields take far less

// Rounds up to a multiple of a nonzero alignment: align_to(5, 4) is (5 + 3) / 4 * 4 = 8, and
// align_to(8, 4) stays 8.
std::size_t align_to(std::size_t at, std::size_t alignment) {
  return (at + alignment - 1) / alignment * alignment;
}

// Only the first character of the type string is read, so every array aligns at 4 for its length
// word and every structure or dict entry at 8.
std::size_t wire_alignment(const GVariantType* type) {
  switch (g_variant_type_peek_string(type)[0]) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 4;  // b i u h s o a
  }
}

//! The wire size of a fixed-size basic type (0 for the others).
std::size_t fixed_wire_size(const GVariantType* type) {
  // Booleans and h descriptor indices take 4 bytes; strings, containers and variants give 0 and
  // are sized by walking them.
  switch (g_variant_type_peek_string(type)[0]) {
    case 'y': return 1;
    case 'n': case 'q': return 2;
    case 'b': case 'i': case 'u': case 'h': return 4;
    case 'x': case 't': case 'd': return 8;
    default: return 0;
  }
}

struct WireSizer {
  // The longest run of array contents seen at any depth, from the first element to the end of the
  // last, excluding the length word and padding.
  std::size_t largest_array = 0;

  //! Where `value` ends when it is written at offset `at`.
  std::size_t end_of(GVariant* value, std::size_t at) {
    const GVariantType* type = g_variant_get_type(value);
    if (const std::size_t fixed = fixed_wire_size(type); fixed != 0) {
      return align_to(at, fixed) + fixed;
    }
    gsize length = 0;
    switch (g_variant_classify(value)) {
      case G_VARIANT_CLASS_STRING:
      case G_VARIANT_CLASS_OBJECT_PATH:
        (void)g_variant_get_string(value, &length);
        // Example: "ab" at offset 1 aligns to 4, then 4 length bytes, 2 characters and a nul end
        // it at 11.
        return align_to(at, 4) + 4 + length + 1;
      case G_VARIANT_CLASS_SIGNATURE:
        (void)g_variant_get_string(value, &length);
        // Signatures are unaligned: "a(sss)" at 0 takes one length byte, 6 characters and a nul,
        // ending at 8.
        return at + 1 + length + 1;
      case G_VARIANT_CLASS_VARIANT: {
        Variant inner = Variant::take(g_variant_get_variant(value));
        const std::size_t signature = std::strlen(g_variant_get_type_string(inner.get()));
        return end_of(inner.get(), at + 1 + signature + 1);
      }
      case G_VARIANT_CLASS_ARRAY: {
        const GVariantType* element = g_variant_type_element(type);
        // The length word is aligned to 4, then padding to the element's alignment follows even
        // for an empty array: an array of t at 0 has its length at 0..4 and starts at 8.
        const std::size_t start = align_to(align_to(at, 4) + 4, wire_alignment(element));
        const std::size_t n = g_variant_n_children(value);
        std::size_t end = start;
        if (const std::size_t fixed = fixed_wire_size(element); fixed != 0) {
          end = start + n * fixed;  // naturally aligned: no padding between elements
        } else {
          for (std::size_t i = 0; i < n; ++i) {
            Variant child = Variant::take(g_variant_get_child_value(value, i));
            end = end_of(child.get(), end);
          }
        }
        largest_array = std::max(largest_array, end - start);
        return end;
      }
      default: {  // structures and dictionary entries
        std::size_t end = align_to(at, 8);
        const std::size_t n = g_variant_n_children(value);
        for (std::size_t i = 0; i < n; ++i) {
          Variant child = Variant::take(g_variant_get_child_value(value, i));
          end = end_of(child.get(), end);
        }
        return end;
      }
    }
  }
};

}  // namespace

std::expected<std::size_t, std::string> wire_size_if_sendable(GVariant* body) {
  WireSizer sizer;
  const std::size_t size = body != nullptr ? sizer.end_of(body, 0) : 0;
  // The array limit is checked first, so a body breaking both limits reports the array.
  if (sizer.largest_array > kMaxArrayBytes) {
    return std::unexpected("the reply holds an array of " + std::to_string(sizer.largest_array) +
                           " bytes; the bus carries arrays of at most " +
                           std::to_string(kMaxArrayBytes) + " bytes");
  }
  // Only the body is measured; the allowance keeps room for the header.
  if (size > kMaxMessageBytes - kHeaderAllowance) {
    return std::unexpected("the reply takes " + std::to_string(size) +
                           " bytes; the bus carries messages of at most " +
                           std::to_string(kMaxMessageBytes) + " bytes");
  }
  return size;
}

std::string remote_error_text(const GError* error) {
  if (error == nullptr) return {};
  // Only an error from a remote D-Bus reply has a remote name; a local one gives its message, or
  // empty text if it has none.
  gchar* remote = g_dbus_error_get_remote_error(error);
  if (remote == nullptr) return error->message != nullptr ? error->message : "";
  // The input is const, so the GDBus prefix carrying the name is stripped from a copy, giving
  // "org.freedesktop.DBus.Error.Failed: Analysis failed: x".
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string out = std::string(remote) + ": " + copy->message;
  g_free(remote);
  g_error_free(copy);
  return out;
}

}  // namespace velkor::dbus
