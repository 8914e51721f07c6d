// A job as a user measures it: from a CSV file's path to the result in the client's hand, that
// is `Ingest` and then the job over the bus, against DuckDB doing the same job from the file.
//
//   pipeline_bench ours REFINERY CSV JOB RUNS   one refinery program on a private bus; prints
//                                              "seconds peak_mb ingest_seconds" per run, peak_mb
//                                              being the refinery's own peak memory during the
//                                              run plus the memory file (counted once, whole);
//                                              a query's result file is not in it
//   pipeline_bench duckdb CSV JOB              one run of DuckDB reading the file; "seconds"
//
// JOB is analyze (statistics of "value"), correlation ("id,value"), sql-group-by or sql-filter.
// The data is what `frame_bench gen` writes: id, name, value, flag.
#include <duckdb.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <string_view>

#include "../common/refinery_process.h"
#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkor::UniqueFd;

constexpr const char* kGroupBy =
    "SELECT flag, count(*) AS n, avg(value) AS mean, max(value) AS top FROM dataset GROUP BY flag "
    "ORDER BY flag";
constexpr const char* kFilter = "SELECT * FROM dataset WHERE value > 12.5";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The refinery's own memory (anonymous and file pages, not shared memory) at its highest while a
// job runs, sampled every 2 ms. Shared memory is left out so that the memory file, which lives
// in shared memory whether mapped or not, is counted once, whole, by the caller.
class PrivateMemoryPeak {
 public:
  explicit PrivateMemoryPeak(pid_t pid)
      : path_("/proc/" + std::to_string(pid) + "/status"), sampler_([this] { sample(); }) {}
  ~PrivateMemoryPeak() { stop(); }
  long stop_kib() {
    stop();
    return peak_kib_;
  }

 private:
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  void sample() {
    while (!done_) {
      std::ifstream status(path_);
      std::string line;
      long kib = 0;
      while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssFile:", 0) == 0) {
          kib += std::stol(line.substr(8));
        }
      }
      peak_kib_ = std::max(peak_kib_, kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string path_;
  std::atomic<bool> done_{false};
  long peak_kib_ = 0;
  std::thread sampler_;
};

// Ingest, then the job; false (with the error printed) when a call fails.
bool run_job(velkor::bench::RefineryProcess& refinery, const std::string& csv, std::string_view job,
             double& ingest_seconds, std::size_t& memory_file_bytes) {
  const auto t0 = Clock::now();
  std::string error;
  std::vector<UniqueFd> fds;
  auto ingested = refinery.call("Ingest", g_variant_new("(sss)", csv.c_str(), ",", "utf-8"), -1,
                                &fds, &error);
  if (!ingested || fds.size() != 1) {
    std::fprintf(stderr, "Ingest failed: %s\n", error.c_str());
    return false;
  }
  ingest_seconds = seconds_since(t0);
  const int data = fds[0].get();
  struct stat st {};
  memory_file_bytes = ::fstat(data, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (job == "analyze" || job == "correlation") {
    const bool analyze = job == "analyze";
    auto body = refinery.call(analyze ? "Analyze" : "Correlation",
                              g_variant_new("(hs)", 0, analyze ? "value" : "id,value"), data,
                              nullptr, &error);
    if (!refinery.result_text(body)) {
      std::fprintf(stderr, "%s failed: %s\n", std::string(job).c_str(), error.c_str());
      return false;
    }
    return true;
  }
  std::vector<UniqueFd> result;
  auto body = refinery.call("SqlQuery",
                            g_variant_new("(hs)", 0, job == "sql-group-by" ? kGroupBy : kFilter),
                            data, &result, &error);
  if (!body || result.size() != 1) {
    std::fprintf(stderr, "SqlQuery failed: %s\n", error.c_str());
    return false;
  }
  return true;
}

int run_ours(const std::string& program, const std::string& csv, std::string_view job, int runs) {
  velkor::log::install();
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("velkor-pipeline-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  int status = 0;
  {
    velkor::bench::RefineryProcess refinery(program, g_test_dbus_get_bus_address(bus), true,
                                            home.string());
    for (int i = 0; i < runs && status == 0; ++i) {
      PrivateMemoryPeak memory(refinery.pid());
      const auto t0 = Clock::now();
      double ingest_seconds = 0.0;
      std::size_t memory_file_bytes = 0;
      if (!run_job(refinery, csv, job, ingest_seconds, memory_file_bytes)) status = 1;
      const double s = seconds_since(t0);
      const long peak_mib = (memory.stop_kib() * 1024 + static_cast<long>(memory_file_bytes)) >> 20;
      if (status == 0) std::printf("%.4f %ld %.4f\n", s, peak_mib, ingest_seconds);
    }
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
  std::filesystem::remove_all(home);
  return status;
}

bool duckdb_or_report(duckdb_connection con, const std::string& sql) {
  duckdb_result result;
  const bool ok = duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess;
  if (!ok) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  return ok;
}

int run_duckdb(const std::string& csv, std::string_view job) {
  const auto t0 = Clock::now();
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) return 1;
  const std::string out = csv + ".duckdb-result.csv";
  std::string sql;
  if (job == "analyze") {
    // The statistics and the first five rows beyond three deviations, as the Analyze job.
    sql =
        "WITH s AS (SELECT count(*) AS n, min(value), max(value), avg(value) AS mean, "
        "stddev_samp(value) AS sd, var_samp(value), quantile_cont(value, [0.95, 0.99]), "
        "skewness(value), kurtosis(value) FROM dataset) "
        "SELECT s.*, (SELECT list(d) FROM (SELECT d FROM dataset d, s s2 "
        "WHERE abs(d.value - s2.mean) / s2.sd > 3 LIMIT 5)) FROM s";
  } else if (job == "correlation") {
    sql =
        "SELECT corr(id, value), (SELECT corr(ra, rb) FROM (SELECT "
        "rank() OVER (ORDER BY id) + (count(*) OVER (PARTITION BY id) - 1) / 2.0 AS ra, "
        "rank() OVER (ORDER BY value) + (count(*) OVER (PARTITION BY value) - 1) / 2.0 AS rb "
        "FROM dataset WHERE id IS NOT NULL AND value IS NOT NULL)) FROM dataset";
  } else {
    sql = "COPY (" + std::string(job == "sql-group-by" ? kGroupBy : kFilter) + ") TO '" + out +
          "' (HEADER)";
  }
  const bool ok =
      duckdb_or_report(con, "SET threads = " + std::to_string(std::thread::hardware_concurrency())) &&
      duckdb_or_report(con, "CREATE VIEW dataset AS SELECT * FROM read_csv('" + csv +
                                "', header = true, sample_size = 1000)") &&
      duckdb_or_report(con, sql);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  const double s = seconds_since(t0);
  std::filesystem::remove(out);
  if (!ok) return 1;
  std::printf("%.4f\n", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "ours" && argc == 6) return run_ours(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "duckdb" && argc == 4) return run_duckdb(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s ours REFINERY CSV JOB RUNS | %s duckdb CSV JOB\n", argv[0],
               argv[0]);
  return 2;
}
