/*
 * Builds ServiceSettings from a buffer length and environment lookups: arena names come from the
 * protocol helper, and an optional test variable may shorten the SQL limit, with any refused value
 * failing the whole result.
 */
#include "environment.h"

#include <charconv>
#include <string_view>

#include "velkor_protocol/arena_environment.h"

namespace velkor::refinery {
namespace {

constexpr const char* kSqlTimeLimitVar = "VELKOR_TEST_SQL_TIME_LIMIT_MS";

}  // namespace

Result<ServiceSettings> settings_from_environment(std::uint64_t buffer_len,
                                                  const EnvLookup& lookup) {
  ServiceSettings settings;
  settings.buffer_len = buffer_len;
  auto names = arena::arena_names_from_environment(lookup);
  // A refused arena-name variable ends the call before the SQL variable is read, so only that
  // first error is reported.
  if (!names) return fail(std::move(names.error()));
  settings.arena_names = std::move(*names);
  // When unset, the limit stays at the ServiceSettings default.
  if (const char* limit = lookup(kSqlTimeLimitVar)) {
    const std::string_view text(limit);
    // Truncated to whole milliseconds, so the accepted range runs from 1 up to that count.
    const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kSqlTimeLimit);
    long long ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Digits only (from_chars also takes a leading '-'); a test may only shorten the limit.
    if (text.empty() || text.front() == '-' || error != std::errc{} ||
        end != text.data() + text.size() || ms < 1 || ms > max_ms.count()) {
      return fail(arena::refused_variable(
          kSqlTimeLimitVar, text,
          "a whole number of milliseconds from 1 to " + std::to_string(max_ms.count())));
    }
    settings.sql_time_limit = std::chrono::milliseconds(ms);
  }
  return settings;
}

}  // namespace velkor::refinery
