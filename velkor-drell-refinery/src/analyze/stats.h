// Column statistics and the Analyze job: the numbers and anomaly rows of one column.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd/unique_fd.h"
#include "frame/csv_reader.h"
#include "frame/frame.h"
#include "velkor_protocol/distilled_analytics.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

struct ColumnStats {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;
  double variance = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double skewness = 0.0;
  double kurtosis = 0.0;
  std::vector<std::string> anomalies;  //!< at most 5 rendered rows, in row order
};

//! Reads `csv` with the Analyze settings, describes `column` and returns the record, which then
//! owns `fd`. `fd` is closed on every failure. Runs on the analysis pool.
Result<DistilledAnalytics> analyze_job(frame::CsvInput csv, std::string_view column,
                                       UniqueFd fd);

//! The display texts of one whole row of the data set, in column order; std::nullopt when the
//! row cannot be fetched.
using RowTexts = std::function<std::optional<std::vector<std::string>>(std::size_t row)>;

//! Statistics of `column` (an f64 column of a data set of n rows), whose anomaly rows are
//! rendered from `row_texts`. Every number, the skewness and kurtosis included, is over the
//! present values. Runs its parallel steps in the caller's arena (the analysis pool's, inside a
//! job).
Result<ColumnStats> column_stats(const frame::Column& column, std::size_t n,
                                 const RowTexts& row_texts);

//! Fills a result record that carries a column's statistics (DistilledAnalytics,
//! CrunchCorrelateResult) with `stats` of a frame of `n` rows.
template <class Record>
void put_column_stats(ColumnStats&& stats, std::size_t n, Record& record) {
  record.total_rows = n;
  record.min = stats.min;
  record.max = stats.max;
  record.mean = stats.mean;
  record.std_dev = stats.std_dev;
  record.variance = stats.variance;
  record.p95 = stats.p95;
  record.p99 = stats.p99;
  record.skewness = stats.skewness;
  record.kurtosis = stats.kurtosis;
  record.anomalies = std::move(stats.anomalies);
}

//! The stored value of every row, absent rows included (they hold 0.0).
std::span<const double> stored_values(const frame::Column& column);

//! The present values in row order: the column's own storage when no row is absent, otherwise
//! a contiguous copy in `scratch`.
std::span<const double> present_values(const frame::Column& column, std::vector<double>& scratch);

//! (Σ d³, Σ d⁴) with d = value - mean, summed in parallel at fixed split points, so the sums
//! do not depend on the thread count.
std::pair<double, double> moment_sums(std::span<const double> values, double mean);

//! The display text of each value of row `row`, in column order; std::nullopt when the row
//! cannot be fetched (a frame without columns, or no such row).
std::optional<std::vector<std::string>> row_texts(const frame::Frame& frame, std::size_t row);

//! Whole rows of a read of some columns of `csv` (made with whole_rows), which must outlive the
//! result.
RowTexts csv_row_texts(frame::CsvInput csv, const frame::CsvColumns& read);

}  // namespace velkor::refinery
