// The refinery's result records besides DistilledAnalytics: CrunchCorrelateResult and
// CorrelationResult with their compact JSON writers, and SchemaInspection (sent over D-Bus as
// the five values as, as, at, s, h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "fd/unique_fd.h"

namespace velkor::refinery {

struct CrunchCorrelateResult {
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
  double pearson = 0.0;
  double spearman = 0.0;
  std::vector<std::string> anomalies;
};

struct CorrelationResult {
  double pearson = 0.0;
  double spearman = 0.0;
};

struct SchemaInspection {
  std::vector<std::string> columns;
  std::vector<std::string> data_types;
  std::vector<std::uint64_t> null_counts;
  std::string sample_json;
  //! The inspected memory file; closed when the record is dropped.
  UniqueFd handle;
};

//! Append the record's compact JSON text to `out`; they cannot fail for any record.
std::expected<void, std::string> crunch_correlate_to_json(const CrunchCorrelateResult& record,
                                                          std::string& out);
std::expected<void, std::string> correlation_to_json(const CorrelationResult& record,
                                                     std::string& out);

//! A new byte string with the CrunchCorrelateResult text (buffer started at 128 bytes).
std::expected<std::string, std::string> to_json_bytes(const CrunchCorrelateResult& record);

}  // namespace velkor::refinery
