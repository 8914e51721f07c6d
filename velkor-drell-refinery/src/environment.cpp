#include "environment.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "text/utf8_cut.h"

namespace velkor::refinery {
namespace {

constexpr const char* kArenaServiceVar = "VELKOR_TEST_ARENA_SERVICE";
constexpr const char* kArenaObjectVar = "VELKOR_TEST_ARENA_OBJECT";
constexpr const char* kSqlTimeLimitVar = "VELKOR_TEST_SQL_TIME_LIMIT_MS";
// The names end up in shared-memory object names, which allow at most 255 bytes.
constexpr std::size_t kMaxNameLength = 200;

ServiceError refused(const char* variable, std::string_view value, std::string_view rule) {
  return ServiceError::systemic_seizure(std::string(variable) + " must be " + std::string(rule) +
                                        ", not \"" + text::shortened(value, 64) + "\"");
}

bool printable_ascii(char c) { return c > ' ' && c < 0x7F; }

bool valid_service_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

bool valid_object_name(std::string_view name) {
  return name.size() >= 2 && name.size() <= kMaxNameLength && name.front() == '/' &&
         std::ranges::all_of(name, printable_ascii);
}

}  // namespace

Result<ServiceSettings> settings_from_environment(std::uint64_t buffer_len,
                                                  const EnvLookup& lookup) {
  ServiceSettings settings;
  settings.buffer_len = buffer_len;
  if (const char* service = lookup(kArenaServiceVar)) {
    if (!valid_service_name(service)) {
      return fail(refused(kArenaServiceVar, service,
                          "1 to 200 letters, digits, '_', '-' or '.'"));
    }
    settings.arena_names.service = service;
  }
  if (const char* object = lookup(kArenaObjectVar)) {
    if (!valid_object_name(object)) {
      return fail(refused(kArenaObjectVar, object,
                          "'/' followed by 1 to 199 printable ASCII characters"));
    }
    settings.arena_names.arena = object;
  }
  if (const char* limit = lookup(kSqlTimeLimitVar)) {
    const std::string_view text(limit);
    const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kSqlTimeLimit);
    long long ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Digits only (from_chars also takes a leading '-'); a test may only shorten the limit.
    if (text.empty() || text.front() == '-' || error != std::errc{} ||
        end != text.data() + text.size() || ms < 1 || ms > max_ms.count()) {
      return fail(refused(kSqlTimeLimitVar, text,
                          "a whole number of milliseconds from 1 to " +
                              std::to_string(max_ms.count())));
    }
    settings.sql_time_limit = std::chrono::milliseconds(ms);
  }
  return settings;
}

}  // namespace velkor::refinery
