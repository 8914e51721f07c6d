// Schema inspection job and its entry point.
#include "analyze/schema.h"

#include <string>
#include <utility>

#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "frame/display.h"

namespace velkor::refinery {

Result<SchemaInspection> schema_job(frame::CsvInput csv, UniqueFd fd) {
  auto frame = read_frame(csv, schema_read_options());
  if (!frame) return fail(std::move(frame.error()));  // `fd` closes on the way out

  // Everything by position: names may repeat, and a lookup by name per column would cost the
  // square of the column count.
  SchemaInspection record;
  const auto columns = frame->columns();
  record.columns.reserve(columns.size());
  record.data_types.reserve(columns.size());
  record.null_counts.reserve(columns.size());
  for (const frame::Column& column : columns) {
    record.columns.push_back(column.name());
    record.data_types.emplace_back(frame::type_name(column.type()));
    record.null_counts.push_back(column.null_count());
  }
  record.sample_json = frame::display_frame(*frame, 5);
  record.handle = std::move(fd);
  return record;
}

Result<SchemaInspection> inspect_schema(const AnalysisPool& pool, UniqueFd fd) {
  // The job takes the descriptor; after a mapping failure it is still here and closes on return.
  return run_mapped_job(
      pool, fd, [&](frame::CsvInput csv) { return schema_job(csv, std::move(fd)); });
}

}  // namespace velkor::refinery
