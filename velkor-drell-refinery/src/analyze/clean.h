// Data cleaning: column-level steps applied in order to a data set, whose result is written as
// CSV into a new memory file "cleaned_data.csv".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "frame/csv_reader.h"
#include "fd/unique_fd.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! One cleaning step of CleanData, D-Bus "(sss)". `strategy` is "drop_column", "fill_zero" or
//! "drop_row" (exact, case-sensitive; any other keyword does nothing). `fill_value` travels
//! with every step and is not used.
struct CleanDataStrategy {
  std::string column;
  std::string strategy;
  std::string fill_value;
};

//! Reads `csv`, applies `strategies` in list order and returns a new unsealed memory file
//! holding the result as CSV, its file position at the end of the text. A failing "drop_row"
//! ends the call before any file is made. Runs on the analysis pool.
Result<UniqueFd> clean_job(frame::CsvInput csv,
                           std::vector<CleanDataStrategy> strategies);

}  // namespace velkor::refinery
