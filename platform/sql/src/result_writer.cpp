// Result chunks to CSV: the columns' data pointers are taken once per chunk, then the rows are
// written one after another. Numbers, booleans and texts go to the CSV writer directly; every
// other value is written as its text form (value_text.h), quoted like any text where needed.
#include "result_writer.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace velkor::sql::detail {
namespace {

struct ColumnView {
  const ValueFormat* format;
  duckdb_vector vector;
  const void* data;
  const std::uint64_t* validity;  // null when every row holds a value
};

template <class T>
T at(const ColumnView& column, idx_t row) {
  return static_cast<const T*>(column.data)[row];
}

}  // namespace

ResultWriter::ResultWriter(std::string& out, const std::vector<ValueFormat>& formats,
                           std::stop_token stop)
    : writer_(out), formats_(formats), stop_(std::move(stop)) {}

void ResultWriter::header(const std::vector<std::string>& names) {
  for (const std::string& name : names) writer_.text(name);
  writer_.end_row();
}

bool ResultWriter::rows(duckdb_data_chunk chunk) {
  if (stop_.stop_requested()) return false;
  const idx_t count = duckdb_data_chunk_get_size(chunk);
  std::vector<ColumnView> columns;
  columns.reserve(formats_.size());
  for (std::size_t j = 0; j < formats_.size(); ++j) {
    duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, j);
    columns.push_back(
        {&formats_[j], vector, duckdb_vector_get_data(vector), duckdb_vector_get_validity(vector)});
  }
  for (idx_t row = 0; row < count; ++row) {
    for (const ColumnView& column : columns) {
      if (!row_present(column.validity, row)) {
        writer_.null();
        continue;
      }
      switch (column.format->type) {
        case DUCKDB_TYPE_BOOLEAN:
          writer_.boolean(at<bool>(column, row));
          break;
        case DUCKDB_TYPE_TINYINT:
          writer_.i64(at<std::int8_t>(column, row));
          break;
        case DUCKDB_TYPE_SMALLINT:
          writer_.i64(at<std::int16_t>(column, row));
          break;
        case DUCKDB_TYPE_INTEGER:
          writer_.i64(at<std::int32_t>(column, row));
          break;
        case DUCKDB_TYPE_BIGINT:
          writer_.i64(at<std::int64_t>(column, row));
          break;
        case DUCKDB_TYPE_UTINYINT:
          writer_.i64(at<std::uint8_t>(column, row));
          break;
        case DUCKDB_TYPE_USMALLINT:
          writer_.i64(at<std::uint16_t>(column, row));
          break;
        case DUCKDB_TYPE_UINTEGER:
          writer_.i64(at<std::uint32_t>(column, row));
          break;
        case DUCKDB_TYPE_DOUBLE:
          writer_.f64(at<double>(column, row));
          break;
        case DUCKDB_TYPE_VARCHAR: {
          // One text may be gigabytes: the writer looks at the stop every few MiB of it.
          auto* s = static_cast<duckdb_string_t*>(const_cast<void*>(column.data)) + row;
          const std::string_view text(duckdb_string_t_data(s), duckdb_string_t_length(*s));
          if (!writer_.text(text, stop_)) return false;
          break;
        }
        default:
          // Digits, dates, times and the like never need quoting; lists and structs may.
          scratch_.clear();
          append_value_text(*column.format, column.vector, row, scratch_, stop_);
          // A nested value may have been cut short by the stop.
          if (!column.format->children.empty() && stop_.stop_requested()) return false;
          if (!writer_.text(scratch_, stop_)) return false;
          break;
      }
    }
    writer_.end_row();
  }
  return true;
}

}  // namespace velkor::sql::detail
