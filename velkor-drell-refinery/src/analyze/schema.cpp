// Schema inspection job and its entry point.
#include "analyze/schema.h"

#include <string>
#include <utility>

#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "frame/display.h"

namespace velkor::refinery {

Result<SchemaInspection> schema_job(std::span<const std::byte> csv, UniqueFd fd) {
  auto frame = read_frame(csv, schema_read_options());
  if (!frame) return fail(std::move(frame.error()));  // `fd` closes on the way out

  SchemaInspection record;
  for (const frame::Column& column : frame->columns()) {
    record.columns.push_back(column.name());
    record.data_types.emplace_back(frame::type_name(column.type()));
  }
  // By name, so a repeated name reports the first column of that name each time.
  for (const std::string& name : record.columns) {
    record.null_counts.push_back(frame->column(name)->null_count());
  }
  record.sample_json = frame::display_frame(*frame, 5);
  record.handle = std::move(fd);
  return record;
}

Result<SchemaInspection> inspect_schema(const AnalysisPool& pool, UniqueFd fd) {
  // The job takes the descriptor; after a mapping failure it is still here and closes on return.
  return run_mapped_job(
      pool, fd, [&](std::span<const std::byte> csv) { return schema_job(csv, std::move(fd)); });
}

}  // namespace velkor::refinery
