// A refinery program started for a benchmark on a private bus, and the client calls made to it.
// Needs hub_core (the arena subscriber), velkor_dbus, velkor_bus_client and GIO.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <vector>

#include "dbus/dbus.h"
#include "fd/unique_fd.h"
#include "shm_subscriber.h"
#include "support/bus_call.h"
#include "support/program_process.h"

namespace velkor::bench {

//! The refinery's process, from construction until destruction (SIGKILL, as it has no orderly
//! stop), with the arena it publishes on, if asked for.
class RefineryProcess {
 public:
  static constexpr const char* kName = "org.velkor.VelkorDrellRefinery1";
  static constexpr const char* kPath = "/org/velkor/VelkorDrellRefinery1";

  //! `home`, when given, is the refinery's HOME (where its telemetry file goes).
  RefineryProcess(const std::string& program, const std::string& bus_address, bool with_arena,
                  const std::string& home = {}) {
    using namespace std::chrono_literals;
    const std::string tag = std::to_string(::getpid()) + (with_arena ? "_a" : "_n");
    service_ = "vb_" + tag;
    object_ = with_arena ? "/velkor_bench_arena_" + tag : "/no/arena";
    velkor::testing::EnvOverrides env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                         {"VELKOR_TEST_ARENA_SERVICE", service_},
                                         {"VELKOR_TEST_ARENA_OBJECT", object_},
                                         {"SPDLOG_LEVEL", "velkor_drell_refinery=error"}};
    if (!home.empty()) env["HOME"] = home;
    program_ = velkor::testing::ProgramProcess(program, env, {.out = "/dev/null", .err = {}});
    auto connection = dbus::connect(bus_address);
    if (connection) connection_ = std::move(*connection);
    if (connection_) velkor::testing::wait_name_owned(connection_.get(), kName, 10s);
    if (with_arena) {
      auto subscriber = velkor::hub::ArenaSubscriber::create({service_, object_});
      if (subscriber) subscriber_.emplace(std::move(*subscriber));
    }
  }
  ~RefineryProcess() {
    subscriber_.reset();
    program_.kill_now();
    // A killed refinery leaves its data plane behind: the arena and the facility's segment.
    if (object_ != "/no/arena") ::shm_unlink(object_.c_str());
    ::shm_unlink(("/velkor_pubsub_" + service_).c_str());
  }
  RefineryProcess(const RefineryProcess&) = delete;
  RefineryProcess& operator=(const RefineryProcess&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return program_.pid(); }

  //! Calls `member`; returns the reply body (null on error) and the received descriptors. The
  //! call is sent as a hub sends it, so that the tag of its result on the arena is known.
  dbus::Variant call(const char* member, GVariant* args, int fd, std::vector<UniqueFd>* fds_out,
                     std::string* error_out) {
    const std::vector<int> fds = fd >= 0 ? std::vector<int>{fd} : std::vector<int>{};
    velkor::testing::CallReply reply =
        velkor::testing::send_call(connection_.get(), kName, kPath, kName, member, args, fds);
    last_call_ = reply.call;
    if (fds_out != nullptr) std::ranges::move(reply.fds, std::back_inserter(*fds_out));
    if (error_out != nullptr && !reply.error.empty()) *error_out = std::move(reply.error);
    return std::move(reply.body);
  }

  //! The analytics text behind the reply to the last call, as a hub reads it.
  std::optional<std::string> result_text(const dbus::Variant& body) {
    if (!body) return std::nullopt;
    const gchar* reply = nullptr;
    g_variant_get(body.get(), "(&s)", &reply);
    auto text = velkor::hub::ArenaSubscriber::read_ready(subscriber_, reply, last_call_);
    if (!text) return std::nullopt;
    return *text;
  }

 private:
  velkor::testing::ProgramProcess program_;
  std::string service_, object_;
  dbus::Connection connection_;
  velkor::arena::CallTag last_call_;
  std::optional<velkor::hub::ArenaSubscriber> subscriber_;
};

}  // namespace velkor::bench
