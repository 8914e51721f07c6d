// The Correlation and CrunchAndCorrelate jobs and their entry points, which append the
// peak-memory line once a job has returned.
#include "analyze/correlate.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include <string>
#include <utility>
#include <vector>

#include "analyze/correlation.h"
#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "analyze/stats.h"
#include "frame/kernels.h"
#include "telemetry.h"

namespace velkor::refinery {
namespace {

std::unexpected<ServiceError> analysis_error(std::string text) {
  return fail(ServiceError::analysis(std::move(text)));
}

// The frame has no error text for a failed lookup; this one names (the first few of) the
// columns it does have.
std::string missing_column_text(std::span<const std::string> columns, std::string_view name) {
  constexpr std::size_t kNamesShown = 20;
  if (columns.empty()) {
    return fmt::format("no column named \"{}\" (the data set has no columns)", name);
  }
  std::string text = fmt::format("no column named \"{}\" (columns: ", name);
  for (std::size_t i = 0; i < columns.size() && i < kNamesShown; ++i) {
    text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", columns[i]);
  }
  if (columns.size() > kNamesShown) text += fmt::format(", ... {} in all", columns.size());
  return text + ")";
}

FloatColumnView view_of(const frame::Column& column, std::span<const double> values) {
  return {values, column.validity()};
}

void append_peak_memory_line() { append_telemetry(peak_rss_bytes()); }

}  // namespace

Result<CorrelationResult> correlation_job(frame::CsvInput csv, std::string_view query) {
  // Only the two named columns are read; a read failure still comes before a bad query.
  const std::vector<std::string> names = split_column_names(query);
  auto read = read_frame_columns(
      csv, correlation_read_options(names.size() == 2 ? names : std::vector<std::string>{}));
  if (!read) return fail(std::move(read.error()));
  const frame::Frame* frame = &read->frame;

  if (names.size() != 2) {
    return analysis_error("Correlation requires exactly 2 column names separated by comma");
  }
  std::vector<frame::Column> columns;
  for (const std::string& name : names) {
    const frame::Column* column = frame->column(name);
    if (column == nullptr) {
      return analysis_error(
          fmt::format("Column '{}' not found: {}", name, missing_column_text(read->names, name)));
    }
    auto cast = frame::cast_to_f64(*column);
    if (!cast) return analysis_error(fmt::format("Cast failed for '{}': {}", name, cast.error()));
    columns.push_back(std::move(*cast));
  }
  std::vector<FloatColumnView> views;
  for (const frame::Column& column : columns) {
    auto values = frame::f64_values(column);
    if (!values) return analysis_error(fmt::format("Not Float64: {}", values.error()));
    views.push_back(view_of(column, *values));
  }

  CorrelationResult result;
  if (correlation_guard_trips(views[0], views[1])) return result;
  result.pearson = pearson_correlation(views[0], views[1]);
  // The ranking needs the pairs and its sort buffers, not the columns: they go first, and the
  // column buffers they leave are given back rather than kept, so that the job's peak is the
  // larger of the two halves, not their sum.
  RankPairs pairs = copy_present_pairs(views[0], views[1]);
  views.clear();
  columns.clear();
  read = Result<frame::CsvColumns>{};
  frame::release_kept_buffers();
  result.spearman = spearman_of(std::move(pairs));
  return result;
}

Result<CrunchCorrelateResult> crunch_job(frame::CsvInput csv, std::string_view column,
                                         std::string_view corr_columns) {
  // Only the described column and the two correlated ones are read; the other columns still
  // settle their types, for the anomaly rows.
  const std::vector<std::string> names = split_column_names(corr_columns);
  std::vector<std::string> wanted{std::string(column)};
  if (names.size() == 2) wanted.insert(wanted.end(), names.begin(), names.end());
  auto read = read_frame_columns(csv, strict_columns_options(column, std::move(wanted)));
  if (!read) return fail(std::move(read.error()));
  const frame::Frame* frame = &read->frame;
  const std::size_t n = frame->num_rows();

  const frame::Column* described = frame->column(column);
  if (described == nullptr) {
    return analysis_error(
        fmt::format("Column '{}' not found: {}", column, missing_column_text(read->names, column)));
  }
  auto described_f64 = frame::cast_to_f64(*described);
  if (!described_f64) return analysis_error(fmt::format("Cast failed: {}", described_f64.error()));
  if (auto values = frame::f64_values(*described_f64); !values) {
    return analysis_error(fmt::format("Not Float64: {}", values.error()));
  }
  auto stats = column_stats(*described_f64, n, csv_row_texts(csv, *read));
  if (!stats) return fail(std::move(stats.error()));

  CrunchCorrelateResult result;
  put_column_stats(std::move(*stats), n, result);

  // Anything but exactly two names leaves both coefficients at 0.0 without an error.
  if (names.size() != 2) return result;
  std::vector<frame::Column> columns;
  for (const std::string& name : names) {
    const frame::Column* found = frame->column(name);
    if (found == nullptr) {
      return analysis_error(
          fmt::format("Column '{}' not found: {}", name, missing_column_text(read->names, name)));
    }
    auto cast = frame::cast_to_f64(*found);
    if (!cast) return analysis_error(fmt::format("Cast failed: {}", cast.error()));
    columns.push_back(std::move(*cast));
  }
  std::vector<FloatColumnView> views;
  for (const frame::Column& found : columns) {
    auto values = frame::f64_values(found);
    if (!values) return analysis_error(fmt::format("Not Float64: {}", values.error()));
    views.push_back(view_of(found, *values));
  }
  if (correlation_guard_trips(views[0], views[1])) return result;

  // Spearman (sorting) costs far more than Pearson: another worker may take it; if none has by
  // the time Pearson is done, wait() runs it here.
  oneapi::tbb::task_group side;
  side.run([&] { result.spearman = spearman_correlation(views[0], views[1]); });
  result.pearson = pearson_correlation(views[0], views[1]);
  side.wait();
  return result;
}

Result<CorrelationResult> correlate_columns(const AnalysisPool& pool, UniqueFd fd,
                                            std::string_view query) {
  // `fd` is closed when this returns, after the mapping has been released.
  return run_mapped_job(
      pool, fd, [&](frame::CsvInput csv) { return correlation_job(csv, query); },
      append_peak_memory_line);
}

Result<CrunchCorrelateResult> crunch_and_correlate(const AnalysisPool& pool, UniqueFd fd,
                                                   std::string_view column,
                                                   std::string_view corr_columns) {
  return run_mapped_job(
      pool, fd,
      [&](frame::CsvInput csv) { return crunch_job(csv, column, corr_columns); },
      append_peak_memory_line);
}

}  // namespace velkor::refinery
