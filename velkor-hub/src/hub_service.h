// HubService: the hub's D-Bus interface org.velkor.VelkorHub1 with its one method ExecuteDag.
// Calls are decoded where the bus delivers them and queued in arrival order; one worker runs
// them one at a time and replies. The queue is the execution lock: a run takes it when its turn
// comes and releases it before its reply goes out. Introspection and property requests are
// answered where they arrive, also while a run is under way.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <string>

#include "executor.h"
#include "velkor_protocol/service_error.h"

namespace velkor::hub {

inline constexpr const char* kHubBusName = "org.velkor.VelkorHub1";
inline constexpr const char* kHubObjectPath = "/org/velkor/VelkorHub1";
inline constexpr const char* kHubInterface = "org.velkor.VelkorHub1";

//! The interface's introspection fragment: six lines, the outer ones at `indent` spaces.
std::string hub_introspect(std::size_t indent);

class HubService {
 public:
  //! Serves `executor` at kHubObjectPath on `connection`. Calls are dispatched in the calling
  //! thread's main context, which must be running for them to be answered.
  static Result<std::unique_ptr<HubService>> serve(GDBusConnection* connection,
                                                   DagExecutor executor);
  HubService(const HubService&) = delete;
  HubService& operator=(const HubService&) = delete;
  //! Shuts down (if not done yet) and unregisters the object.
  ~HubService();

  //! Stops taking runs: the run in progress is cancelled, queued calls are answered with a
  //! failure that says the hub is shutting down, and the worker is waited for, so every
  //! descriptor of a run is closed when this returns. Later calls are refused the same way.
  void shut_down();

  //! The executor (for the refinery client's connection).
  [[nodiscard]] DagExecutor& executor() noexcept;

  struct Impl;

 private:
  explicit HubService(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::hub
