// Temporary placeholders until the implementations land.
#include "velkor_protocol/distilled_analytics.h"
#include "velkor_protocol/json_writer.h"
namespace velkor::json {
// Each of these writers ignores its arguments and appends nothing, so the caller's buffer is left
// exactly as it was passed in.
void write_string(std::string&, std::string_view) {}
void write_f64(std::string&, double) {}
void write_u64(std::string&, std::uint64_t) {}
void write_i64(std::string&, std::int64_t) {}
void write_string_array(std::string&, std::span<const std::string>) {}
void write_key(std::string&, std::string_view, bool) {}
}
namespace velkor {
// Reports success and leaves out untouched. The reader beside it fails on every input with the
// fixed message "not implemented".
std::expected<void, std::string> distilled_analytics_to_json(const DistilledAnalytics&, std::string&) { return {}; }
std::expected<DistilledAnalytics, std::string> distilled_analytics_from_json(std::string_view) { return std::unexpected(std::string("not implemented")); }
}
