// Compact JSON writers of the refinery's result records.
#include "analyze/records.h"

#include "velkor_protocol/json_writer.h"

namespace velkor::refinery {

std::expected<void, std::string> crunch_correlate_to_json(const CrunchCorrelateResult& r,
                                                          std::string& out) {
  out.push_back('{');
  json::write_key(out, "total_rows", true);
  json::write_u64(out, r.total_rows);
  // The table fixes the output order: `total_rows` first, then these eleven floats in this order,
  // then `anomalies` last.
  const std::pair<std::string_view, double> floats[] = {
      {"min", r.min},           {"max", r.max},       {"mean", r.mean},
      {"std_dev", r.std_dev},   {"variance", r.variance}, {"p95", r.p95},
      {"p99", r.p99},           {"skewness", r.skewness}, {"kurtosis", r.kurtosis},
      {"pearson", r.pearson},   {"spearman", r.spearman}};
  for (const auto& [key, value] : floats) {
    json::write_key(out, key);
    json::write_f64(out, value);
  }
  json::write_key(out, "anomalies");
  json::write_string_array(out, r.anomalies);
  out.push_back('}');
  // Every path ends here with success; nothing in this writer produces an error value.
  return {};
}

std::expected<void, std::string> correlation_to_json(const CorrelationResult& r, std::string& out) {
  out.push_back('{');
  json::write_key(out, "pearson", true);
  json::write_f64(out, r.pearson);
  json::write_key(out, "spearman");
  json::write_f64(out, r.spearman);
  out.push_back('}');
  return {};
}

std::expected<std::string, std::string> to_json_bytes(const CrunchCorrelateResult& record) {
  std::string out;
  // 128 bytes is only the starting capacity; the string grows past it as the anomaly texts are
  // appended.
  out.reserve(128);
  // An error from the writer would be passed on unchanged, but it always succeeds.
  if (auto r = crunch_correlate_to_json(record, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace velkor::refinery
