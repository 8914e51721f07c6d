// crunch_job and the Spearman coefficient alone on generated data, against DuckDB in the same
// process: corr() and a rank correlation written in SQL. Prints "<measure> <best seconds>".
// Usage: correlate_bench <csv path> [rows] [repeats]. The CSV is written, used and kept for the
// Polars peer; run.sh deletes it.
#include <duckdb.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analyze/correlate.h"
#include "analyze/correlation.h"
#include "analyze/frame_read.h"
#include "analyze/pool.h"

namespace {

// The generated values of a and b in the shape the engine's column views take: one double per row,
// plus presence bitmaps in which bit i % 64 of word i / 64 is set when row i has a value.
struct Columns {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<std::uint64_t> a_valid;
  std::vector<std::uint64_t> b_valid;
};

// id, v (normal), a (two decimals: many ties), b (follows a with noise); ~1% of a and b absent.
Columns write_csv(const std::string& path, std::size_t rows) {
  Columns columns;
  columns.a.resize(rows);
  columns.b.resize(rows);
  // One 64-bit word per 64 rows, rounded up, so 100 rows take (100 + 63) / 64 = 2 words. Every bit
  // starts clear, so a row counts as absent unless the loop below sets its bit.
  columns.a_valid.assign((rows + 63) / 64, 0);
  columns.b_valid.assign((rows + 63) / 64, 0);
  // The fixed seed makes every run write the same file, so the timings and printed coefficients
  // can be compared across runs.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::bernoulli_distribution absent(0.01);
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::exit(1);
  std::fputs("id,v,a,b\n", out);
  std::string line;
  char number[64];
  const auto put = [&](double value) {
    const auto [end, ec] = std::to_chars(number, number + sizeof number, value);
    line.append(number, end);
  };
  for (std::size_t i = 0; i < rows; ++i) {
    const double v = 100.0 + 15.0 * normal(rng);
    // Rounding to hundredths makes ties common. A draw of 0.4567 gives 137.01, which rounds to
    // 137, so a = 1.37.
    const double a = std::round(normal(rng) * 300.0) / 100.0;
    const double b = std::round((0.6 * a + 0.8 * normal(rng)) * 1000.0) / 1000.0;
    columns.a[i] = a;
    columns.b[i] = b;
    line.assign(std::to_string(i));
    line += ',';
    put(v);
    line += ',';
    // An absent cell leaves its field empty between the commas. The double is still stored in
    // columns, but its bit stays clear, so only the bitmap marks it missing.
    if (!absent(rng)) {
      put(a);
      columns.a_valid[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    line += ',';
    if (!absent(rng)) {
      put(b);
      columns.b_valid[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fclose(out);
  return columns;
}

// Runs `run` `repeats` times and returns the fastest wall-clock duration in seconds. With repeats
// of zero or less, nothing runs and the result is INFINITY.
double best_of(int repeats, const std::function<void()>& run) {
  double best = INFINITY;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Runs one query and ends the program on failure. When `first_value` is given, it receives row 0
// of column 0 as a double; this is how the coefficients are read back.
void duckdb_or_die(duckdb_connection con, const std::string& sql, double* first_value = nullptr) {
  duckdb_result result;
  if (duckdb_query(con, sql.c_str(), &result) == DuckDBError) {
    std::fprintf(stderr, "duckdb: %s\n", duckdb_result_error(&result));
    std::exit(1);
  }
  if (first_value != nullptr) *first_value = duckdb_value_double(&result, 0, 0);
  duckdb_destroy_result(&result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <csv path> [rows] [repeats]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  // Without these arguments, the run uses 10,000,000 rows and three repeats. A malformed number
  // parses as 0.
  const std::size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;

  const Columns columns = write_csv(path, rows);
  const velkor::refinery::FloatColumnView a{columns.a, columns.a_valid};
  const velkor::refinery::FloatColumnView b{columns.b, columns.b_valid};

  auto pool = velkor::refinery::build_analysis_pool();
  if (!pool) return 1;

  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  fstat(fd, &st);
  // The whole CSV becomes one read-only byte span for crunch_job and read_frame. It stays mapped
  // until all four of the engine's measurements are done.
  void* mapped = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  const std::span<const std::byte> bytes(static_cast<const std::byte*>(mapped),
                                         static_cast<std::size_t>(st.st_size));

  double ours_spearman = 0.0;
  double ours_pearson = 0.0;
  double ours_crunch_spearman = 0.0;
  // Each repeat runs the whole job on the pool and waits for it. A failed job prints its error and
  // ends the program.
  const double crunch = best_of(repeats, [&] {
    auto result = velkor::refinery::run_and_wait(
        *pool, [&] { return velkor::refinery::crunch_job(bytes, "v", "a,b"); });
    if (!result) {
      std::fprintf(stderr, "crunch_job: %s\n", result.error().display().c_str());
      std::exit(1);
    }
    ours_crunch_spearman = result->spearman;
  });
  // The share of crunch_job that is the engine's CSV read.
  const double read_only = best_of(repeats, [&] {
    auto frame = velkor::refinery::run_and_wait(*pool, [&] {
      return velkor::refinery::read_frame(bytes, velkor::refinery::strict_read_options("v"));
    });
    if (!frame) std::exit(1);
  });
  // The Spearman and Pearson timings use the in-memory columns from write_csv, so they cover the
  // coefficient alone, with no CSV parsing.
  const double spearman = best_of(repeats, [&] {
    ours_spearman = velkor::refinery::run_and_wait(
        *pool, [&] { return velkor::refinery::spearman_correlation(a, b); });
  });
  const double pearson = best_of(repeats, [&] {
    ours_pearson = velkor::refinery::run_and_wait(
        *pool, [&] { return velkor::refinery::pearson_correlation(a, b); });
  });
  munmap(mapped, static_cast<std::size_t>(st.st_size));
  close(fd);

  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) return 1;
  const std::string read = "read_csv('" + path + "', header = true, sample_size = 128)";
  // Ties get their average rank. rank() gives a tie group's first position, and adding (count - 1)
  // / 2 moves it to the middle, so three equal values at rank 5 all get 5 + 1 = 6, the mean of 5,
  // 6 and 7. WHERE is applied before the windows, so ranks count only rows where both a and b are
  // present.
  const std::string ranked =
      "SELECT rank() OVER (ORDER BY a) + (count(*) OVER (PARTITION BY a) - 1) / 2.0 AS ra, "
      "rank() OVER (ORDER BY b) + (count(*) OVER (PARTITION BY b) - 1) / 2.0 AS rb "
      "FROM t WHERE a IS NOT NULL AND b IS NOT NULL";
  double duck_spearman = 0.0;
  double duck_pearson = 0.0;
  const double duck_crunch = best_of(repeats, [&] {
    // This query reads the CSV on every repeat. Here the ranked subquery's FROM t resolves to the
    // MATERIALIZED CTE named t.
    duckdb_or_die(con, "WITH t AS MATERIALIZED (SELECT * FROM " + read +
                           ") SELECT count(*), min(v), "
                           "max(v), avg(v), stddev_samp(v), var_samp(v), quantile_cont(v, 0.95), "
                           "quantile_cont(v, 0.99), skewness(v), kurtosis(v), corr(a, b), "
                           "(SELECT corr(ra, rb) FROM (" +
                           ranked + ")) FROM t");
  });
  // From here on, t is a stored table, so the rank and corr timings leave out the CSV read.
  duckdb_or_die(con, "CREATE TABLE t AS SELECT * FROM " + read);
  const double duck_rank = best_of(repeats, [&] {
    duckdb_or_die(con, "SELECT corr(ra, rb) FROM (" + ranked + ")", &duck_spearman);
  });
  const double duck_corr =
      best_of(repeats, [&] { duckdb_or_die(con, "SELECT corr(a, b) FROM t", &duck_pearson); });
  duckdb_disconnect(&con);
  duckdb_close(&db);

  // The coefficients go to stderr for checking agreement. Stdout holds only the "<measure>
  // <seconds>" lines.
  std::fprintf(stderr,
               "spearman ours %.15g (crunch %.15g) duckdb %.15g; pearson ours %.15g duckdb %.15g\n",
               ours_spearman, ours_crunch_spearman, duck_spearman, ours_pearson, duck_pearson);
  std::printf("ours_read %.6f\n", read_only);
  std::printf("ours_crunch %.6f\nours_spearman %.6f\nours_pearson %.6f\n", crunch, spearman,
              pearson);
  std::printf("duckdb_crunch %.6f\nduckdb_spearman %.6f\nduckdb_pearson %.6f\n", duck_crunch,
              duck_rank, duck_corr);
  return 0;
}
