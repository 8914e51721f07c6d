// Result chunks to CSV: the columns' data pointers are taken once per chunk, then the rows are
// written one after another, each cell by its column's kind.
#include "result_writer.h"

#include <cstdint>
#include <limits>

namespace velkor::sql::detail {
namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

//! Decimal digits of a 128-bit integer; std::to_chars has no overload for it here.
std::string_view int128_text(Int128 value, std::string& scratch) {
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  const bool negative = value < 0;
  UInt128 magnitude =
      negative ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  scratch.assign(p, end);
  return scratch;
}

struct ColumnView {
  CellKind kind;
  const void* data;
  const std::uint64_t* validity;  // null when every row holds a value
};

}  // namespace

bool direct_cell_kind(duckdb_type type, CellKind& kind) noexcept {
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
      kind = CellKind::Bool;
      return true;
    case DUCKDB_TYPE_TINYINT:
      kind = CellKind::Int8;
      return true;
    case DUCKDB_TYPE_SMALLINT:
      kind = CellKind::Int16;
      return true;
    case DUCKDB_TYPE_INTEGER:
      kind = CellKind::Int32;
      return true;
    case DUCKDB_TYPE_BIGINT:
      kind = CellKind::Int64;
      return true;
    case DUCKDB_TYPE_UTINYINT:
      kind = CellKind::UInt8;
      return true;
    case DUCKDB_TYPE_USMALLINT:
      kind = CellKind::UInt16;
      return true;
    case DUCKDB_TYPE_UINTEGER:
      kind = CellKind::UInt32;
      return true;
    case DUCKDB_TYPE_UBIGINT:
      kind = CellKind::UInt64;
      return true;
    case DUCKDB_TYPE_HUGEINT:
      kind = CellKind::HugeInt;
      return true;
    case DUCKDB_TYPE_DOUBLE:
      kind = CellKind::Double;
      return true;
    case DUCKDB_TYPE_VARCHAR:
      kind = CellKind::Text;
      return true;
    default:
      return false;
  }
}

ResultWriter::ResultWriter(std::string& out, std::vector<CellKind> kinds)
    : writer_(out), kinds_(std::move(kinds)) {}

void ResultWriter::header(const std::vector<std::string>& names) {
  for (const std::string& name : names) writer_.text(name);
  writer_.end_row();
}

void ResultWriter::rows(duckdb_data_chunk chunk) {
  const idx_t count = duckdb_data_chunk_get_size(chunk);
  std::vector<ColumnView> columns;
  columns.reserve(kinds_.size());
  for (std::size_t j = 0; j < kinds_.size(); ++j) {
    duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, j);
    columns.push_back(
        {kinds_[j], duckdb_vector_get_data(vector), duckdb_vector_get_validity(vector)});
  }
  for (idx_t row = 0; row < count; ++row) {
    for (const ColumnView& column : columns) {
      if (column.validity != nullptr && ((column.validity[row >> 6] >> (row & 63)) & 1U) == 0) {
        writer_.null();
        continue;
      }
      switch (column.kind) {
        case CellKind::Bool:
          writer_.boolean(static_cast<const bool*>(column.data)[row]);
          break;
        case CellKind::Int8:
          writer_.i64(static_cast<const std::int8_t*>(column.data)[row]);
          break;
        case CellKind::Int16:
          writer_.i64(static_cast<const std::int16_t*>(column.data)[row]);
          break;
        case CellKind::Int32:
          writer_.i64(static_cast<const std::int32_t*>(column.data)[row]);
          break;
        case CellKind::Int64:
          writer_.i64(static_cast<const std::int64_t*>(column.data)[row]);
          break;
        case CellKind::UInt8:
          writer_.i64(static_cast<const std::uint8_t*>(column.data)[row]);
          break;
        case CellKind::UInt16:
          writer_.i64(static_cast<const std::uint16_t*>(column.data)[row]);
          break;
        case CellKind::UInt32:
          writer_.i64(static_cast<const std::uint32_t*>(column.data)[row]);
          break;
        case CellKind::UInt64: {
          const std::uint64_t value = static_cast<const std::uint64_t*>(column.data)[row];
          if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            writer_.i64(static_cast<std::int64_t>(value));
          } else {
            writer_.text(int128_text(value, scratch_));
          }
          break;
        }
        case CellKind::HugeInt: {
          const duckdb_hugeint value = static_cast<const duckdb_hugeint*>(column.data)[row];
          const Int128 wide = static_cast<Int128>(
              static_cast<UInt128>(static_cast<std::uint64_t>(value.upper)) << 64 | value.lower);
          if (wide >= std::numeric_limits<std::int64_t>::min() &&
              wide <= std::numeric_limits<std::int64_t>::max()) {
            writer_.i64(static_cast<std::int64_t>(wide));
          } else {
            writer_.text(int128_text(wide, scratch_));
          }
          break;
        }
        case CellKind::Double:
          writer_.f64(static_cast<const double*>(column.data)[row]);
          break;
        case CellKind::Text: {
          auto* s = static_cast<duckdb_string_t*>(const_cast<void*>(column.data)) + row;
          writer_.text(std::string_view(duckdb_string_t_data(s), duckdb_string_t_length(*s)));
          break;
        }
      }
    }
    writer_.end_row();
  }
}

}  // namespace velkor::sql::detail
