// DistilledAnalytics: the statistics of one column that the refinery's Analyze returns, with its
// compact JSON writer and the strict reader the hub uses on the JSON text it receives.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fd/unique_fd.h"

namespace velkor {

struct DistilledAnalytics {
  std::uint64_t total_rows = 0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;
  double variance = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double skewness = 0.0;
  double kurtosis = 0.0;
  //! The descriptor number as written to and read from JSON.
  std::int32_t handle = -1;
  std::vector<std::string> anomalies;
  //! In the refinery, the analysed memory file, closed when the record is dropped. Always empty
  //! in records read from JSON: their `handle` names no descriptor of the reading process.
  UniqueFd descriptor;

  //! Takes ownership of `fd` and sets `handle` to its number.
  void own_descriptor(UniqueFd fd) noexcept {
    handle = fd.get();
    descriptor = std::move(fd);
  }
};

//! Appends the record's compact JSON text to `out`. Cannot fail for any record; the error
//! branch is the writer's contract.
std::expected<void, std::string> distilled_analytics_to_json(const DistilledAnalytics& record,
                                                             std::string& out);

//! Reads one JSON text strictly: an object with all twelve keys (any order, extra keys skipped,
//! no duplicates) or an array of twelve values in key order. The error text ends with
//! " at line L column C".
std::expected<DistilledAnalytics, std::string> distilled_analytics_from_json(std::string_view text);

}  // namespace velkor
