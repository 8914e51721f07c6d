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

//! The service benchmark's data: id, temperature, humidity, station; about 29 bytes a row (37M rows in 1 GiB).
void generate_csv(const std::string& path, std::uint64_t target_bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::string chunk = "id,temperature,humidity,station\n";
  std::uint64_t written = 0;
  char row[64];
  for (std::uint64_t i = 1;; ++i) {
    const double t = 15.0 + static_cast<double>(i % 1000) * 0.013;
    const double h = 80.0 - static_cast<double>(i % 977) * 0.02;
    char* p = std::to_chars(row, row + 64, i).ptr;
    *p++ = ',';
    p = std::to_chars(p, row + 64, t, std::chars_format::fixed, 3).ptr;
    *p++ = ',';
    p = std::to_chars(p, row + 64, h, std::chars_format::fixed, 3).ptr;
    const std::string_view station = i % 2 == 0 ? ",north\n" : ",south\n";
    const auto len = static_cast<std::size_t>(p - row) + station.size();
    if (written + chunk.size() + len > target_bytes) break;
    chunk.append(row, p);
    chunk.append(station);
    if (chunk.size() > (1 << 20)) {
      written += std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
  }
  std::fwrite(chunk.data(), 1, chunk.size(), out);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  log::install();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  const std::string path = "/dev/shm/velkor-phases-" + std::to_string(::getpid()) + ".csv";
  const char* size = std::getenv("VELKOR_BENCH_CSV_BYTES");
  generate_csv(path, size != nullptr ? std::stoull(size) : (std::uint64_t{1} << 30));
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
