// What a query given up at its time limit still costs the refinery: one SqlQuery over a private
// bus to a fresh refinery program, then its CPU time and resident memory followed from the call
// until some seconds after the timeout reply, then a small query to see that the next caller is
// served at the usual speed.
//
//   sql_abandon_bench REFINERY TRIGGER [LIMIT_MS] [AFTER_S]
//
// TRIGGER is one of
//   repeat     "id,value\n1,2\n" and SELECT repeat('x', 2000000000): one huge value
//   unsplit    100 MiB of 'x' without a line feed (a header of one huge name) and
//              SELECT count(*) FROM dataset; unsplit:N for N MiB
//   range      SELECT count(*) FROM range(100000000000) a (the engine's own loop)
//   sql:TEXT   the query TEXT over the small data set of repeat
// LIMIT_MS (default: the refinery's own 10 s) is passed as VELKOR_TEST_SQL_TIME_LIMIT_MS;
// AFTER_S (default 5) is how long after the reply the process is followed.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "../common/proc_status.h"
#include "dbus/dbus.h"
#include "fd/unique_fd.h"
#include "support/bus_call.h"
#include "support/program_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velkor::UniqueFd;

constexpr const char* kName = "org.velkor.VelkorDrellRefinery1";
constexpr const char* kPath = "/org/velkor/VelkorDrellRefinery1";

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A sealed memory file of `size` bytes, filled by `fill`, as Ingest hands them out.
template <class Fill>
UniqueFd sealed_memfd(std::size_t size, Fill fill) {
  UniqueFd fd(::memfd_create("bench_input.csv", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return {};
    fill(static_cast<char*>(map), size);
    ::munmap(map, size);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return {};
  return fd;
}

struct Sample {
  double cpu_seconds = 0;  // user + system time of the whole process
  long rss_kib = 0;
  long threads = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(dir + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // Fields after the command's closing parenthesis: 14 and 15 are utime and stime (counted from
  // 1 over the whole line), 20 the thread count.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; rest >> field; ++n) {
      if (n == 14) utime = std::stol(field);
      if (n == 15) stime = std::stol(field);
      if (n == 20) {
        s.threads = std::stol(field);
        break;
      }
    }
    s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  s.rss_kib = static_cast<long>(velkor::bench::status_bytes(pid, "VmRSS") >> 10);
  return s;
}

int run(const std::string& program, std::string_view trigger, const char* limit_ms,
        double after_seconds) {
  std::string query;
  UniqueFd data;
  if (trigger == "repeat") {
    const std::string_view text = "id,value\n1,2\n";
    data = sealed_memfd(text.size(), [&](char* p, std::size_t) { text.copy(p, text.size()); });
    query = "SELECT repeat('x', 2000000000)";
  } else if (trigger == "unsplit" || trigger.starts_with("unsplit:")) {
    const std::size_t mib =
        trigger == "unsplit" ? 100 : std::strtoull(std::string(trigger.substr(8)).c_str(), nullptr, 10);
    data = sealed_memfd(mib << 20, [](char* p, std::size_t n) { std::fill_n(p, n, 'x'); });
    query = "SELECT count(*) FROM dataset";
  } else if (trigger == "range" || trigger.starts_with("sql:")) {
    const std::string_view text = "id,value\n1,2\n";
    data = sealed_memfd(text.size(), [&](char* p, std::size_t) { text.copy(p, text.size()); });
    query = trigger == "range" ? "SELECT count(*) FROM range(100000000000) a"
                               : std::string(trigger.substr(4));
  } else {
    std::fprintf(stderr, "unknown trigger %s\n", std::string(trigger).c_str());
    return 2;
  }
  if (!data) {
    std::perror("memfd");
    return 1;
  }

  velkor::testing::PrivateSessionBus bus;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("velkor-abandon-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  velkor::testing::EnvOverrides env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                       {"VELKOR_TEST_ARENA_SERVICE", "vb_abandon"},
                                       {"VELKOR_TEST_ARENA_OBJECT", "/no/arena"},
                                       {"SPDLOG_LEVEL", "velkor_drell_refinery=error"},
                                       {"HOME", home.string()}};
  if (limit_ms != nullptr) env["VELKOR_TEST_SQL_TIME_LIMIT_MS"] = limit_ms;
  velkor::testing::ProgramProcess refinery(program, env, {.out = "/dev/null", .err = {}});
  auto connection = velkor::dbus::connect(bus.address());
  if (!connection || !velkor::testing::wait_name_owned(connection->get(), kName, 10s)) {
    std::fprintf(stderr, "the refinery did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // start-up work settles
  const pid_t pid = refinery.pid();
  const Sample before = sample(pid);

  // The call on a thread of its own, while this one samples the process.
  std::atomic<bool> replied{false};
  Clock::time_point reply_at;
  std::string reply_error;
  const auto call_at = Clock::now();
  std::thread caller([&] {
    auto reply = velkor::testing::send_call(connection->get(), kName, kPath, kName, "SqlQuery",
                                            g_variant_new("(hs)", 0, query.c_str()), {data.get()});
    reply_at = Clock::now();
    reply_error = reply.error.empty() ? "(a result)" : reply.error;
    replied = true;
  });
  long peak_kib = before.rss_kib;
  long peak_threads = before.threads;
  Sample at_reply{}, last = before;
  Clock::time_point last_busy = call_at;
  for (;;) {
    const auto now = Clock::now();
    const Sample s = sample(pid);
    peak_kib = std::max(peak_kib, s.rss_kib);
    peak_threads = std::max(peak_threads, s.threads);
    if (s.cpu_seconds > last.cpu_seconds) last_busy = now;
    last = s;
    if (replied && at_reply.rss_kib == 0) at_reply = s;
    if (replied && seconds_between(reply_at, now) >= after_seconds) break;
    std::this_thread::sleep_for(5ms);
  }
  caller.join();

  // The next caller: a small query over the same data set's kind of input.
  const std::string_view small = "id,value\n1,2\n3,4\n";
  UniqueFd next_data =
      sealed_memfd(small.size(), [&](char* p, std::size_t) { small.copy(p, small.size()); });
  const auto next_at = Clock::now();
  auto next = velkor::testing::send_call(connection->get(), kName, kPath, kName, "SqlQuery",
                                         g_variant_new("(hs)", 0, "SELECT sum(value) FROM dataset"),
                                         {next_data.get()});
  const double next_seconds = seconds_between(next_at, Clock::now());

  std::printf("trigger %s: %s\n", std::string(trigger).c_str(), query.c_str());
  std::printf("  reply after %.2f s: %s\n", seconds_between(call_at, reply_at), reply_error.c_str());
  std::printf("  CPU from the call to %.0f s after the reply: %.2f s (%.2f s of it after the reply)\n",
              after_seconds, last.cpu_seconds - before.cpu_seconds,
              last.cpu_seconds - at_reply.cpu_seconds);
  std::printf("  last CPU use %.2f s after the reply\n", seconds_between(reply_at, last_busy));
  std::printf("  resident memory: %ld MB before, %ld MB peak, %ld MB at the end; threads %ld before, "
              "%ld peak, %ld at the end\n",
              before.rss_kib >> 10, peak_kib >> 10, last.rss_kib >> 10, before.threads,
              peak_threads, last.threads);
  std::printf("  next small query: %.3f s, %s\n", next_seconds,
              next.error.empty() ? "a result" : next.error.c_str());
  refinery.kill_now();
  std::filesystem::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s REFINERY repeat|unsplit|range|sql:TEXT [LIMIT_MS] [AFTER_S]\n", argv[0]);
    return 2;
  }
  const char* limit = argc > 3 && std::string_view(argv[3]) != "-" ? argv[3] : nullptr;
  const double after = argc > 4 ? std::atof(argv[4]) : 5.0;
  return run(argv[1], argv[2], limit, after);
}
