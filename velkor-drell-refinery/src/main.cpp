// velkor-drell-refinery: the refinery's process entry. Installs the logger, builds the service
// state, serves it on the session bus under its well-known name and then runs until killed.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dbus/dbus.h"
#include "dbus_service.h"
#include "log/log.h"

namespace {

using velkor::Result;
using velkor::ServiceError;
namespace refinery = velkor::refinery;

constexpr std::uint64_t kIngestBufferLen = std::uint64_t{1} << 30;

refinery::ServiceSettings settings_from_env() {
  refinery::ServiceSettings settings;
  settings.buffer_len = kIngestBufferLen;
  // Test-only variables (the VELKOR_TEST_ prefix): the data plane's object names, so that test
  // runs never meet each other or a running refinery, and a shorter SQL time limit.
  if (const char* service = std::getenv("VELKOR_TEST_ARENA_SERVICE")) {
    settings.arena_names.service = service;
  }
  if (const char* arena = std::getenv("VELKOR_TEST_ARENA_OBJECT")) {
    settings.arena_names.arena = arena;
  }
  if (const char* limit = std::getenv("VELKOR_TEST_SQL_TIME_LIMIT_MS")) {
    settings.sql_time_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
  }
  return settings;
}

ServiceError dbus_failure(const char* what) {
  return ServiceError::dbus(g_error_new(G_IO_ERROR, G_IO_ERROR_EXISTS, "%s", what));
}

//! Returns only when start-up fails.
Result<void> run() {
  velkor::log::install({.forced_default = velkor::log::Level::info});
  const auto log = velkor::log::get("velkor_drell_refinery");
  log->info("[VELKOR-DRELL-REFINERY] Starting Brask Engine...");

  auto service = refinery::RefineryService::create(settings_from_env());
  if (!service) return std::unexpected(std::move(service.error()));

  auto address = velkor::dbus::session_bus_address();
  if (!address) return std::unexpected(std::move(address.error()));
  auto connection = velkor::dbus::connect(*address);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // The object is served before the name is requested, so clients that find the name find it.
  auto served = refinery::ServedObject::serve(connection->get(), std::move(*service));
  if (!served) return std::unexpected(std::move(served.error()));
  const std::uint32_t flags = G_BUS_NAME_OWNER_FLAGS_REPLACE | G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
  auto reply = velkor::dbus::request_name(connection->get(), refinery::kBusName, flags);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (*reply != velkor::dbus::NameReply::PrimaryOwner &&
      *reply != velkor::dbus::NameReply::AlreadyOwner) {
    return std::unexpected(dbus_failure(
        "The name org.velkor.VelkorDrellRefinery1 is owned by another connection"));
  }
  log->info("[VELKOR-DRELL-REFINERY] Service {} is LIVE at {}", refinery::kBusName,
            refinery::kObjectPath);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);  // runs until the process is killed
  g_main_loop_unref(loop);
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
