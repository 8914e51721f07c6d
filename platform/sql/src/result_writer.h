// Turns DuckDB result chunks into CSV rows with the frame engine's CSV writer.
#pragma once

#include <duckdb.h>

#include <string>
#include <vector>

#include "frame/csv_writer.h"
#include "value_text.h"

namespace velkor::sql::detail {

class ResultWriter {
 public:
  //! Appends to `out`; `formats` (kept by reference) has one entry per result column.
  ResultWriter(std::string& out, const std::vector<ValueFormat>& formats);

  void header(const std::vector<std::string>& names);
  //! Writes every row of `chunk`.
  void rows(duckdb_data_chunk chunk);

 private:
  frame::CsvWriter writer_;
  const std::vector<ValueFormat>& formats_;
  std::string scratch_;
};

}  // namespace velkor::sql::detail
