// velkor-hub: the hub's process entry. Builds the executor with its refinery client, serves
// HubService on a second session-bus connection under the hub's well-known name, and runs until
// SIGINT (exit status 0) or until a bus connection is lost (logged, exit status 1).
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "dbus/dbus.h"
#include "executor.h"
#include "fd/limits.h"
#include "hub_service.h"
#include "log/log.h"
#include "velkor_protocol/arena_environment.h"

namespace {

using velkor::Result;
using velkor::ServiceError;
namespace dbus = velkor::dbus;
namespace hub = velkor::hub;

ServiceError seizure(std::string_view what, const ServiceError& cause) {
  return ServiceError::systemic_seizure(std::string(what) + cause.text());
}

//! Why the main loop ended: SIGINT, or a lost connection (with its description).
struct StopReason {
  GMainLoop* loop = nullptr;
  bool interrupted = false;
  std::optional<std::string> lost_connection;
};

gboolean on_sigint(gpointer data) {
  auto* reason = static_cast<StopReason*>(data);
  reason->interrupted = true;
  g_main_loop_quit(reason->loop);
  return G_SOURCE_REMOVE;  // the source is gone with this return
}

void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* reason = static_cast<StopReason*>(data);
  if (!reason->lost_connection) {
    reason->lost_connection = error != nullptr ? error->message : "closed by the peer";
  }
  g_main_loop_quit(reason->loop);
}

//! Owns the main loop and the SIGINT source; both are released on every way out.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    reason_.loop = loop_;
    // Installed before anything is served, so that SIGINT always ends the process orderly.
    sigint_ = g_unix_signal_add(SIGINT, &on_sigint, &reason_);
  }
  ~MainLoop() {
    if (sigint_ != 0 && !reason_.interrupted) g_source_remove(sigint_);
    g_main_loop_unref(loop_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void watch(GDBusConnection* connection) {
    g_signal_connect(connection, "closed", G_CALLBACK(&on_closed), &reason_);
  }
  void unwatch(GDBusConnection* connection) {
    g_signal_handlers_disconnect_by_data(connection, &reason_);
  }
  void run() { g_main_loop_run(loop_); }
  [[nodiscard]] const StopReason& reason() const noexcept { return reason_; }
  [[nodiscard]] bool signal_installed() const noexcept { return sigint_ != 0; }

 private:
  GMainLoop* loop_;
  StopReason reason_;
  guint sigint_ = 0;
};

Result<void> hub_main() {
  velkor::log::install();
  // Blocks of a megabyte and more (the bytes of a large graph) are mapped and unmapped on their
  // own. glibc would otherwise raise this threshold once such a block is freed, after which the
  // next ones land in thread heaps that malloc_trim does not empty.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A run holds a descriptor per finished node; the usual soft limit of 1024 would cut a graph
  // of a thousand nodes short.
  if (auto raised = velkor::raise_open_file_limit(); !raised) {
    velkor::log::get("velkor_hub")->warn("[WARNING] Could not raise the open-file limit: {}",
                                         raised.error());
  }
  MainLoop loop;
  if (!loop.signal_installed()) {
    return std::unexpected(ServiceError::systemic_seizure(
        "Failed to wait for shutdown: the SIGINT handler could not be installed"));
  }

  // Test runs name a data plane of their own; the names are checked like any input.
  auto arena_names = velkor::arena::arena_names_from_environment(&std::getenv);
  if (!arena_names) return std::unexpected(std::move(arena_names.error()));
  auto executor = hub::DagExecutor::create(*arena_names);
  if (!executor) {
    return std::unexpected(ServiceError::systemic_seizure("Failed to initialize executor: " +
                                                          executor.error().display()));
  }
  GDBusConnection* client_connection = executor->client().proxy.connection();
  loop.watch(client_connection);
  auto address = dbus::session_bus_address();
  if (!address) return std::unexpected(seizure("Failed to connect to D-Bus: ", address.error()));
  auto connection = dbus::connect(*address);
  if (!connection) {
    return std::unexpected(seizure("Failed to build D-Bus connection: ", connection.error()));
  }
  loop.watch(connection->get());
  // The object is served before the name is requested, so clients that find the name find it.
  auto service = hub::HubService::serve(connection->get(), std::move(*executor));
  if (!service) return std::unexpected(seizure("Failed to register service: ", service.error()));

  const std::uint32_t flags = G_BUS_NAME_OWNER_FLAGS_REPLACE | G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
  auto reply = dbus::request_name(connection->get(), hub::kHubBusName, flags);
  if (!reply) {
    return std::unexpected(seizure("Failed to build D-Bus connection: ", reply.error()));
  }
  if (*reply != dbus::NameReply::PrimaryOwner && *reply != dbus::NameReply::AlreadyOwner) {
    return std::unexpected(ServiceError::systemic_seizure(
        "Failed to build D-Bus connection: The name org.velkor.VelkorHub1 is owned by another "
        "connection"));
  }
  velkor::log::get("velkor_hub")->info("Velkor Hub is live on D-Bus at org.velkor.VelkorHub1");

  loop.run();
  const auto& lost = loop.reason().lost_connection;
  if (lost) {
    velkor::log::get("velkor_hub")->error("D-Bus connection lost: {}",
                                          velkor::log::escaped(*lost));
  }

  // Cancel the run in progress and wait for it, then answer calls that arrived meanwhile.
  (*service)->shut_down();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_dbus_connection_flush_sync(connection->get(), nullptr, nullptr);
  loop.unwatch(connection->get());
  loop.unwatch(client_connection);
  service->reset();  // releases the executor, its connection and the subscriber

  if (lost) return std::unexpected(ServiceError::systemic_seizure("D-Bus connection lost: " + *lost));
  return {};
}

}  // namespace

int main() {
  auto result = hub_main();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
    return 1;
  }
  return 0;
}
