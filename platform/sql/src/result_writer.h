// Turns DuckDB result chunks into CSV rows with the frame engine's CSV writer.
#pragma once

#include <duckdb.h>

#include <stop_token>
#include <string>
#include <vector>

#include "frame/csv_writer.h"
#include "value_text.h"

namespace velkor::sql::detail {

class ResultWriter {
 public:
  //! Appends to `out`; `formats` (kept by reference) has one entry per result column. A stop
  //! asked for through `stop` ends the writing of a chunk, even inside one huge value.
  ResultWriter(std::string& out, const std::vector<ValueFormat>& formats,
               std::stop_token stop = {});

  void header(const std::vector<std::string>& names);
  //! Writes every row of `chunk`; false when a stop ended it part way (the text then ends
  //! inside a row).
  bool rows(duckdb_data_chunk chunk);

 private:
  frame::CsvWriter writer_;
  const std::vector<ValueFormat>& formats_;
  std::stop_token stop_;
  std::string scratch_;
};

}  // namespace velkor::sql::detail
