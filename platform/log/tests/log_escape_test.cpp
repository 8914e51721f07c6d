// log::escaped: caller text can neither start a new log line nor reach the terminal as a
// control sequence, and ordinary text (non-ASCII included) stays as it is.
#include <gtest/gtest.h>

#include "log/log.h"

namespace velkor::log {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;
};

class Escaped : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaped, WritesControlsAsEscapes) {
  const auto& c = GetParam();
  EXPECT_EQ(escaped(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Escaped,
    ::testing::Values(
        EscapeCase{"plain", "temperature,humidity", "temperature,humidity"},
        EscapeCase{"non_ascii_kept", "Temp\xC3\xA9rature \xE2\x86\x92 \xF0\x9F\x98\x80",
                   "Temp\xC3\xA9rature \xE2\x86\x92 \xF0\x9F\x98\x80"},
        // A column name that would otherwise forge a whole line of its own.
        EscapeCase{"forged_line",
                   "x\n2026-01-01T00:00:00.000000Z  INFO velkor_drell_refinery::shm_publisher: "
                   "[ARENA] Published seq=7",
                   "x\\n2026-01-01T00:00:00.000000Z  INFO velkor_drell_refinery::shm_publisher: "
                   "[ARENA] Published seq=7"},
        EscapeCase{"carriage_return_tab_nul", std::string("a\rb\tc\0d", 7), "a\\rb\\tc\\0d"},
        EscapeCase{"terminal_escape", "\x1b[31mred", "\\u{1b}[31mred"},
        EscapeCase{"delete", "a\x7f", "a\\u{7f}"},
        EscapeCase{"c1_control_next_line", "a\xC2\x85z", "a\\u{85}z"},
        EscapeCase{"line_separator", "a\xE2\x80\xA8z", "a\\u{2028}z"},
        EscapeCase{"backslash_doubled", "C:\\n", "C:\\\\n"},
        EscapeCase{"invalid_bytes", "a\xff\xC3z", "a\\x{ff}\\x{c3}z"},
        EscapeCase{"overlong_newline", "a\xC0\x8Az", "a\\x{c0}\\x{8a}z"},
        EscapeCase{"truncated_at_end", "a\xE2\x82", "a\\x{e2}\\x{82}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::log
