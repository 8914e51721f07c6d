// Reader settings per analysis job and the shared read-failure error.
#include "analyze/frame_read.h"

namespace velkor::refinery {

frame::CsvReadOptions strict_read_options(std::string_view float_column) {
  frame::CsvReadOptions o;
  o.infer_rows = 128;
  o.float_column = std::string(float_column);
  return o;
}

frame::CsvReadOptions correlation_read_options() {
  frame::CsvReadOptions o;
  o.infer_rows = 128;
  return o;
}

frame::CsvReadOptions schema_read_options() {
  frame::CsvReadOptions o;
  o.infer_rows = 100;
  o.max_rows = 100;
  return o;
}

frame::CsvReadOptions wide_read_options() {
  frame::CsvReadOptions o;
  o.infer_rows = 1000;
  return o;
}

Result<frame::Frame> read_frame(std::span<const std::byte> csv, const frame::CsvReadOptions& options) {
  auto f = frame::read_csv(csv, options);
  if (!f) return fail(ServiceError::analysis("Failed to read CSV data: " + f.error()));
  return std::move(*f);
}

}  // namespace velkor::refinery
