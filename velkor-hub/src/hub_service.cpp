// HubService: see hub_service.h.
#include "hub_service.h"

#include <fmt/format.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dbus/dbus.h"
#include "dbus/introspection.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"

namespace velkor::hub {
namespace {

constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr std::string_view kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";

using Cancellable = dbus::ObjectRef<GCancellable>;

//! One ExecuteDag call waiting for its turn: the body is already decoded.
struct PendingCall {
  dbus::Invocation invocation;
  dbus::Variant dag_bytes;  //!< the `ay` argument, read in place in the message the call holds
};

// Error texts quote caller text, refinery texts and renderer output; the reply carries at most
// this much of one, cut at a character boundary, so that the bus always accepts it. The parts
// it quotes are cut to 4 KiB where they arise (the refinery's texts, the renderer's output), so
// this cut leaves those whole with what the hub puts around them.
constexpr std::size_t kMaxErrorText = 8192;

void reply_failed(dbus::Invocation invocation, const ServiceError& error) {
  const std::string text =
      text::shortened(text::to_valid_utf8("Execution failed: " + error.display()), kMaxErrorText);
  g_dbus_method_invocation_return_dbus_error(invocation.release(), kFailed, text.c_str());
}

//! Sends `text` as the reply, or an error reply when the bus would refuse a message that large
//! (it drops the connection that sends one).
void reply_succeeded(dbus::Invocation invocation, const std::string& text) {
  dbus::Variant body = dbus::Variant::take(g_variant_new("(s)", text.c_str()));
  if (auto size = dbus::wire_size_if_sendable(body.get()); !size) {
    reply_failed(std::move(invocation), ServiceError::codec(size.error()));
    return;
  }
  g_dbus_method_invocation_return_value(invocation.release(), body.release());
}

ServiceError shutting_down(std::string_view what) {
  return ServiceError::systemic_seizure(fmt::format("The hub is shutting down: {}", what));
}

}  // namespace

std::string hub_introspect(std::size_t indent) {
  const std::string pad(indent, ' ');
  return fmt::format(
      "{0}<interface name=\"{1}\">\n"
      "{0}  <method name=\"ExecuteDag\">\n"
      "{0}    <arg name=\"dag_bytes\" type=\"ay\" direction=\"in\"/>\n"
      "{0}    <arg type=\"s\" direction=\"out\"/>\n"
      "{0}  </method>\n"
      "{0}</interface>\n",
      pad, kHubInterface);
}

struct HubService::Impl {
  explicit Impl(DagExecutor e) : executor(std::move(e)) {}
  ~Impl() {
    if (dispatch_info != nullptr) g_dbus_node_info_unref(dispatch_info);
  }

  DagExecutor executor;
  dbus::Connection connection;
  GDBusNodeInfo* dispatch_info = nullptr;
  std::vector<guint> registrations;
  guint filter = 0;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PendingCall> queue;  // the execution lock's waiting line, in request order
  Cancellable running;            // the run holding the lock, if any
  bool stopping = false;
  std::thread worker;

  void on_call(GDBusMethodInvocation* invocation);
  void enqueue(PendingCall call);
  void run_queue();
  void run_one(PendingCall call);
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  static_cast<HubService::Impl*>(user_data)->on_call(invocation);
}

const GDBusInterfaceVTable kVTable = {&on_method_call, nullptr, nullptr, {}};

//! Answers calls of members our interface does not have with the hub's own wording; runs on
//! the library's I/O thread, before the call would be dispatched.
GDBusMessage* refuse_unknown_members(GDBusConnection* connection, GDBusMessage* message,
                                     gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (path == nullptr || interface == nullptr || member == nullptr ||
      std::string_view(path) != kHubObjectPath || std::string_view(interface) != kHubInterface ||
      std::string_view(member) == "ExecuteDag") {
    return message;
  }
  const std::string text = fmt::format("Unknown method '{}'", member);
  dbus::Message reply = dbus::Message::adopt(g_dbus_message_new_method_error_literal(
      message, "org.freedesktop.DBus.Error.UnknownMethod", text.c_str()));
  g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(message);
  return nullptr;
}

}  // namespace

void HubService::Impl::on_call(GDBusMethodInvocation* raw) {
  dbus::Invocation invocation = dbus::Invocation::adopt(raw);
  const std::string_view interface = g_dbus_method_invocation_get_interface_name(raw);
  const std::string_view member = g_dbus_method_invocation_get_method_name(raw);
  GVariant* params = g_dbus_method_invocation_get_parameters(raw);

  if (interface == kIntrospectable) {
    const std::string xml = dbus::introspection_document(hub_introspect(2));
    g_dbus_method_invocation_return_value(invocation.release(), g_variant_new("(s)", xml.c_str()));
    return;
  }
  if (interface == kProperties) {
    // No properties: reading all of them gives an empty dictionary, anything else fails.
    if (member == "GetAll") {
      g_dbus_method_invocation_return_value(
          invocation.release(),
          g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
      return;
    }
    const gchar* property = nullptr;
    g_variant_get_child(params, 1, "&s", &property);
    const std::string text = fmt::format("Unknown property '{}'", property);
    g_dbus_method_invocation_return_dbus_error(
        invocation.release(), "org.freedesktop.DBus.Error.UnknownProperty", text.c_str());
    return;
  }
  // ExecuteDag: the library has checked the body against "(ay)". A graph can be tens of
  // megabytes, so its bytes are not copied out of the message.
  enqueue(PendingCall{std::move(invocation),
                      dbus::Variant::take(g_variant_get_child_value(params, 0))});
}

void HubService::Impl::enqueue(PendingCall call) {
  {
    const std::lock_guard lock(mutex);
    if (!stopping) {
      queue.push_back(std::move(call));
      ready.notify_one();
      return;
    }
  }
  reply_failed(std::move(call.invocation), shutting_down("no new runs are taken"));
}

void HubService::Impl::run_queue() {
  for (;;) {
    PendingCall call;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;  // shut_down answers whatever is still queued
      call = std::move(queue.front());
      queue.pop_front();
      running = Cancellable::adopt(g_cancellable_new());
    }
    run_one(std::move(call));
    // A large graph leaves the allocator holding pages that nothing uses any more.
    ::malloc_trim(0);
  }
}

void HubService::Impl::run_one(PendingCall call) {
  GCancellable* cancel = nullptr;
  {
    const std::lock_guard lock(mutex);
    cancel = running.get();
  }
  // `running` is only reset by this thread, so `cancel` stays valid for the run.
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(call.dag_bytes.get(), &size, sizeof(std::uint8_t)));
  auto outcome = execute_dag(executor, std::span(data, size), cancel);
  const bool cancelled = g_cancellable_is_cancelled(cancel);
  {
    // The lock is released before the reply goes out.
    const std::lock_guard lock(mutex);
    running.reset();
  }
  if (cancelled) {
    reply_failed(std::move(call.invocation), shutting_down("the run was cancelled"));
  } else if (outcome) {
    reply_succeeded(std::move(call.invocation), *outcome);
  } else {
    reply_failed(std::move(call.invocation), outcome.error());
  }
}

HubService::HubService(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

HubService::~HubService() {
  shut_down();
  if (impl_->filter != 0) g_dbus_connection_remove_filter(impl_->connection.get(), impl_->filter);
  for (guint id : impl_->registrations) {
    g_dbus_connection_unregister_object(impl_->connection.get(), id);
  }
}

void HubService::shut_down() {
  std::deque<PendingCall> waiting;
  Cancellable running;
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    waiting = std::move(impl_->queue);
    impl_->queue.clear();
    running = Cancellable::share(impl_->running.get());
  }
  impl_->ready.notify_one();
  if (running) g_cancellable_cancel(running.get());
  for (auto& call : waiting) {
    reply_failed(std::move(call.invocation), shutting_down("the run was not started"));
  }
  if (impl_->worker.joinable()) impl_->worker.join();
}

DagExecutor& HubService::executor() noexcept { return impl_->executor; }

Result<std::unique_ptr<HubService>> HubService::serve(GDBusConnection* connection,
                                                      DagExecutor executor) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  impl->connection = dbus::Connection::share(connection);

  const std::string xml = dbus::introspection_document(hub_introspect(2));
  GError* error = nullptr;
  impl->dispatch_info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (impl->dispatch_info == nullptr) return fail(ServiceError::dbus(error));

  auto unregister = [&] {
    for (guint id : impl->registrations) g_dbus_connection_unregister_object(connection, id);
    impl->registrations.clear();
  };
  // Our interface, and the two standard ones whose answers we give ourselves.
  for (std::string_view name : {std::string_view(kHubInterface), kIntrospectable, kProperties}) {
    const std::string owned(name);
    GDBusInterfaceInfo* info =
        g_dbus_node_info_lookup_interface(impl->dispatch_info, owned.c_str());
    const guint id = g_dbus_connection_register_object(connection, kHubObjectPath, info, &kVTable,
                                                       impl.get(), nullptr, &error);
    if (id == 0) {
      unregister();
      return fail(ServiceError::dbus(error));
    }
    impl->registrations.push_back(id);
  }
  impl->filter =
      g_dbus_connection_add_filter(connection, &refuse_unknown_members, nullptr, nullptr);
  impl->worker = std::thread([raw = impl.get()] { raw->run_queue(); });
  return std::unique_ptr<HubService>(new HubService(std::move(impl)));
}

}  // namespace velkor::hub
