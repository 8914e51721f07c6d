// Schema inspection: names, types and absent-value counts of the first 100 data rows, and a
// table rendering of the first five.
#pragma once

#include <cstddef>
#include <span>

#include "frame/csv_reader.h"
#include "analyze/records.h"
#include "fd/unique_fd.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! On success the record owns `fd` as its handle; a failed read closes it.
Result<SchemaInspection> schema_job(frame::CsvInput csv, UniqueFd fd);

}  // namespace velkor::refinery
