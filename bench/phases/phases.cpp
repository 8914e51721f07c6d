// Times the phases of ingest + CrunchAndCorrelate on a generated CSV (1 GiB unless
// VELKOR_BENCH_CSV_BYTES says otherwise): ingestion into a sealed memory file, mapping it, the
// CSV read alone, and the whole crunch job. The first round runs on a fresh engine, as the
// first call of a new refinery does. Usage: bench_phases [rounds]  (default 2)
// Data lives under /dev/shm for the run and is removed at the end.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../common/sensor_csv.h"
#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "analyze/pool.h"
#include "ingest.h"
#include "log/log.h"

using namespace velkor;
using namespace velkor::refinery;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  log::install();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  const std::string path = "/dev/shm/velkor-phases-" + std::to_string(::getpid()) + ".csv";
  const char* size = std::getenv("VELKOR_BENCH_CSV_BYTES");
  velkor::bench::generate_csv(path, size != nullptr ? std::stoull(size) : (std::uint64_t{1} << 30));
  auto engine = IngestEngine::create(std::uint64_t{1} << 30);
  auto pool = build_analysis_pool();
  if (!engine || !pool) {
    std::filesystem::remove(path);
    return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto fd = ingest_file(*engine, path, ",", "utf-8");
    if (!fd) break;
    std::printf("round %d: ingest %.0f ms", round, ms_since(start));
    {
      start = Clock::now();
      auto input = map_fd(fd->get());
      if (!input) break;
      std::printf(", map %.0f ms", ms_since(start));
      start = Clock::now();
      auto frame = read_frame(input->bytes(), strict_read_options("humidity"));
      if (!frame) break;
      std::printf(", read %.0f ms (%zu rows)", ms_since(start), frame->num_rows());
    }
    start = Clock::now();
    auto result = crunch_and_correlate(*pool, std::move(*fd), "humidity", "temperature,humidity");
    std::printf(", crunch job %.0f ms%s\n", ms_since(start), result ? "" : " (failed)");
  }
  std::filesystem::remove(path);
  return 0;
}
