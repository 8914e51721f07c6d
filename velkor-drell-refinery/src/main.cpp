// velkor-drell-refinery: the refinery's process entry. Installs the logger, builds the service
// state, serves it on the session bus under its well-known name and then runs until killed, or
// until the bus drops its connection.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "dbus/dbus.h"
#include "dbus_service.h"
#include "environment.h"
#include "fd/limits.h"
#include "log/log.h"

namespace {

using velkor::Result;
using velkor::ServiceError;
namespace refinery = velkor::refinery;

constexpr std::uint64_t kIngestBufferLen = std::uint64_t{1} << 30;

ServiceError dbus_failure(const char* what) {
  return ServiceError::dbus(g_error_new(G_IO_ERROR, G_IO_ERROR_EXISTS, "%s", what));
}

// Every call queued behind a slow one holds its descriptor until it is served; with the usual
// soft limit of 1024 a queue of that length would leave later calls without theirs.
void raise_descriptor_limit(spdlog::logger& log) {
  if (auto raised = velkor::raise_open_file_limit(); !raised) {
    log.warn("[VELKOR-DRELL-REFINERY] Could not raise the open-file limit: {}", raised.error());
  }
}

//! What the connection's "closed" handler leaves for the main routine.
struct ConnectionWatch {
  GMainLoop* loop;
  std::optional<ServiceError> lost;
};

void on_connection_closed(GDBusConnection*, gboolean, GError* error, gpointer user_data) {
  auto& watch = *static_cast<ConnectionWatch*>(user_data);
  GError* cause = error != nullptr
                      ? g_error_copy(error)
                      : g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the connection was closed");
  velkor::log::get("velkor_drell_refinery")
      ->error("[VELKOR-DRELL-REFINERY] Lost the session bus connection: {}. Exiting.",
              velkor::log::escaped(cause->message));
  watch.lost.emplace(ServiceError::dbus(cause));
  g_main_loop_quit(watch.loop);
}

//! Returns only when start-up fails or the bus connection is lost.
Result<void> run() {
  velkor::log::install({.forced_default = velkor::log::Level::info});
  const auto log = velkor::log::get("velkor_drell_refinery");
  log->info("[VELKOR-DRELL-REFINERY] Starting Brask Engine...");
  raise_descriptor_limit(*log);

  auto settings = refinery::settings_from_environment(
      kIngestBufferLen, [](const char* name) -> const char* { return std::getenv(name); });
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto service = refinery::RefineryService::create(*settings);
  if (!service) return std::unexpected(std::move(service.error()));

  auto address = velkor::dbus::session_bus_address();
  if (!address) return std::unexpected(std::move(address.error()));
  auto connection = velkor::dbus::connect(*address);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // Off the bus the refinery can serve no one: losing the connection ends the process.
  ConnectionWatch watch{g_main_loop_new(nullptr, FALSE), std::nullopt};
  const gulong closed_handler = g_signal_connect(connection->get(), "closed",
                                                 G_CALLBACK(&on_connection_closed), &watch);
  const auto stop_watching = [&] {
    g_signal_handler_disconnect(connection->get(), closed_handler);
    g_main_loop_unref(watch.loop);
  };

  // The object is served before the name is requested, so clients that find the name find it.
  auto served = refinery::ServedObject::serve(connection->get(), std::move(*service));
  if (!served) {
    stop_watching();
    return std::unexpected(std::move(served.error()));
  }
  const std::uint32_t flags = G_BUS_NAME_OWNER_FLAGS_REPLACE | G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
  auto reply = velkor::dbus::request_name(connection->get(), refinery::kBusName, flags);
  if (!reply) {
    stop_watching();
    return std::unexpected(std::move(reply.error()));
  }
  if (*reply != velkor::dbus::NameReply::PrimaryOwner &&
      *reply != velkor::dbus::NameReply::AlreadyOwner) {
    stop_watching();
    return std::unexpected(dbus_failure(
        "The name org.velkor.VelkorDrellRefinery1 is owned by another connection"));
  }
  log->info("[VELKOR-DRELL-REFINERY] Service {} is LIVE at {}", refinery::kBusName,
            refinery::kObjectPath);

  g_main_loop_run(watch.loop);  // runs until the process is killed or the bus goes away
  stop_watching();
  if (watch.lost) return std::unexpected(std::move(*watch.lost));
  return {};
}

}  // namespace

int main() {
  auto result = run();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
    return 1;
  }
  return 0;
}
