// Peak-memory telemetry: the process's resident-set high-water mark, appended as one line to
// "automation_telemetry.log" in the home directory after each correlation call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::refinery {

//! The peak resident set size of this process in bytes (VmHWM), or 0 when it cannot be read.
std::uint64_t peak_rss_bytes();

//! Appends "[DENSITY_AUDIT] Peak RSS: <bytes> bytes" to the telemetry file. Never fails: a file
//! that cannot be opened is skipped silently, and a symbolic link, or a file that is not a
//! regular file of this user, is skipped with a warning.
void append_telemetry(std::uint64_t bytes);

namespace telemetry_detail {

inline constexpr std::string_view kStatusPath = "/proc/self/status";
inline constexpr std::string_view kFallbackDir = "/tmp";

//! peak_rss_bytes reading `status_path` instead of this process's status file.
std::uint64_t peak_rss_bytes_from(const std::string& status_path);

//! The telemetry file for the given value of HOME (nullopt: unset); `fallback_dir` stands in
//! when HOME is unset or not valid UTF-8.
std::string telemetry_path(std::optional<std::string_view> home,
                           std::string_view fallback_dir = kFallbackDir);

//! append_telemetry with HOME and the fallback directory given by the caller.
void append_telemetry_for(std::optional<std::string_view> home, std::string_view fallback_dir,
                          std::uint64_t bytes);

//! Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace telemetry_detail
}  // namespace velkor::refinery
