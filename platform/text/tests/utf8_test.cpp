// The UTF-8 walk: which texts are well-formed, and how much of an ill-formed one a lossy decoder
// replaces at a time.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace velkor::text {
namespace {

// The cases around eight bytes exercise the word skip and the byte walk after it. "abcdefg\xFF" is
// exactly one word, and the high bit of its last byte sends it to next_utf8.
TEST(Utf8, WellFormedTextIsTold) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  // The overlong, surrogate and above-range cases each meet one of the narrowed second-byte bounds
  // in next_utf8.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than one word", "temperature,humidity\n", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"character right after a word of ascii", "abcdefgh\xC3\xA9", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"overlong four bytes", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"stray continuation byte", "\x80", false},
      {"bad byte at the end of the first word", "abcdefg\xFF", false},
      {"bad byte after a word of ascii", "abcdefgh\xFF", false},
      {"sequence cut short by the end", "abcdefgh\xE2\x82", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
  }
}

// The length counts only the bytes consumed before the walk stopped. The surrogate lead refuses
// its second byte, so the step is 1 and the bytes after it become steps of their own.
TEST(Utf8, StepCoversTheLongestIllFormedPrefix) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t length;
    bool valid;
  };
  // The literals are split so that a following ASCII letter is not read as part of the preceding
  // hex escape.
  const Case cases[] = {
      {"ascii", "ab", 1, true},
      {"whole character", "\xE2\x82\xAC" "a", 3, true},
      {"byte that starts nothing", "\xFF" "a", 1, false},
      {"lead then a bad second byte", "\xE2(a", 1, false},
      {"two bytes of three, then ascii", "\xE2\x82" "a", 2, false},
      {"three bytes of four at the end", "\xF0\x9F\x98", 3, false},
      {"surrogate stops at its lead", "\xED\xA0\x80", 1, false},
  };
  // No text here is empty, as next_utf8 requires.
  for (const Case& c : cases) {
    const Utf8Step step = next_utf8(c.text);
    EXPECT_EQ(step.length, c.length) << c.what;
    EXPECT_EQ(step.valid, c.valid) << c.what;
  }
}

TEST(Utf8, IllFormedPartsBecomeReplacementCharacters) {
  // Valid input comes back unchanged through the fast path.
  EXPECT_EQ(to_valid_utf8("temperature \xC3\xA9"), "temperature \xC3\xA9");
  // A lone bad byte, two bytes of three, and three bytes of four each yield one replacement.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE2\x82" "c\xF0\x9F\x98"),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velkor::text
