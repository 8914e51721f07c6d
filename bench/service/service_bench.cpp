// Client-side round trips to the real refinery on a private session bus.
//   AnalyzeRoundTrip/arena:1   Analyze of a ~1 KB data set, reply "SHM_READY", JSON read from the arena
//   AnalyzeRoundTrip/arena:0   the same with a refinery that has no arena (JSON in the reply)
//   IngestCrunchCorrelate      one fused call on a generated 1 GiB CSV
//   IngestThenCrunch           its peer: Ingest, then CrunchAndCorrelate on the returned descriptor
// Data is generated under /dev/shm at start and removed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../common/sensor_csv.h"
#include "dbus/dbus.h"
#include "log/log.h"
#include "shm_subscriber.h"
#include "support/bus_call.h"
#include "support/program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::UniqueFd;
using velkor::testing::ProgramProcess;
namespace dbus = velkor::dbus;

constexpr const char* kName = "org.velkor.VelkorDrellRefinery1";
constexpr const char* kPath = "/org/velkor/VelkorDrellRefinery1";

std::string g_bus_address;
fs::path g_small_csv;
fs::path g_big_csv;

//! The refinery on the private bus, for the duration of one benchmark.
class Refinery {
 public:
  explicit Refinery(bool with_arena) {
    const std::string tag = std::to_string(::getpid()) + (with_arena ? "_a" : "_n");
    service_ = "vb_" + tag;
    object_ = with_arena ? "/velkor_bench_arena_" + tag : "/no/arena";
    program_ = ProgramProcess(VELKOR_REFINERY_PROGRAM,
                              {{"DBUS_SESSION_BUS_ADDRESS", g_bus_address},
                               {"VELKOR_TEST_ARENA_SERVICE", service_},
                               {"VELKOR_TEST_ARENA_OBJECT", object_},
                               {"SPDLOG_LEVEL", "velkor_drell_refinery=error"}},
                              {.out = "/dev/null", .err = {}});
    auto connection = dbus::connect(g_bus_address);
    connection_ = std::move(*connection);
    velkor::testing::wait_name_owned(connection_.get(), kName, 10s);
    if (with_arena) {
      auto subscriber = velkor::hub::ArenaSubscriber::create({service_, object_});
      if (subscriber) subscriber_.emplace(std::move(*subscriber));
    }
  }
  ~Refinery() {
    subscriber_.reset();
    program_.kill_now();
    // A killed refinery leaves its data plane behind: the arena and the facility's segment.
    if (object_ != "/no/arena") ::shm_unlink(object_.c_str());
    ::shm_unlink(("/velkor_pubsub_" + service_).c_str());
  }

  //! Calls `member`; returns the reply body (null on error) and the received descriptors. The
  //! message is sent by hand, as a hub sends it, so that its serial is known: the result of
  //! the call on the arena carries the tag made from it.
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
  ProgramProcess program_;
  std::string service_, object_;
  dbus::Connection connection_;
  velkor::arena::CallTag last_call_;
  std::optional<velkor::hub::ArenaSubscriber> subscriber_;
};

UniqueFd memfd_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UniqueFd fd(::memfd_create("bench_data", MFD_CLOEXEC));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return fd;
}

void BM_AnalyzeRoundTrip(benchmark::State& state) {
  Refinery refinery(state.range(0) != 0);
  const UniqueFd data = memfd_of(g_small_csv);
  for (auto _ : state) {
    std::string error;
    dbus::Variant body = refinery.call("Analyze", g_variant_new("(hs)", 0, "temperature"),
                                       data.get(), nullptr, &error);
    auto text = refinery.result_text(body);
    if (!text) {
      state.SkipWithError(("Analyze failed: " + error).c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(BM_AnalyzeRoundTrip)->ArgName("arena")->Arg(1)->Arg(0)->MinTime(2.0)->UseRealTime();

void BM_IngestCrunchCorrelate(benchmark::State& state) {
  Refinery refinery(true);
  for (auto _ : state) {
    std::string error;
    dbus::Variant body = refinery.call(
        "IngestCrunchCorrelate",
        g_variant_new("(sssss)", g_big_csv.c_str(), ",", "utf-8", "humidity",
                      "temperature,humidity"),
        -1, nullptr, &error);
    if (!refinery.result_text(body)) {
      state.SkipWithError(("IngestCrunchCorrelate failed: " + error).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(g_big_csv)));
}
BENCHMARK(BM_IngestCrunchCorrelate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestThenCrunch(benchmark::State& state) {
  Refinery refinery(true);
  for (auto _ : state) {
    std::string error;
    std::vector<UniqueFd> fds;
    dbus::Variant ingested = refinery.call(
        "Ingest", g_variant_new("(sss)", g_big_csv.c_str(), ",", "utf-8"), -1, &fds, &error);
    if (!ingested || fds.size() != 1) {
      state.SkipWithError(("Ingest failed: " + error).c_str());
      break;
    }
    dbus::Variant body = refinery.call(
        "CrunchAndCorrelate", g_variant_new("(hss)", 0, "humidity", "temperature,humidity"),
        fds[0].get(), nullptr, &error);
    fds.clear();
    if (!refinery.result_text(body)) {
      state.SkipWithError(("CrunchAndCorrelate failed: " + error).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(g_big_csv)));
}
BENCHMARK(BM_IngestThenCrunch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velkor::log::install();  // the subscriber's lines only when SPDLOG_LEVEL asks for them
  const fs::path dir = fs::path("/dev/shm") / ("velkor-service-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  g_small_csv = dir / "small.csv";
  g_big_csv = dir / "big.csv";
  velkor::bench::generate_csv(g_small_csv, 1000);
  const char* size = std::getenv("VELKOR_BENCH_CSV_BYTES");  // default 1 GiB
  velkor::bench::generate_csv(g_big_csv, size != nullptr ? std::stoull(size) : (std::uint64_t{1} << 30));

  {
    const velkor::testing::PrivateSessionBus bus;
    g_bus_address = bus.address();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  fs::remove_all(dir);
  return 0;
}
