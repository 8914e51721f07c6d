// velkor-hub: the hub's process entry. Builds the executor with its refinery client, serves
// HubService on a second session-bus connection under the hub's well-known name, and runs until
// SIGINT (exit status 0) or until a bus connection is lost (logged, exit status 1).
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "dbus/dbus.h"
#include "executor.h"
#include "hub_service.h"
#include "log/log.h"

namespace {

using velkor::Result;
using velkor::ServiceError;
namespace dbus = velkor::dbus;
namespace hub = velkor::hub;

//! The data plane to read. Test runs name their own objects (the VELKOR_TEST_ prefix, as the
//! refinery reads them) so that they never meet each other or a running refinery.
velkor::arena::ArenaNames arena_names_from_env() {
  velkor::arena::ArenaNames names;
  if (const char* service = std::getenv("VELKOR_TEST_ARENA_SERVICE")) names.service = service;
  if (const char* arena = std::getenv("VELKOR_TEST_ARENA_OBJECT")) names.arena = arena;
  return names;
}

ServiceError seizure(std::string_view what, const ServiceError& cause) {
  return ServiceError::systemic_seizure(std::string(what) + cause.text());
}

//! Why the main loop ended: SIGINT, or a lost connection (with its description).
struct StopReason {
  GMainLoop* loop = nullptr;
  std::optional<std::string> lost_connection;
};

gboolean on_sigint(gpointer data) {
  g_main_loop_quit(static_cast<StopReason*>(data)->loop);
  return G_SOURCE_REMOVE;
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
    if (sigint_ != 0) g_source_remove(sigint_);
    g_main_loop_unref(loop_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void watch(GDBusConnection* connection) {
    g_signal_connect(connection, "closed", G_CALLBACK(&on_closed), &reason_);
  }
  void run() {
    g_main_loop_run(loop_);
    sigint_ = 0;  // a SIGINT source that fired has removed itself
  }
  [[nodiscard]] const StopReason& reason() const noexcept { return reason_; }
  [[nodiscard]] bool signal_installed() const noexcept { return sigint_ != 0; }

 private:
  GMainLoop* loop_;
  StopReason reason_;
  guint sigint_ = 0;
};

Result<void> hub_main() {
  velkor::log::install();
  MainLoop loop;
  if (!loop.signal_installed()) {
    return std::unexpected(ServiceError::systemic_seizure(
        "Failed to wait for shutdown: the SIGINT handler could not be installed"));
  }

  auto executor = hub::DagExecutor::create(arena_names_from_env());
  if (!executor) {
    return std::unexpected(ServiceError::systemic_seizure("Failed to initialize executor: " +
                                                          executor.error().display()));
  }
  auto address = dbus::session_bus_address();
  if (!address) return std::unexpected(seizure("Failed to connect to D-Bus: ", address.error()));
  auto connection = dbus::connect(*address);
  if (!connection) {
    return std::unexpected(seizure("Failed to build D-Bus connection: ", connection.error()));
  }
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
  loop.watch(connection->get());
  loop.watch((*service)->executor().client().proxy.connection());
  velkor::log::get("velkor_hub")->info("Velkor Hub is live on D-Bus at org.velkor.VelkorHub1");

  loop.run();

  // Cancel the run in progress and wait for it, then answer calls that arrived meanwhile.
  (*service)->shut_down();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_dbus_connection_flush_sync(connection->get(), nullptr, nullptr);
  service->reset();  // releases the executor, its connection and the subscriber

  if (const auto& lost = loop.reason().lost_connection) {
    velkor::log::get("velkor_hub")->error("D-Bus connection lost: {}", *lost);
    return std::unexpected(ServiceError::systemic_seizure("D-Bus connection lost: " + *lost));
  }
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
