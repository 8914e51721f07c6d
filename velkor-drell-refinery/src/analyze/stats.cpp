// Column statistics and the Analyze job.
#include "analyze/stats.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>

#include "analyze/frame_read.h"
#include "frame/kernels.h"

namespace velkor::refinery {

namespace {

// Caps both the anomaly rows each scanned block keeps and the merged list, so
// ColumnStats::anomalies never holds more than this many.
constexpr std::size_t kMaxAnomalies = 5;

// Quotes each name and joins them with ", ": {"a", "b"} gives "'a', 'b'", and an empty span gives
// an empty string.
std::string column_names(std::span<const std::string> names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += '\'' + name + '\'';
  }
  return text;
}

// The lowest row positions (at most kMaxAnomalies) whose present value lies more than three
// deviations from the mean; NaN never qualifies. Blocks are scanned in parallel and each keeps
// its own first few.
std::vector<std::size_t> first_anomalies(const frame::Column& column, double mean, double sd) {
  // The stored values include absent rows, hence the is_valid check below.
  const auto values = column.f64();
  using Rows = std::vector<std::size_t>;
  return oneapi::tbb::parallel_reduce(
      oneapi::tbb::blocked_range<std::size_t>(0, values.size(), 1 << 15), Rows{},
      [&](const oneapi::tbb::blocked_range<std::size_t>& r, Rows acc) {
        Rows mine;
        // Rows in a block are visited in ascending order, so the first five hits are that block's
        // lowest, and scanning further could not improve the result.
        for (std::size_t i = r.begin(); i < r.end() && mine.size() < kMaxAnomalies; ++i) {
          // sd is positive here because column_stats calls this only when std_dev > 0. A NaN value
          // makes the comparison false, and the validity test runs only for rows that pass it.
          if (std::fabs(values[i] - mean) / sd > 3.0 && column.is_valid(i)) mine.push_back(i);
        }
        // The accumulator may hold rows of other blocks in any order, so it is sorted before
        // trimming: acc {40000, 70000} merged with mine {3, 5, 9, 11, 12} keeps {3, 5, 9, 11, 12}.
        acc.insert(acc.end(), mine.begin(), mine.end());
        std::sort(acc.begin(), acc.end());
        if (acc.size() > kMaxAnomalies) acc.resize(kMaxAnomalies);
        return acc;
      },
      [](Rows a, const Rows& b) {
        // The join merges two partial lists by the same sort-and-trim rule.
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        if (a.size() > kMaxAnomalies) a.resize(kMaxAnomalies);
        return a;
      });
}

}  // namespace

Result<DistilledAnalytics> analyze_job(frame::CsvInput csv, std::string_view column,
                                       UniqueFd fd) {
  // `fd` closes on every early return; on success it moves into the record.
  auto read = read_frame_columns(csv, strict_columns_options(column, {std::string(column)}));
  if (!read) return fail(std::move(read.error()));
  const frame::Frame* frame = &read->frame;
  // The lookup is by name within the one-column read; a miss lists every name the read reports.
  const frame::Column* col = frame->column(column);
  if (col == nullptr) {
    return fail(ServiceError::analysis(fmt::format(
        "Column '{}' not found: no column of that name among [{}]", column,
        column_names(read->names))));
  }
  auto cast = frame::cast_to_f64(*col);
  if (!cast) return fail(ServiceError::analysis("Cast failed: " + cast.error()));
  // A cast that succeeded can still fail here if its result cannot be viewed as f64 storage.
  if (auto view = frame::f64_values(*cast); !view) {
    return fail(ServiceError::analysis("Not a Float64 column: " + view.error()));
  }
  // n counts every row, absent ones included.
  const std::size_t n = frame->num_rows();
  Result<ColumnStats> stats = ColumnStats{};
  try {
    // The row callback holds `read` by reference, which is valid only because column_stats
    // finishes before `read` goes out of scope.
    stats = column_stats(*cast, n, csv_row_texts(csv, *read));
  } catch (const std::bad_alloc&) {
    return fail(ServiceError::analysis("Not enough memory for the statistics of column '" +
                                       std::string(column) + "'"));
  }
  if (!stats) return fail(std::move(stats.error()));

  DistilledAnalytics record;
  put_column_stats(std::move(*stats), n, record);
  record.own_descriptor(std::move(fd));
  return record;
}

Result<ColumnStats> column_stats(const frame::Column& column, std::size_t n,
                                 const RowTexts& row_texts) {
  ColumnStats s;
  // With no rows, every number stays 0.0 and the percentiles are not computed.
  if (n == 0) return s;
  s.min = frame::min(column).value_or(0.0);
  s.max = frame::max(column).value_or(0.0);
  s.mean = frame::mean(column).value_or(0.0);
  // n counts rows, not present values, so a variance may still be absent and leave the deviation
  // at 0.0.
  if (n > 1) {
    if (const auto variance = frame::sample_variance(column)) {
      s.variance = *variance;
      s.std_dev = std::sqrt(*variance);
    }
    // A zero deviation (equal values, or no variance) skips skewness, kurtosis and anomalies,
    // which all divide by it.
    if (s.std_dev > 0.0) {
      // Moments over the present values only, like the mean and deviation they are scaled by:
      // the placeholder 0.0 of an absent row is not a value and must not pull them.
      std::vector<double> scratch;
      const auto values_present = present_values(column, scratch);
      const auto [s3, s4] = moment_sums(values_present, s.mean);
      const double m = static_cast<double>(values_present.size());
      const double sd = s.std_dev;
      // With values {0, 0, 0, 4}: mean 1, sample variance 12/3 = 4, sd 2. Then s3 = 24 gives
      // skewness 24/4/8 = 0.75, and s4 = 84 gives kurtosis 84/4/16 - 3 = -1.6875.
      s.skewness = s3 / m / (sd * (sd * sd));
      s.kurtosis = s4 / m / ((sd * sd) * (sd * sd)) - 3.0;

      for (const std::size_t row : first_anomalies(column, s.mean, sd)) {
        const auto texts = row_texts(row);
        // A row that cannot be fetched is skipped, so fewer than five rows may be listed.
        if (!texts) continue;
        std::string rendered;
        for (std::size_t i = 0; i < texts->size(); ++i) {
          // Fields are joined with bare commas, without quoting.
          if (i > 0) rendered.push_back(',');
          rendered += (*texts)[i];
        }
        s.anomalies.push_back(std::move(rendered));
      }
    }
  }
  // Both percentiles come from one selection; an error there is the 0.95 one's, which is
  // reported before the 0.99 one's.
  static constexpr double kLevels[] = {0.95, 0.99};
  auto levels = frame::quantiles(column, kLevels);
  if (!levels) return fail(ServiceError::analysis("P95 calculation failed: " + levels.error()));
  s.p95 = (*levels)[0].value_or(0.0);
  s.p99 = (*levels)[1].value_or(0.0);
  return s;
}

std::span<const double> stored_values(const frame::Column& column) { return column.f64(); }

std::span<const double> present_values(const frame::Column& column, std::vector<double>& scratch) {
  const auto all = column.f64();
  // No absent rows: the column's own storage is returned and scratch is left untouched.
  if (column.null_count() == 0) return all;
  scratch.clear();
  scratch.reserve(all.size() - column.null_count());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (column.is_valid(i)) scratch.push_back(all[i]);
  }
  return scratch;
}

// An empty span yields (0, 0). The simple partitioner with grain 1 << 14 makes the split points
// depend only on the length.
std::pair<double, double> moment_sums(std::span<const double> values, double mean) {
  using Sums = std::pair<double, double>;
  // Fixed split points: the same sums on every run, whatever the thread count.
  return oneapi::tbb::parallel_deterministic_reduce(
      oneapi::tbb::blocked_range<std::size_t>(0, values.size(), 1 << 14), Sums{0.0, 0.0},
      [&](const oneapi::tbb::blocked_range<std::size_t>& r, Sums acc) {
        double s3 = 0.0, s4 = 0.0;
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          const double d = values[i] - mean;
          const double d2 = d * d;
          s3 += d * d2;
          s4 += d2 * d2;
        }
        acc.first += s3;
        acc.second += s4;
        return acc;
      },
      [](Sums a, const Sums& b) { return Sums{a.first + b.first, a.second + b.second}; },
      oneapi::tbb::simple_partitioner());
}

std::optional<std::vector<std::string>> row_texts(const frame::Frame& frame, std::size_t row) {
  return frame::row_display_texts(frame, row);
}

// The CsvInput is captured by value and `read` by reference.
RowTexts csv_row_texts(frame::CsvInput csv, const frame::CsvColumns& read) {
  return [csv, &read](std::size_t row) -> std::optional<std::vector<std::string>> {
    // Each call re-reads the one row from the CSV bytes as a one-row frame, whose row 0 is then
    // rendered.
    auto whole = frame::read_csv_row(csv.bytes, read, row);
    if (!whole) return std::nullopt;
    return row_texts(*whole, 0);
  };
}

}  // namespace velkor::refinery
