// How each analysis job reads its CSV bytes: the reader settings per job, and the read-failure
// error every job reports.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/csv_reader.h"
#include "frame/frame.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

// In every job a later value that does not fit a column's inferred type widens the column
// (i64 to f64 to str, bool to str) rather than being lost; only the declared column of the
// strict jobs fails the read instead.

//! Analyze and CrunchAndCorrelate: infer from 128 rows, `float_column` read as f64; a value
//! there that is not a number fails the read.
frame::CsvReadOptions strict_read_options(std::string_view float_column);
//! The same, reading only `columns` (and `float_column`) and keeping what is needed to read
//! whole rows again, for the anomaly rows.
frame::CsvReadOptions strict_columns_options(std::string_view float_column,
                                             std::vector<std::string> columns);
//! Correlation: infer from 128 rows; `columns`, when given, are the only ones read.
frame::CsvReadOptions correlation_read_options(std::vector<std::string> columns = {});
//! InspectSchema: infer from and read only the first 100 rows.
frame::CsvReadOptions schema_read_options();
//! SQL and CleanData: infer from 1000 rows.
frame::CsvReadOptions wide_read_options();

//! Reads `csv`; a failure is Analysis "Failed to read CSV data: {engine text}".
Result<frame::Frame> read_frame(frame::CsvInput csv, const frame::CsvReadOptions& options);

//! Reads only the columns that options.columns names (every row is still found and checked),
//! with the same failure.
Result<frame::CsvColumns> read_frame_columns(frame::CsvInput csv,
                                             const frame::CsvReadOptions& options);

}  // namespace velkor::refinery
