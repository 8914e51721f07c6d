// Fuzz harness for the DistilledAnalytics reader: any input gives a record or an error; a record
// that is read is written again and must read back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velkor_protocol/distilled_analytics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = velkor::distilled_analytics_from_json(text);
  if (!record) return 0;
  std::string out;
  (void)velkor::distilled_analytics_to_json(*record, out);
  auto again = velkor::distilled_analytics_from_json(out);
  if (!again || again->total_rows != record->total_rows || again->handle != record->handle ||
      again->anomalies != record->anomalies) {
    __builtin_trap();
  }
  return 0;
}
