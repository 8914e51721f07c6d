// The Correlation and CrunchAndCorrelate jobs: two coefficients of two named columns, and for
// CrunchAndCorrelate the statistics of a third from the same read.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "frame/csv_reader.h"
#include "analyze/records.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! `query` names two columns, "a,b". Both coefficients come from this thread, one after the
//! other. Runs on the analysis pool.
Result<CorrelationResult> correlation_job(frame::CsvInput csv, std::string_view query);

//! Statistics of `column` (read as f64; a value that does not parse fails the read) and the
//! coefficients of the two columns in `corr_columns`; both 0.0 when that text does not name
//! exactly two. Spearman is offered to another worker while this thread computes Pearson. Must
//! run inside the analysis pool's arena.
Result<CrunchCorrelateResult> crunch_job(frame::CsvInput csv, std::string_view column,
                                         std::string_view corr_columns);

}  // namespace velkor::refinery
