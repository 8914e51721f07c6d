// Reader settings per analysis job and the shared read-failure error.
#include "analyze/frame_read.h"

namespace velkor::refinery {

frame::CsvReadOptions strict_read_options(std::string_view float_column) {
  frame::CsvReadOptions o;
  o.infer_rows = 128;
  o.float_column = std::string(float_column);
  return o;
}

// Starts from strict_read_options, so the 128-row inference and the f64 reading of `float_column`
// carry over unchanged; only the column list and the `whole_rows` flag are added on top.
frame::CsvReadOptions strict_columns_options(std::string_view float_column,
                                             std::vector<std::string> columns) {
  frame::CsvReadOptions o = strict_read_options(float_column);
  o.columns = std::move(columns);
  o.whole_rows = true;
  return o;
}

// Unlike the strict options, no `float_column` is set, so no column can fail the read for a
// non-number; a later value that does not fit is widened instead.
frame::CsvReadOptions correlation_read_options(std::vector<std::string> columns) {
  frame::CsvReadOptions o;
  o.infer_rows = 128;
  o.columns = std::move(columns);
  return o;
}

frame::CsvReadOptions schema_read_options() {
  frame::CsvReadOptions o;
  // Inference and reading both stop at the same first 100 rows, so every row that is read also
  // counts toward the inferred types.
  o.infer_rows = 100;
  o.max_rows = 100;
  return o;
}

frame::CsvReadOptions wide_read_options() {
  frame::CsvReadOptions o;
  o.infer_rows = 1000;
  return o;
}

namespace {

// Both readers below route the engine's text through here, so every job reports the same Analysis
// error with the same prefix.
std::unexpected<ServiceError> read_failure(const std::string& engine_text) {
  return fail(ServiceError::analysis("Failed to read CSV data: " + engine_text));
}

}  // namespace

Result<frame::Frame> read_frame(frame::CsvInput csv, const frame::CsvReadOptions& options) {
  auto f = frame::read_csv(csv, options);
  if (!f) return read_failure(f.error());
  return std::move(*f);
}

Result<frame::CsvColumns> read_frame_columns(frame::CsvInput csv,
                                             const frame::CsvReadOptions& options) {
  auto read = frame::read_csv_columns(csv, options);
  if (!read) return read_failure(read.error());
  return std::move(*read);
}

}  // namespace velkor::refinery
