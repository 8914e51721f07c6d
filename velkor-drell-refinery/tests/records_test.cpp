// JSON texts of CorrelationResult and CrunchCorrelateResult.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analyze/records.h"

namespace velkor::refinery {
namespace {

TEST(Records, CorrelationText) {
  std::string out;
  // A whole number keeps its ".0".
  ASSERT_TRUE(correlation_to_json({1.0, -1.0}, out).has_value());
  EXPECT_EQ(out, R"({"pearson":1.0,"spearman":-1.0})");
  out.clear();
  // A NaN correlation is written as null.
  ASSERT_TRUE(correlation_to_json({std::numeric_limits<double>::quiet_NaN(), 0.25}, out).has_value());
  EXPECT_EQ(out, R"({"pearson":null,"spearman":0.25})");
}

// Keys follow the struct order. Doubles are written in their shortest exact form, such as 2.9,
// 1e-7, 1e+16 and -2.3333333333333335, and the quote inside an anomaly is escaped.
TEST(Records, CrunchCorrelateTextKeepsKeyOrderAndHasNoHandle) {
  CrunchCorrelateResult r;
  r.total_rows = 3;
  r.min = 1;
  r.max = 3;
  r.mean = 2;
  r.std_dev = 1;
  r.variance = 1;
  r.p95 = 2.9;
  r.p99 = 2.98;
  r.skewness = 0;
  r.kurtosis = 2.0 / 3.0 - 3.0;
  r.pearson = 1e-7;
  r.spearman = 1e16;
  r.anomalies = {"1,\"x\""};
  const std::string expected =
      R"({"total_rows":3,"min":1.0,"max":3.0,"mean":2.0,"std_dev":1.0,"variance":1.0,"p95":2.9,)"
      R"("p99":2.98,"skewness":0.0,"kurtosis":-2.3333333333333335,"pearson":1e-7,"spearman":1e+16,)"
      R"("anomalies":["1,\"x\""]})";
  std::string out;
  ASSERT_TRUE(crunch_correlate_to_json(r, out).has_value());
  EXPECT_EQ(out, expected);
  // to_json_bytes must produce the same text as crunch_correlate_to_json.
  auto bytes = to_json_bytes(r);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
}

}  // namespace
}  // namespace velkor::refinery
