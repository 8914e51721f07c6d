// Helpers for bus tests: a private session bus, the real service programs from the build tree
// started on it with their output captured, and a client that calls them with descriptors.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbus/dbus.h"
#include "fd/unique_fd.h"
#include "log/log.h"
#include "support/bus_call.h"
#include "support/memfd_text.h"
#include "support/fd_count.h"
#include "support/hang_guard.h"
#include "support/program_process.h"
#include "velkor_protocol/arena.h"

namespace velkor::testing::bus {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kName = "org.velkor.VelkorDrellRefinery1";
inline constexpr const char* kPath = "/org/velkor/VelkorDrellRefinery1";
inline constexpr const char* kInterface = "org.velkor.VelkorDrellRefinery1";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

//! A program of the build tree: `folder`/`name` under the build directory, which holds the
//! folder of the running test program.
inline fs::path build_program(std::string_view folder, std::string_view name) {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / folder / name;
}

inline fs::path refinery_program() {
  return build_program("velkor-drell-refinery", "velkor-drell-refinery");
}

//! One private dbus-daemon for the whole test program (GTestDBus).
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_.emplace();
    address_ = bus_->address();
  }
  void TearDown() override { bus_.reset(); }
  static const std::string& address() { return address_; }

 private:
  std::optional<PrivateSessionBus> bus_;
  static inline std::string address_;
};

//! Every bus test program (each includes this header once) runs on its own private bus.
inline ::testing::Environment* const kPrivateBusEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateBus());

//! A client connection with the calls the tests need.
class Client {
 public:
  Client() {
    auto connection = dbus::connect(PrivateBus::address());
    EXPECT_TRUE(connection.has_value());
    if (connection) connection_ = std::move(*connection);
  }
  GDBusConnection* get() const { return connection_.get(); }

  struct Result : CallReply {
    bool ok() const { return error.empty(); }
    //! The reply's single string (Analyze and the other textual methods).
    std::string text() const {
      if (!body) return {};
      dbus::Variant child = dbus::Variant::take(g_variant_get_child_value(body.get(), 0));
      return g_variant_get_string(child.get(), nullptr);
    }
    std::string signature() const {
      return body ? g_variant_get_type_string(body.get()) : std::string("()");
    }
  };

  //! Calls `member` of the refinery with `args` (floating GVariant) and the descriptors in
  //! `fds` (borrowed).
  Result call(const char* member, GVariant* args, std::vector<int> fds = {},
              const char* interface = kInterface) const {
    return call_to(kName, kPath, interface, member, args, std::move(fds));
  }

  //! The same for any service on the bus. The message is sent by hand, as a hub sends it, so
  //! that its serial is known.
  Result call_to(const char* name, const char* path, const char* interface, const char* member,
                 GVariant* args, std::vector<int> fds = {}) const {
    return Result{send_call(connection_.get(), name, path, interface, member, args, fds)};
  }

  Result ingest(const std::string& path, const char* delimiter = ",",
                const char* encoding = "utf-8") const {
    return call("Ingest", g_variant_new("(sss)", path.c_str(), delimiter, encoding));
  }
  Result with_handle(const char* member, int fd, const std::string& text) const {
    return call(member, g_variant_new("(hs)", 0, text.c_str()), {fd});
  }

 private:
  dbus::Connection connection_;
};

//! Whether some connection owns `name` on the private bus, waiting up to `limit` for it.
inline bool wait_name_owned(const char* name, std::chrono::milliseconds limit = kHangGuard) {
  Client client;
  return velkor::testing::wait_name_owned(client.get(), name, limit);
}

//! For programs whose memory a test measures: under AddressSanitizer, freed memory would stay
//! in the sanitizer's quarantine and look like growth; elsewhere nothing changes.
inline EnvOverrides without_quarantine() {
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS",
           std::string(inherited != nullptr ? inherited : "") + ":quarantine_size_mb=0"}};
#else
  return {};
#endif
}

//! `overrides` with the variables that give a service the data plane `names` (unless they set
//! those variables themselves).
inline EnvOverrides with_arena_env(const arena::ArenaNames& names, EnvOverrides overrides) {
  EnvOverrides env = {{"VELKOR_TEST_ARENA_SERVICE", names.service},
                      {"VELKOR_TEST_ARENA_OBJECT", names.arena}};
  for (auto& [key, value] : overrides) env[key] = std::move(value);
  return env;
}

//! A service program of the build tree on the private bus, with standard output and error in
//! files of its own folder, killed (if still running) when the value goes.
class ServiceProcess {
 public:
  //! Starts `program` with the test environment (private bus, no colours, no log filter,
  //! HOME in its folder) changed by `overrides`.
  ServiceProcess(const fs::path& program, std::string_view folder_stem,
                 const EnvOverrides& overrides) {
    index_ = counter()++;
    dir_ = fs::temp_directory_path() / (std::string(folder_stem) + "-" +
                                        std::to_string(::getpid()) + "-" + std::to_string(index_));
    fs::create_directories(dir_);
    EnvOverrides env = {
        {"DBUS_SESSION_BUS_ADDRESS", PrivateBus::address()},
        {"NO_COLOR", "1"},
        {"SPDLOG_LEVEL", std::nullopt},
        {"HOME", dir_.string()},
    };
    for (auto& [key, value] : overrides) env[key] = value;
    process_ = ProgramProcess(program, env, {dir_ / "stdout", dir_ / "stderr"});
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    kill_now();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  pid_t pid() const { return process_.pid(); }
  const fs::path& dir() const { return dir_; }
  std::string out() const { return read_text(dir_ / "stdout"); }
  std::string err() const { return read_text(dir_ / "stderr"); }

  //! Sends `signal` to the program (while it runs).
  void signal(int signal) const { process_.signal(signal); }
  //! Ends the program by SIGKILL and waits for it.
  void kill_now() { process_.kill_now(); }
  //! Waits for the program to end and returns its exit status (-1 on a signal or timeout).
  int wait_exit(std::chrono::milliseconds limit = kHangGuard) { return process_.wait_exit(limit); }

  //! Waits until standard output holds `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = kHangGuard) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  //! Number of descriptors the program holds once two looks 20 ms apart agree.
  std::size_t fd_count_stable() const {
    std::size_t last = open_fd_count(pid());
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      const std::size_t now = open_fd_count(pid());
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  //! Number of descriptors the program holds, once it has settled at most `expected`
  //! (a reply's descriptors are released by the library just after the reply has gone out).
  //! The wait is for that release; its limit only ends the wait for one that never comes.
  std::size_t fd_count_settled(std::size_t expected) const {
    std::size_t count = 0;
    eventually([&] { return (count = open_fd_count(pid())) <= expected; });
    return count;
  }

  //! Resident memory of the program in KiB.
  std::size_t rss_kib() const {
    std::istringstream in(read_text("/proc/" + std::to_string(pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
  }

 protected:
  static int& counter() {
    static int value = 0;
    return value;
  }

  int index_ = 0;
  fs::path dir_;
  ProgramProcess process_;
};

//! The real refinery program on the private bus, with a data plane of its own.
class Refinery : public ServiceProcess {
 public:
  //! Starts the program; unless `expect_live` is false, waits until it owns its name.
  //! `arena`: the data plane's names (default: names unique to this refinery).
  explicit Refinery(EnvOverrides overrides = {}, bool expect_live = true,
                    std::optional<arena::ArenaNames> arena = std::nullopt)
      : Refinery(arena ? *arena : unique_names(), std::move(overrides), expect_live) {}
  ~Refinery() {
    kill_now();
    // A killed refinery leaves its data plane behind: the arena and the facility's segment.
    ::shm_unlink(arena_.arena.c_str());
    ::shm_unlink(("/velkor_pubsub_" + arena_.service).c_str());
  }

  const std::string& arena_service() const { return arena_.service; }
  const std::string& arena_object() const { return arena_.arena; }
  const arena::ArenaNames& arena_names() const { return arena_; }

  //! Waits until some connection owns the refinery's name (for runs whose log is filtered).
  bool wait_name_owned(std::chrono::milliseconds limit = kHangGuard) const {
    return bus::wait_name_owned(kName, limit);
  }

  //! Calls the refinery with a call that writes no log line and carries no descriptor, and
  //! waits for the reply: the refinery serves calls only once its start-up is over, one at a
  //! time and in the order they came.
  void answer_a_call() const {
    Client client;
    const auto reply = client.call("GetAll", g_variant_new("(s)", kInterface), {},
                                   "org.freedesktop.DBus.Properties");
    EXPECT_TRUE(reply.ok()) << reply.error;
  }

  //! Returns once every call answered before has let go of what it held (descriptors among
  //! them). The refinery serves calls one at a time in the order they came, so the reply to a
  //! first call here follows every earlier reply; the bus library frees a sent reply, closing
  //! the descriptors it carried, in the step that starts writing the next message, and reads
  //! the second call only after that step.
  void settle() const {
    answer_a_call();
    answer_a_call();
  }

  //! Number of descriptors the refinery holds once every call answered before has settled.
  std::size_t fd_count_at_rest() const {
    settle();
    return open_fd_count(pid());
  }

 private:
  Refinery(arena::ArenaNames names, EnvOverrides overrides, bool expect_live)
      : ServiceProcess(refinery_program(), "velkor-bus",
                       with_arena_env(names, std::move(overrides))),
        arena_(std::move(names)) {
    if (expect_live) wait_live();
  }

  static arena::ArenaNames unique_names() {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    return {"vt_" + tag, "/velkor_test_arena_" + tag};
  }
  void wait_live() {
    ASSERT_TRUE(wait_for_output("is LIVE at")) << "refinery did not start:\n" << out() << err();
  }

  arena::ArenaNames arena_;
};

//! A call that must fail: its reply's message starts with `message_prefix`, and the refinery logs
//! that message (escaped for the log line) behind `log_prefix` as an error of its bus service.
struct FailingCall {
  const char* name;
  std::function<Client::Result()> call;
  const char* log_prefix;
  const char* message_prefix;
};

inline void expect_failures_replied_and_logged(const Refinery& refinery,
                                               const std::vector<FailingCall>& calls) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const auto reply = c.call();
    ASSERT_THAT(reply.error, ::testing::StartsWith(
                                 std::string("org.freedesktop.DBus.Error.Failed: ") +
                                 c.message_prefix));
    const std::string message = reply.error.substr(reply.error.find(": ") + 2);
    EXPECT_THAT(refinery.out(), ::testing::HasSubstr("ERROR velkor_drell_refinery::dbus_service: " +
                                                     std::string(c.log_prefix) +
                                                     log::escaped(message) + "\n"));
  }
}

//! A small data set: readings of two sensors whose humidity falls as the temperature rises.
inline std::string sample_csv(int rows = 40) {
  std::string csv = "id,temperature,humidity,station\n";
  for (int i = 1; i <= rows; ++i) {
    const double temperature = 15.0 + 0.25 * i + (i % 3) * 0.1;
    const double humidity = 80.0 - 0.5 * i + (i % 4) * 0.2;
    csv += std::to_string(i) + "," + std::to_string(temperature) + "," +
           std::to_string(humidity) + "," + (i % 2 == 0 ? "north" : "south") + "\n";
  }
  return csv;
}

//! The lines of `text` that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace velkor::testing::bus
