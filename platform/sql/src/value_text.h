// The text form of result values that the CSV writer has no method for: decimals, floats,
// temporal values, intervals, UUIDs, blobs, bit strings, big numbers, enums and nested values.
// The forms follow DuckDB's own text form, except that a time of day always carries nine
// fractional digits (12:34:56.000000000) and that floats are written like the CSV writer's
// doubles.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace velkor::sql::detail {

//! How values of one DuckDB type are written; built once per result column from its type.
struct ValueFormat {
  duckdb_type type = DUCKDB_TYPE_INVALID;
  //! DECIMAL and ENUM: the integer type that holds the value.
  duckdb_type storage = DUCKDB_TYPE_INVALID;
  //! DECIMAL: digits after the point.
  std::uint8_t scale = 0;
  //! ARRAY: elements per value.
  std::uint64_t array_size = 0;
  //! ENUM: the dictionary; STRUCT and UNION: the member names.
  std::vector<std::string> names;
  //! LIST and ARRAY: the element; MAP: key and value; STRUCT and UNION: the members.
  std::vector<ValueFormat> children;
};

//! The format of `type`, or a text naming a type that has no written form.
std::expected<ValueFormat, std::string> describe_type(duckdb_logical_type type);

//! Appends the text of the value at `row` of `vector`, which must be present (valid). A list
//! or map may hold millions of members: a stop asked for through `stop` ends its text part way
//! (the caller, seeing the stop, drops it).
void append_value_text(const ValueFormat& format, duckdb_vector vector, std::uint64_t row,
                       std::string& out, const std::stop_token& stop = {});

//! Whether bit `row` of a DuckDB validity mask (null: all present) is set.
inline bool row_present(const std::uint64_t* validity, std::uint64_t row) noexcept {
  return validity == nullptr || ((validity[row >> 6] >> (row & 63)) & 1U) != 0;
}

}  // namespace velkor::sql::detail
