// Cutting text at a UTF-8 character boundary: the cut never splits a character, and invalid
// bytes do not make it cut more than needed.
#include <gtest/gtest.h>

#include <glib.h>

#include "text/utf8_cut.h"

namespace velkor::text {
namespace {

struct PrefixCase {
  const char* name;
  std::string text;
  std::size_t max_bytes;
  std::string expected;
};

class Utf8Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8Prefix, EndsOnACharacterBoundary) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.expected);
}

const std::string kEAcute = "\xC3\xA9";          // 2 bytes
const std::string kEuro = "\xE2\x82\xAC";        // 3 bytes
const std::string kFace = "\xF0\x9F\x98\x80";    // 4 bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Prefix,
    ::testing::Values(
        PrefixCase{"short_text_unchanged", "abc", 5, "abc"},
        PrefixCase{"exact_length_unchanged", "ab" + kEAcute, 4, "ab" + kEAcute},
        PrefixCase{"ascii_cut", "abcdef", 4, "abcd"},
        PrefixCase{"cut_after_a_whole_character", "a" + kEAcute + "b", 3, "a" + kEAcute},
        PrefixCase{"cut_inside_two_bytes", "a" + kEAcute, 2, "a"},
        PrefixCase{"cut_inside_three_bytes_after_one", "a" + kEuro, 2, "a"},
        PrefixCase{"cut_inside_three_bytes_after_two", "a" + kEuro, 3, "a"},
        PrefixCase{"cut_inside_four_bytes", "ab" + kFace, 5, "ab"},
        PrefixCase{"cut_inside_the_first_character", kFace, 3, ""},
        PrefixCase{"zero_bytes", "abc", 0, ""},
        // Stray continuation bytes are characters of their own: cut exactly.
        PrefixCase{"stray_continuation_bytes", "\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
        PrefixCase{"lead_byte_without_its_continuation", "a\xC3z", 2, "a\xC3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shortened, MarksACutAndKeepsTheTextValidUtf8) {
  EXPECT_EQ(shortened("column", 6), "column");
  EXPECT_EQ(shortened("columns", 6), "column...");

  // The 64-byte cut of a value made of two-byte characters after one ASCII byte.
  std::string value = "1";
  for (int i = 0; i < 40; ++i) value += kEAcute;
  const std::string cut = shortened(value, 64);
  EXPECT_EQ(cut.size(), 63u + kCutMark.size());
  EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr)) << cut;
}

}  // namespace
}  // namespace velkor::text
