// DistilledAnalytics JSON: the exact compact text, the float notation switch, string escaping,
// and the strict reader's accepted forms and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "velkor_protocol/distilled_analytics.h"
#include "velkor_protocol/json_writer.h"

namespace velkor {
namespace {

// The exact compact text that sample() must write: keys in field order, no white space, every
// float with a fraction (1.0 rather than 1) and an empty anomaly list as []. The error columns in
// the Reads cases are counted on this text, so changing it shifts them.
constexpr const char* kSample =
    R"({"total_rows":100,"min":1.0,"max":10.0,"mean":5.5,"std_dev":2.5,"variance":6.25,)"
    R"("p95":9.5,"p99":9.9,"skewness":0.0,"kurtosis":-1.2,"handle":17,"anomalies":[]})";

// Builds the values that kSample spells; anomalies and any other field not set here keep their
// defaults, and the empty anomaly list writes as [].
DistilledAnalytics sample() {
  DistilledAnalytics r;
  r.total_rows = 100;
  r.min = 1;
  r.max = 10;
  r.mean = 5.5;
  r.std_dev = 2.5;
  r.variance = 6.25;
  r.p95 = 9.5;
  r.p99 = 9.9;
  r.skewness = 0;
  r.kurtosis = -1.2;
  r.handle = 17;
  return r;
}

// A writer error is recorded as a non-fatal failure, and whatever text was appended is still
// returned, so a failing write also shows up as a text mismatch.
std::string to_json(const DistilledAnalytics& r) {
  std::string out;
  EXPECT_TRUE(distilled_analytics_to_json(r, out).has_value());
  return out;
}

TEST(DistilledAnalyticsJson, WritesTheCompactText) { EXPECT_EQ(to_json(sample()), kSample); }

// JSON has no form for NaN, so the writer puts null; the strict reader then refuses null where an
// f64 is expected. Only the first 32 characters of the error are compared, which leaves out the
// position that the other error texts carry after them.
TEST(DistilledAnalyticsJson, NonFiniteMeanIsNullAndCannotBeReadBack) {
  DistilledAnalytics r = sample();
  r.mean = std::numeric_limits<double>::quiet_NaN();
  const std::string text = to_json(r);
  EXPECT_NE(text.find(R"("mean":null,)"), std::string::npos);
  auto back = distilled_analytics_from_json(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().substr(0, 32), "invalid type: null, expected f64");
}

TEST(DistilledAnalyticsJson, AnomalyTextsAreEscaped) {
  DistilledAnalytics r = sample();
  r.anomalies = {"a\"b\tc\xC3\xA9/\\", std::string("\x01\x1f\b\f\n\r", 6)};
  const std::string text = to_json(r);
  EXPECT_NE(text.find(R"("anomalies":["a\"b\tc)" "\xC3\xA9" R"(/\\","\u0001\u001f\b\f\n\r"])"),
            std::string::npos)
      << text;
  auto back = distilled_analytics_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->anomalies, r.anomalies);
}

struct FloatCase {
  double value;
  const char* text;
};

class FloatText : public testing::TestWithParam<FloatCase> {};

// Worked boundaries from the cases below: plain decimal is used for magnitudes from 1e-5 up to but
// not including 1e16 (1e-5 gives 0.00001, -2.5e-5 gives -0.000025, 1e15 gives a 16-digit integer
// with .0), and exponent form otherwise (1e-6 gives 1e-6, 1e16 gives 1e+16). A positive exponent
// carries '+', and an exponent mantissa gets no added .0. Infinities write null. 0.1 + 0.2 needs
// 17 digits, because no shorter text reads back as the same double.
TEST_P(FloatText, ShortestRoundTripWithNotationSwitch) {
  std::string out;
  json::write_f64(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Json, FloatText,
    testing::Values(FloatCase{1.0, "1.0"}, FloatCase{10.0, "10.0"}, FloatCase{0.5, "0.5"},
                    FloatCase{0.00001, "0.00001"}, FloatCase{123.456, "123.456"},
                    FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e16, "1e+16"},
                    FloatCase{1.5e16, "1.5e+16"}, FloatCase{1.5e-7, "1.5e-7"},
                    FloatCase{0.000001, "1e-6"}, FloatCase{5e-324, "5e-324"},
                    FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{-2.5e-5, "-0.000025"}, FloatCase{-2.5e-6, "-2.5e-6"},
                    FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    FloatCase{0.1 + 0.2, "0.30000000000000004"},
                    FloatCase{std::numeric_limits<double>::infinity(), "null"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "null"}));

// An empty error means the text must be accepted; otherwise the whole error text must match
// exactly.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

class Reads : public testing::TestWithParam<ReadCase> {};

// Every accepted case encodes the values of sample(), so checking a few fields is enough;
// descriptor never appears in the JSON and must come back not valid.
TEST_P(Reads, AcceptsOrRejects) {
  const ReadCase& c = GetParam();
  auto r = distilled_analytics_from_json(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->total_rows, 100u);
    EXPECT_EQ(r->min, 1.0);
    EXPECT_EQ(r->kurtosis, -1.2);
    EXPECT_EQ(r->handle, 17);
    EXPECT_FALSE(r->descriptor.valid());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Replaces only the first occurrence, so white_space puts white space around just the first ':'
// and the first ','. from must occur in s, or std::string::replace throws std::out_of_range on
// npos.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Where a raw byte sequence that is not well-formed UTF-8 starts inside the one anomaly text.
const std::string kBadUtf8 = "invalid unicode code point at line 1 column 158";

// The same twelve values as a positional array in field order, which the reader accepts in place
// of an object.
const std::string kArray =
    R"([100,1.0,10.0,5.5,2.5,6.25,9.5,9.9,0.0,-1.2,17,[]])";

// The error column is that of the last character of the offending token. For example, the value of
// total_rows starts at column 15, so "-1" ends at 16 and "1.5" at 17. An integer is accepted for
// an f64 (min:1), but 1e2 counts as a float and is refused for a u64. Keys are case-sensitive:
// "Min" is treated like any unknown key and skipped, and min is then reported missing when the
// object ends. A thirteenth array element is reported as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Json, Reads,
    testing::Values(
        ReadCase{"exact", kSample, ""},
        ReadCase{"keys_reordered",
                 R"({"handle":17,"anomalies":[],"total_rows":100,"max":10.0,"min":1.0,"mean":5.5,)"
                 R"("std_dev":2.5,"variance":6.25,"p99":9.9,"p95":9.5,"kurtosis":-1.2,"skewness":0})",
                 ""},
        ReadCase{"extra_keys_any_type",
                 replaced(kSample, "{", R"({"x":{"y":[1,{"z":null}]},"w":"s",)"), ""},
        ReadCase{"white_space", replaced(replaced(kSample, ":", " :\n\t "), ",", "\r\n, "), ""},
        ReadCase{"integer_float", replaced(kSample, R"("min":1.0)", R"("min":1)"), ""},
        ReadCase{"array_form", kArray, ""},
        ReadCase{"missing_handle", replaced(kSample, R"("handle":17,)", ""),
                 "missing field `handle` at line 1 column 146"},
        ReadCase{"fractional_rows", replaced(kSample, "100", "1.5"),
                 "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
        ReadCase{"negative_rows", replaced(kSample, "100", "-1"),
                 "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        ReadCase{"rows_exponent", replaced(kSample, "100", "1e2"),
                 "invalid type: floating point `1e2`, expected u64 at line 1 column 17"},
        ReadCase{"handle_out_of_range", replaced(kSample, "17", "3000000000"),
                 "invalid value: integer `3000000000`, expected i32 at line 1 column 150"},
        ReadCase{"duplicate_min", replaced(kSample, R"("min":1.0,)", R"("min":1.0,"min":2.0,)"),
                 "duplicate field `min` at line 1 column 33"},
        ReadCase{"string_float", replaced(kSample, "5.5", "\"5.5\""),
                 "invalid type: string \"5.5\", expected f64 at line 1 column 51"},
        ReadCase{"anomaly_not_string", replaced(kSample, "[]", "[1]"),
                 "invalid type: integer `1`, expected a string at line 1 column 157"},
        ReadCase{"not_object", "42",
                 "invalid type: integer `42`, expected struct DistilledAnalytics at line 1 column 2"},
        ReadCase{"short_array", R"([100,1.0])",
                 "invalid length 2, expected struct DistilledAnalytics with 12 elements at line 1 column 9"},
        ReadCase{"long_array", replaced(kArray, "[]]", "[],1]"),
                 "trailing characters at line 1 column 50"},
        ReadCase{"trailing_characters", kSample + std::string(" x"),
                 "trailing characters at line 1 column 160"},
        ReadCase{"key_case_matters", replaced(kSample, R"("min")", R"("Min")"),
                 "missing field `min` at line 1 column 158"},
        ReadCase{"utf8_two_three_four_bytes",
                 replaced(kSample, "[]", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"), ""},
        ReadCase{"utf8_overlong", replaced(kSample, "[]", "[\"\xC0\x80\"]"), kBadUtf8},
        ReadCase{"utf8_surrogate", replaced(kSample, "[]", "[\"\xED\xA0\x80\"]"), kBadUtf8},
        ReadCase{"utf8_above_max", replaced(kSample, "[]", "[\"\xF4\x90\x80\x80\"]"), kBadUtf8},
        ReadCase{"utf8_cut_short", replaced(kSample, "[]", "[\"\xE2\x82\"]"), kBadUtf8},
        ReadCase{"utf8_lone_continuation", replaced(kSample, "[]", "[\"\x80\"]"), kBadUtf8},
        ReadCase{"empty", "", "EOF while parsing a value at line 1 column 1"},
        ReadCase{"second_line_position", "{\n\"total_rows\":x}",
                 "expected value at line 2 column 14"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkor
