// Turns DuckDB result chunks into CSV rows with the frame engine's CSV writer.
#pragma once

#include <duckdb.h>

#include <string>
#include <vector>

#include "frame/csv_writer.h"

namespace velkor::sql::detail {

//! How a result column's values are written.
enum class CellKind {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  HugeInt,
  Double,
  Text
};

//! The kind that writes values of `type` directly, or none when the query must cast the column
//! to VARCHAR first (DuckDB's text form). FLOAT is among the latter: widened to a double it would
//! print 0.1 as 0.10000000149011612.
[[nodiscard]] bool direct_cell_kind(duckdb_type type, CellKind& kind) noexcept;

class ResultWriter {
 public:
  //! Appends to `out`; `kinds` has one entry per result column.
  ResultWriter(std::string& out, std::vector<CellKind> kinds);

  void header(const std::vector<std::string>& names);
  //! Writes every row of `chunk`.
  void rows(duckdb_data_chunk chunk);

 private:
  frame::CsvWriter writer_;
  std::vector<CellKind> kinds_;
  std::string scratch_;
};

}  // namespace velkor::sql::detail
