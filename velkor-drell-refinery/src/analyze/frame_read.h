// How each analysis job reads its CSV bytes: the reader settings per job, and the read-failure
// error every job reports.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "frame/csv_reader.h"
#include "frame/frame.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! Analyze and CrunchAndCorrelate: infer from 128 rows, `float_column` read as f64, a value that
//! does not parse fails the read.
frame::CsvReadOptions strict_read_options(std::string_view float_column);
//! Correlation: infer from 128 rows, a value that does not parse is absent.
frame::CsvReadOptions correlation_read_options();
//! InspectSchema: infer from and read only the first 100 rows, a value that does not parse is absent.
frame::CsvReadOptions schema_read_options();
//! SQL and CleanData: infer from 1000 rows, a value that does not parse is absent.
frame::CsvReadOptions wide_read_options();

//! Reads `csv`; a failure is Analysis "Failed to read CSV data: {engine text}".
Result<frame::Frame> read_frame(std::span<const std::byte> csv, const frame::CsvReadOptions& options);

}  // namespace velkor::refinery
