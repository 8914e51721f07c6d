// Thin owning wrappers over GDBus objects shared by the refinery and the hub: GObject
// references, GVariant values, GError, and the few bus operations both services need
// (session connection, explicit name request, descriptors of a message, remote error text).
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fd/unique_fd.h"
#include "velkor_protocol/service_error.h"

namespace velkor::dbus {

//! Owns one reference to a GObject-derived instance.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  //! Takes over the caller's reference (may be null).
  static ObjectRef adopt(T* object) noexcept { return ObjectRef(object); }
  //! Adds a reference of its own.
  static ObjectRef share(T* object) noexcept {
    return ObjectRef(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() { reset(); }

  [[nodiscard]] T* get() const noexcept { return object_; }
  [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit ObjectRef(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

using Connection = ObjectRef<GDBusConnection>;
using Message = ObjectRef<GDBusMessage>;
using FdList = ObjectRef<GUnixFDList>;
using Invocation = ObjectRef<GDBusMethodInvocation>;

//! Owns one (non-floating) reference to a GVariant.
class Variant {
 public:
  Variant() = default;
  //! Takes a new value: sinks a floating reference, or adopts a full one.
  static Variant take(GVariant* value) noexcept {
    return Variant(value != nullptr ? g_variant_take_ref(value) : nullptr);
  }
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { reset(); }

  [[nodiscard]] GVariant* get() const noexcept { return value_; }
  //! Hands the reference to a consumer (for example a reply call that takes it).
  [[nodiscard]] GVariant* release() noexcept { return std::exchange(value_, nullptr); }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  void reset() noexcept {
    if (value_ != nullptr) g_variant_unref(std::exchange(value_, nullptr));
  }

 private:
  explicit Variant(GVariant* value) noexcept : value_(value) {}
  GVariant* value_ = nullptr;
};

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

//! The session bus address from the environment, checked by the library (no connection yet).
Result<std::string> session_bus_address();

//! A new private message-bus connection to `address`: authenticated and greeted by the bus.
Result<Connection> connect(const std::string& address);

//! The replies of org.freedesktop.DBus.RequestName.
enum class NameReply : std::uint32_t { PrimaryOwner = 1, InQueue = 2, Exists = 3, AlreadyOwner = 4 };

//! Sends RequestName(`name`, `flags`) and waits for the bus's answer.
Result<NameReply> request_name(GDBusConnection* connection, std::string_view name,
                               std::uint32_t flags);

//! A descriptor of the message's attached descriptor `index`: a duplicate the caller owns.
//! Fails (G_IO_ERROR_INVALID_ARGUMENT) for an index outside 0..count-1, and says so plainly
//! when the message arrived without the descriptors it refers to.
Result<UniqueFd> take_fd(GDBusMessage* message, std::int32_t index);

//! The bus refuses a message longer than this and drops the connection that sent it
//! (dbus-daemon's fixed maximum; the session configuration here allows more, so this is the
//! smaller one).
inline constexpr std::size_t kMaxMessageBytes = std::size_t{128} << 20;
//! The same for one array inside a message (fixed maximum, not configurable).
inline constexpr std::size_t kMaxArrayBytes = std::size_t{64} << 20;

//! The length of `body` in the bus's wire format when it fits in one message beside a header,
//! or a short text saying what is too large.
std::expected<std::size_t, std::string> wire_size_if_sendable(GVariant* body);

//! The caller's text of an error reply: "org.freedesktop.DBus.Error.Failed: message"
//! (just the message for errors that did not come from a remote peer).
std::string remote_error_text(const GError* error);

}  // namespace velkor::dbus
