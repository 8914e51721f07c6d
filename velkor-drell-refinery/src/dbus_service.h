// The refinery's D-Bus service: its state (ingestion engine, analysis pool, optional arena
// publisher), the interface org.velkor.VelkorDrellRefinery1 with its eight methods, and the
// serving queue that runs one call at a time, in arrival order, from dispatch to reply.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <chrono>

#include "analyze/pool.h"
#include "analyze/sql.h"
#include "dbus/dbus.h"
#include "ingest.h"
#include "shm_publisher.h"
#include "velkor_protocol/arena.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

inline constexpr const char* kBusName = "org.velkor.VelkorDrellRefinery1";
inline constexpr const char* kObjectPath = "/org/velkor/VelkorDrellRefinery1";
inline constexpr const char* kInterfaceName = "org.velkor.VelkorDrellRefinery1";

//! Where the service state gets its data plane from.
struct ServiceSettings {
  std::uint64_t buffer_len = std::uint64_t{1} << 30;
  arena::ArenaNames arena_names;
  //! How long SqlQuery waits for its query (shortened only by tests).
  std::chrono::nanoseconds sql_time_limit = kSqlTimeLimit;
};

//! The refinery's service state. Handlers reach it only from the serving worker, one call at a
//! time, so none of its parts needs a lock of its own.
class RefineryService {
 public:
  //! Builds the engine, then the pool (both fatal on failure), then the publisher (a warning
  //! on failure: the service then answers every textual result inline).
  static Result<RefineryService> create(const ServiceSettings& settings);

  RefineryService(RefineryService&&) noexcept = default;
  RefineryService& operator=(RefineryService&&) noexcept = default;

  //! Offers `bytes` to the arena: true when they were published and the reply may be
  //! "SHM_READY", false when the caller must answer with the bytes themselves.
  bool publish_or_fallback(std::string_view bytes, arena::PayloadType type);

  IngestEngine engine;
  AnalysisPool pool;
  std::optional<ArenaPublisher> publisher;
  std::chrono::nanoseconds sql_time_limit = kSqlTimeLimit;
  //! The call being served: its results are tagged with it on the arena.
  arena::CallTag serving_call;

 private:
  RefineryService(IngestEngine engine_, AnalysisPool pool_)
      : engine(std::move(engine_)), pool(std::move(pool_)) {}
};

//! The introspection data of the object, comments included (served verbatim).
std::string_view introspection_xml();

//! The service object on one connection: registered at kObjectPath with the refinery interface
//! and its own introspection and property interfaces. Method calls are queued by the
//! connection's dispatch context and run by one worker thread in arrival order.
class ServedObject {
 public:
  //! Registers `service` on `connection`; the calling thread's main context must be running
  //! (or be run later) for calls to be dispatched.
  static Result<std::unique_ptr<ServedObject>> serve(GDBusConnection* connection,
                                                     RefineryService service);
  ServedObject(const ServedObject&) = delete;
  ServedObject& operator=(const ServedObject&) = delete;
  //! Unregisters the object, lets the worker finish the call it runs, then drops the state.
  ~ServedObject();

  struct Impl;

 private:
  explicit ServedObject(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::refinery
