// Client-side round trips to the real refinery on a private session bus.
//   AnalyzeRoundTrip/arena:1   Analyze of a ~1 KB data set, reply "SHM_READY", JSON read from the arena
//   AnalyzeRoundTrip/arena:0   the same with a refinery that has no arena (JSON in the reply)
//   IngestCrunchCorrelate      one fused call on a generated 1 GiB CSV
//   IngestThenCrunch           its peer: Ingest, then CrunchAndCorrelate on the returned descriptor
// Data is generated under /dev/shm at start and removed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/refinery_process.h"
#include "../common/sensor_csv.h"
#include "dbus/dbus.h"
#include "log/log.h"
#include "shm_subscriber.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::UniqueFd;
namespace dbus = velkor::dbus;

std::string g_bus_address;
fs::path g_small_csv;
fs::path g_big_csv;

//! The refinery on the private bus, for the duration of one benchmark.
class Refinery : public velkor::bench::RefineryProcess {
 public:
  explicit Refinery(bool with_arena)
      : RefineryProcess(VELKOR_REFINERY_PROGRAM, g_bus_address, with_arena) {}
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

  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  g_bus_address = g_test_dbus_get_bus_address(bus);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_test_dbus_down(bus);
  g_object_unref(bus);
  fs::remove_all(dir);
  return 0;
}
