// Whole-program benchmark of the columnar engine, one mode per process so that peak memory can be
// measured per run (see run.sh):
//   frame_bench gen PATH ROWS          generate the CSV (id, name, value, flag)
//   frame_bench read PATH THREADS      our CSV read alone
//   frame_bench analyze PATH THREADS   our whole Analyze job of "value" on a sealed memory file
//   frame_bench duckdb-read PATH THREADS / duckdb-analyze PATH THREADS   the same with DuckDB
//   frame_bench gen-wide PATH COLUMNS  generate a wide CSV: COLUMNS columns, 5 rows, gaps
//   frame_bench schema PATH THREADS    our whole InspectSchema job on a sealed memory file
// Each run prints one line: "<mode> seconds=<s> gbps=<GB/s> <details>".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <duckdb.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "analyze/stats.h"
#include "analyze/pool.h"
#include "frame/csv_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds elapsed since `t0`, measured on the steady clock.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns the file's size in bytes. A failed stat prints the reason and ends the program.
std::size_t file_size(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    std::perror(path);
    std::exit(1);
  }
  return static_cast<std::size_t>(st.st_size);
}

// Writes `rows` data rows after a header. The rows are split into 256 blocks that are built in
// parallel, each with its own generator seeded b + 1, and then written in block order, so the file
// is the same whatever the thread count.
int generate(const char* path, std::size_t rows) {
  const std::size_t blocks = 256;
  std::vector<std::string> parts(blocks);
  oneapi::tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::mt19937_64 rng(b + 1);
    std::normal_distribution<double> normal(500.0, 120.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string& out = parts[b];
    // Block b covers rows [rows*b/256, rows*(b+1)/256). With 1000 rows, block 1 holds rows 3 to 6,
    // and the last block ends exactly at rows.
    const std::size_t first = rows * b / blocks, last = rows * (b + 1) / blocks;
    // About 56 bytes per row are reserved up front, so the string rarely grows while rows are
    // appended.
    out.reserve((last - first) * 56);
    char buf[128];
    for (std::size_t i = first; i < last; ++i) {
      double v = normal(rng);
      // About one value in a thousand is scaled by 8, which mostly puts it far outside three
      // deviations of the mean (500 ± 360).
      if (unit(rng) < 0.001) v *= 8.0;  // a few outliers
      // The name's number is i * 7919 modulo 10^8, zero-padded to eight digits. The flag is true
      // or false with equal odds.
      const int n = std::snprintf(buf, sizeof buf, "%zu,customer_name_%08zu,%.9f,%s\n", i,
                                  (i * 7919) % 100000000, v, unit(rng) < 0.5 ? "true" : "false");
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  std::fputs("id,name,value,flag\n", f);
  for (const auto& p : parts) std::fwrite(p.data(), 1, p.size(), f);
  std::fclose(f);
  return 0;
}

int read_ours(const char* path, int threads) {
  const std::size_t size = file_size(path);
  const int fd = open(path, O_RDONLY);
  // MAP_POPULATE faults the pages in before the clock starts. The mapping stays valid after the
  // descriptor is closed.
  void* addr = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  // The read runs inside an arena of `threads` threads, which caps the parallelism the reader can
  // use.
  oneapi::tbb::task_arena arena(threads);
  const auto t0 = Clock::now();
  std::size_t rows = 0;
  arena.execute([&] {
    auto f = velkor::frame::read_csv(std::span<const std::byte>(static_cast<const std::byte*>(addr), size), {});
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().c_str());
      std::exit(1);
    }
    rows = f->num_rows();
  });
  const double s = seconds_since(t0);
  fmt::print("read seconds={:.3f} gbps={:.3f} rows={}\n", s, static_cast<double>(size) / s / 1e9, rows);
  munmap(addr, size);
  return 0;
}

// The refinery analyses sealed memory files: the CSV is loaded into one first (not timed).
velkor::UniqueFd sealed_memfd_of(const char* path) {
  // Copies the file into a memory file in 64 MiB chunks, then seals it against shrinking, growing
  // and writing, so its contents can no longer change. A short write ends the program.
  velkor::UniqueFd memfd(memfd_create("bench", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const int in = open(path, O_RDONLY);
  std::vector<char> buf(std::size_t{64} << 20);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0) {
    if (write(memfd.get(), buf.data(), static_cast<std::size_t>(n)) != n) std::exit(1);
  }
  close(in);
  fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return memfd;
}

int analyze_ours(const char* path, int threads) {
  const std::size_t size = file_size(path);
  velkor::UniqueFd memfd = sealed_memfd_of(path);
  auto pool = velkor::refinery::AnalysisPool::with_threads(static_cast<std::size_t>(threads));
  // With FRAME_BENCH_PHASES set, each phase is timed separately on the same memory file. This pass
  // runs before t0, so it lies outside the analyze timing.
  if (std::getenv("FRAME_BENCH_PHASES") != nullptr) {
    // Where the time goes: mapping, CSV read, statistics.
    pool->arena().execute([&] {
      auto t = Clock::now();
      auto input = velkor::refinery::map_fd(memfd.get());
      const double map_s = seconds_since(t);
      t = Clock::now();
      auto frame = velkor::refinery::read_frame(input->bytes(), velkor::refinery::strict_read_options("value"));
      const double read_s = seconds_since(t);
      t = Clock::now();
      auto stats = velkor::refinery::column_stats(
          *frame->column("value"), frame->num_rows(),
          [&](std::size_t row) { return velkor::refinery::row_texts(*frame, row); });
      const double stats_s = seconds_since(t);
      // The figure after this point times assigning an empty Frame, which is the cost of releasing
      // the columns.
      t = Clock::now();
      *frame = velkor::frame::Frame{};
      fmt::print("phases map={:.3f} read={:.3f} stats={:.3f} free={:.3f}\n", map_s, read_s, stats_s,
                 seconds_since(t));
    });
  }
  const auto t0 = Clock::now();
  // The memory file is moved in, so the job takes ownership of it. The timing covers the whole
  // call.
  auto r = velkor::refinery::analyze_column(*pool, std::move(memfd), "value");
  const double s = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  fmt::print("analyze seconds={:.3f} gbps={:.3f} rows={} mean={:.6f} std={:.6f} p95={:.6f} "
             "p99={:.6f} skew={:.6f} kurt={:.6f} anomalies={}\n",
             s, static_cast<double>(size) / s / 1e9, r->total_rows, r->mean, r->std_dev, r->p95,
             r->p99, r->skewness, r->kurtosis, r->anomalies.size());
  return 0;
}

// Writes a header c0, c1, ... and five rows in which a cell holds c + r only when c + r is even,
// so every row has gaps. With three columns, row 0 is "0,,2" and row 1 is ",2,".
int generate_wide(const char* path, std::size_t columns) {
  std::string csv;
  for (std::size_t c = 0; c < columns; ++c) csv += fmt::format("{}c{}", c == 0 ? "" : ",", c);
  csv += "\n";
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) csv += ',';
      if ((c + r) % 2 == 0) csv += std::to_string(c + r);
    }
    csv += "\n";
  }
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  std::fwrite(csv.data(), 1, csv.size(), f);
  std::fclose(f);
  return 0;
}

// Times the whole InspectSchema job on a sealed copy of the file. The copy is made before the
// clock starts.
int schema_ours(const char* path, int threads) {
  velkor::UniqueFd memfd = sealed_memfd_of(path);
  auto pool = velkor::refinery::AnalysisPool::with_threads(static_cast<std::size_t>(threads));
  const auto t0 = Clock::now();
  auto r = velkor::refinery::inspect_schema(*pool, std::move(memfd));
  const double s = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  fmt::print("schema seconds={:.3f} columns={} sample_bytes={}\n", s, r->columns.size(),
             r->sample_json.size());
  return 0;
}

// Ends the program when a DuckDB call has failed, printing the result's error when a result is
// passed and "failed" otherwise.
void check(duckdb_state state, duckdb_result* result, const char* what) {
  if (state != DuckDBSuccess) {
    std::fprintf(stderr, "%s: %s\n", what, result != nullptr ? duckdb_result_error(result) : "failed");
    std::exit(1);
  }
}

int duckdb_run(const char* path, int threads, bool analyze) {
  const std::size_t size = file_size(path);
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) return 1;
  duckdb_result result;
  // DuckDB gets the same thread count as the engine's arena.
  check(duckdb_query(con, fmt::format("SET threads={}", threads).c_str(), &result), &result, "threads");
  duckdb_destroy_result(&result);
  // The column types and dialect are given explicitly, so DuckDB reads the same four typed columns
  // without inferring their types.
  const std::string source = fmt::format(
      "read_csv('{}', header=true, delim=',', quote='\"', sample_size=128, "
      "columns={{'id':'BIGINT','name':'VARCHAR','value':'DOUBLE','flag':'BOOLEAN'}})",
      path);
  const auto t0 = Clock::now();
  std::string detail;
  // The read mode materialises every row into a temporary table.
  if (!analyze) {
    check(duckdb_query(con, fmt::format("CREATE TEMP TABLE t AS SELECT * FROM {}", source).c_str(), &result),
          &result, "read");
    duckdb_destroy_result(&result);
  } else {
    // The same numbers as the Analyze job, and the first five rows beyond three deviations.
    const std::string sql = fmt::format(
        "WITH d AS (SELECT * FROM {0}), s AS (SELECT count(*) AS n, min(value) AS mn, "
        "max(value) AS mx, avg(value) AS mean, stddev_samp(value) AS sd, var_samp(value) AS var, "
        "quantile_cont(value, 0.95) AS p95, quantile_cont(value, 0.99) AS p99, "
        "skewness(value) AS skew, kurtosis(value) AS kurt FROM d) "
        "SELECT s.*, (SELECT count(*) FROM (SELECT * FROM d, s AS s2 WHERE abs(d.value - s2.mean) / "
        "s2.sd > 3 LIMIT 5)) AS anomalies FROM s",
        source);
    // The anomaly subquery stops after five rows beyond three deviations, so the anomalies figure
    // is at most 5.
    check(duckdb_query(con, sql.c_str(), &result), &result, "analyze");
    // The result columns come out in the order n, mn, mx, mean, sd, var, p95, p99, skew, kurt,
    // anomalies, which gives the indices 0, 3, 4, 6, 7 and 10 read here.
    detail = fmt::format("rows={} mean={:.6f} std={:.6f} p95={:.6f} p99={:.6f} anomalies={}",
                         duckdb_value_int64(&result, 0, 0), duckdb_value_double(&result, 3, 0),
                         duckdb_value_double(&result, 4, 0), duckdb_value_double(&result, 6, 0),
                         duckdb_value_double(&result, 7, 0), duckdb_value_int64(&result, 10, 0));
    duckdb_destroy_result(&result);
  }
  // The clock stops after the values have been read back, so the timing covers the CSV read, the
  // query and extracting the figures.
  const double s = seconds_since(t0);
  fmt::print("{} seconds={:.3f} gbps={:.3f} {}\n", analyze ? "duckdb-analyze" : "duckdb-read", s,
             static_cast<double>(size) / s / 1e9, detail);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s gen|read|analyze|duckdb-read|duckdb-analyze|gen-wide|schema PATH N\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const char* path = argv[2];
  // By mode, N is the row count, the thread count or the column count. An unparsable N becomes 0.
  const long n = std::atol(argv[3]);
  if (mode == "gen") return generate(path, static_cast<std::size_t>(n));
  if (mode == "read") return read_ours(path, static_cast<int>(n));
  if (mode == "analyze") return analyze_ours(path, static_cast<int>(n));
  if (mode == "duckdb-read") return duckdb_run(path, static_cast<int>(n), false);
  if (mode == "duckdb-analyze") return duckdb_run(path, static_cast<int>(n), true);
  if (mode == "gen-wide") return generate_wide(path, static_cast<std::size_t>(n));
  if (mode == "schema") return schema_ours(path, static_cast<int>(n));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
