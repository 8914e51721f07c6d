// One timed run of a query over a CSV file, either through the refinery's sql_job (from the
// mapped bytes to the result memory file) or through DuckDB reading the CSV itself and copying
// the result to a CSV file. Prints "<seconds> <result bytes>".
#include <duckdb.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "analyze/pool.h"
#include "analyze/sql.h"
#include "fd/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times mapping the CSV, running sql_job on the pool over those bytes and unmapping them. The pool
// is built before the clock starts, so its thread start-up is not counted.
int run_job(const char* csv_path, std::string_view query) {
  velkor::UniqueFd input(::open(csv_path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!input || ::fstat(input.get(), &st) != 0) {
    std::perror(csv_path);
    return 1;
  }
  auto pool =
      velkor::refinery::AnalysisPool::with_threads(velkor::refinery::available_parallelism());
  if (!pool) return 1;
  const auto started = Clock::now();
  // An empty file fails here, because mmap rejects a length of zero.
  void* bytes =
      ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, input.get(), 0);
  if (bytes == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  // The job reads the mapped bytes as CSV with the pool's thread count; munmap comes only after
  // run_and_wait has returned.
  auto result = velkor::refinery::run_and_wait(*pool, [&] {
    return velkor::refinery::sql_job(
        velkor::frame::CsvInput(
            {static_cast<const std::byte*>(bytes), static_cast<std::size_t>(st.st_size)}),
        query,
        pool->threads());
  });
  ::munmap(bytes, static_cast<std::size_t>(st.st_size));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  // The result's size is taken as the current offset of its descriptor.
  std::printf("%.4f %lld\n", seconds, static_cast<long long>(::lseek(result->get(), 0, SEEK_CUR)));
  return 0;
}

// Times everything from opening an in-memory database (the null path) to closing it. DuckDB's own
// CSV reading, the COPY write and its shutdown are all counted.
int run_duckdb(const char* csv_path, std::string_view query, const char* out_path) {
  const auto started = Clock::now();
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess)
    return 1;
  const std::string threads =
      "SET threads = " + std::to_string(velkor::refinery::available_parallelism());
  // Naming the view dataset lets the same query text run in both modes.
  const std::string view =
      std::string("CREATE VIEW dataset AS SELECT * FROM read_csv('") + csv_path + "')";
  const std::string copy = "COPY (" + std::string(query) + ") TO '" + out_path + "' (HEADER)";
  int status = 0;
  // Statements run in order and stop at the first failure. The error is printed before the result
  // is destroyed, and the result is destroyed on failure too, because duckdb_query fills it either
  // way.
  for (const std::string& statement : {threads, view, copy}) {
    duckdb_result result;
    if (duckdb_query(con, statement.c_str(), &result) != DuckDBSuccess) {
      std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
      status = 1;
    }
    duckdb_destroy_result(&result);
    if (status != 0) break;
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  struct stat st {};
  ::stat(out_path, &st);
  if (status == 0) std::printf("%.4f %lld\n", seconds, static_cast<long long>(st.st_size));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // job needs CSV and QUERY, and duckdb needs OUT_CSV as well; any other mode or argument count
  // prints usage and returns 2.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "job") return run_job(argv[2], argv[3]);
  if (argc == 5 && mode == "duckdb") return run_duckdb(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s job CSV QUERY | %s duckdb CSV QUERY OUT_CSV\n", argv[0], argv[0]);
  return 2;
}
