// The Correlation and CrunchAndCorrelate jobs through their entry points: texts of every
// failure, the coefficients on CSV data, the telemetry line and descriptor hygiene.
#include "analyze/correlate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analyze/entry_points.h"
#include "support/memfd_text.h"
#include "support/fd_count.h"

namespace velkor::refinery {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velkor::testing::memfd_with;
using velkor::testing::open_fd_count;
using velkor::testing::unmappable_fd;

const AnalysisPool& pool() {
  static const AnalysisPool shared = *AnalysisPool::with_threads(4);
  return shared;
}

// HOME pointed at a fresh directory for the telemetry file; restored afterwards.
class TelemetryHome {
 public:
  TelemetryHome() {
    char dir[] = "/tmp/velkor-corr-home-XXXXXX";
    dir_ = mkdtemp(dir);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TelemetryHome() {
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    else
      unsetenv("HOME");
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/automation_telemetry.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
  std::optional<std::string> old_home_;
};

// Every test here appends telemetry lines; keep them out of the real home directory.
class TemporaryHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_.emplace(); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<TelemetryHome> home_;
};
[[maybe_unused]] const auto* const kTemporaryHome =
    ::testing::AddGlobalTestEnvironment(new TemporaryHomeEnvironment);

constexpr const char* kSmall =
    "a,b,c,name,flat,lonely\n"
    "1,3,1,x,5,\n"
    "2,5,8,y,5,7\n"
    "3,7,27,z,5,\n"
    "4,9,64,w,5,\n";

Result<CorrelationResult> correlate(std::string_view csv, std::string_view query) {
  return correlate_columns(pool(), memfd_with(csv), query);
}

TEST(CorrelationJob, CoefficientsOfNamedColumns) {
  struct Case {
    std::string csv;
    std::string query;
    double pearson;
    double spearman;
  };
  const std::vector<Case> cases = {
      {kSmall, " a , b ", 1.0, 1.0},
      {kSmall, "b,a", 1.0, 1.0},
      // Guard: a constant column, a column with a single present value, no rows at all.
      {kSmall, "a,flat", 0.0, 0.0},
      {kSmall, "lonely,a", 0.0, 0.0},
      {"a,b\n", "a,b", 0.0, 0.0},
      {"x,y\n1,2\n2,\n,6\n4,8\n", "x,y", 1.0, 1.0},
      // A text column casts to floats; a text that is no number becomes absent.
      {"x,y\n1,1\n2,two\n3,3\n4,4\n", "x,y", 1.0, 1.0},
      {kSmall, "a,name", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    auto result = correlate(c.csv, c.query);
    ASSERT_TRUE(result) << c.query << ": " << result.error().display();
    EXPECT_DOUBLE_EQ(result->pearson, c.pearson) << c.query;
    EXPECT_DOUBLE_EQ(result->spearman, c.spearman) << c.query;
  }
  auto cubic = correlate(kSmall, "a,c");
  ASSERT_TRUE(cubic);
  EXPECT_EQ(cubic->spearman, 1.0);
  EXPECT_LT(cubic->pearson, 1.0);
}

TEST(CorrelationJob, FailuresNameTheirCause) {
  struct Case {
    std::string query;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"a", "Correlation requires exactly 2 column names separated by comma"},
      {"a,b,c", "Correlation requires exactly 2 column names separated by comma"},
      {"", "Correlation requires exactly 2 column names separated by comma"},
      {"a,", "Column '' not found: "},
      {"zz,a", "Column 'zz' not found: "},
      {"A,b", "Column 'A' not found: "},
  };
  for (const Case& c : cases) {
    auto result = correlate(kSmall, c.query);
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error().kind(), ServiceError::Kind::Analysis);
    EXPECT_THAT(result.error().text(), StartsWith(c.text_start)) << c.query;
  }
}

TEST(CorrelationJob, TextAfterTheInferenceRowsBecomesAbsent) {
  std::string csv = "x,y\n";
  for (int i = 1; i <= 128; ++i) csv += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  csv += "x,500\n";  // row 129: would break the line if it were read as a number
  auto result = correlate(csv, "x,y");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_DOUBLE_EQ(result->pearson, 1.0);
  EXPECT_EQ(result->spearman, 1.0);
}

TEST(CorrelationJobs, NaNValuesGiveNoCoefficientInEitherJob) {
  // "NaN" reads as a float; both coefficients are then NaN, which the records write as null.
  const std::string csv = "x,y\nNaN,1\nNaN,2\nNaN,3\n";
  auto plain = correlate(csv, "x,y");
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_TRUE(std::isnan(plain->pearson));
  EXPECT_TRUE(std::isnan(plain->spearman));
  auto crunch = crunch_and_correlate(pool(), memfd_with(csv), "y", "x,y");
  ASSERT_TRUE(crunch) << crunch.error().display();
  EXPECT_TRUE(std::isnan(crunch->pearson));
  EXPECT_TRUE(std::isnan(crunch->spearman));
}

TEST(CrunchJob, StatisticsWithCoefficientsOrZeros) {
  struct Case {
    std::string corr_columns;
    double pearson;
    double spearman;
  };
  // Anything but two names is no error: the coefficients are just 0.0.
  const std::vector<Case> cases = {
      {" a , b ", 1.0, 1.0}, {"b", 0.0, 0.0},      {"", 0.0, 0.0},
      {"a,b,c", 0.0, 0.0},   {"a,flat", 0.0, 0.0}, {"lonely,a", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    auto result = crunch_and_correlate(pool(), memfd_with(kSmall), "b", c.corr_columns);
    ASSERT_TRUE(result) << c.corr_columns << ": " << result.error().display();
    EXPECT_EQ(result->total_rows, 4U);
    EXPECT_EQ(result->min, 3.0);
    EXPECT_EQ(result->max, 9.0);
    EXPECT_EQ(result->mean, 6.0);
    EXPECT_DOUBLE_EQ(result->pearson, c.pearson) << c.corr_columns;
    EXPECT_DOUBLE_EQ(result->spearman, c.spearman) << c.corr_columns;
  }
  auto cubic = crunch_and_correlate(pool(), memfd_with(kSmall), "b", "a,c");
  ASSERT_TRUE(cubic);
  EXPECT_EQ(cubic->spearman, 1.0);
  EXPECT_LT(cubic->pearson, 1.0);
}

TEST(CrunchJob, FailuresNameTheirCause) {
  std::string late_text = "v,w\n";
  for (int i = 0; i < 128; ++i) late_text += std::to_string(i) + "," + std::to_string(i) + "\n";
  std::string late_text_in_v = late_text + "x,5\n";
  struct Case {
    std::string csv;
    std::string column;
    std::string corr_columns;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {kSmall, "zz", "a,b", "Column 'zz' not found: "},
      {kSmall, " b", "a,b", "Column ' b' not found: "},
      {kSmall, "b", "q,a", "Column 'q' not found: "},
      {kSmall, "b", "a,q", "Column 'q' not found: "},
      {kSmall, "b", "a,", "Column '' not found: "},
      // The described column is read as floats: a text there fails the whole read.
      {kSmall, "name", "a,b", "Failed to read CSV data"},
      {late_text_in_v, "v", "v,w", "Failed to read CSV data"},
  };
  for (const Case& c : cases) {
    auto result = crunch_and_correlate(pool(), memfd_with(c.csv), c.column, c.corr_columns);
    ASSERT_FALSE(result) << c.column << " / " << c.corr_columns;
    EXPECT_EQ(result.error().kind(), ServiceError::Kind::Analysis);
    EXPECT_THAT(result.error().text(), StartsWith(c.text_start))
        << c.column << " / " << c.corr_columns;
  }
}

// The jobs read only the columns they name, but a fault anywhere in the data still fails the
// read, and before a name list that is wrong.
TEST(CorrelationJobs, FaultInAColumnNotReadFailsTheRead) {
  const std::string bad_text = "a,b,c\n1,2,x\n2,4,\xFF\n3,6,z\n";
  const std::string extra_field = "a,b,c\n1,2,x\n2,4,y,5\n";
  for (const std::string& csv : {bad_text, extra_field}) {
    for (const char* query : {"a,b", "a", "a,b,c"}) {
      auto result = correlate(csv, query);
      ASSERT_FALSE(result) << query;
      EXPECT_THAT(result.error().text(), StartsWith("Failed to read CSV data: line 3: ")) << query;
    }
    auto crunch = crunch_and_correlate(pool(), memfd_with(csv), "a", "a,b");
    ASSERT_FALSE(crunch);
    EXPECT_THAT(crunch.error().text(), StartsWith("Failed to read CSV data: line 3: "));
  }
}

TEST(CrunchJob, CoefficientsMatchTheCorrelationJobOnLargeData) {
  // Large enough for the parallel ranking; ties, absent values and negative numbers.
  std::string csv = "v,x,y\n";
  for (int i = 0; i < 40'000; ++i) {
    const int x = (i * 7919) % 1000 - 500;
    const int y = (x * x) % 313 + (i % 11);
    csv += std::to_string(i % 97) + ",";
    if (i % 13 != 0) csv += std::to_string(x) + ".5";
    csv += ",";
    if (i % 17 != 0) csv += std::to_string(y);
    csv += "\n";
  }
  auto crunch = crunch_and_correlate(pool(), memfd_with(csv), "v", "x,y");
  auto plain = correlate(csv, "x,y");
  ASSERT_TRUE(crunch) << crunch.error().display();
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(crunch->pearson, plain->pearson);
  EXPECT_EQ(crunch->spearman, plain->spearman);
  EXPECT_NE(crunch->spearman, 0.0);
  EXPECT_EQ(crunch->total_rows, 40'000U);
}

TEST(CorrelationEntryPoints, TelemetryLineAfterEveryMappedCallOnly) {
  const TelemetryHome home;
  const std::string line_start = "[DENSITY_AUDIT] Peak RSS: ";

  EXPECT_TRUE(correlate(kSmall, "a,b"));
  EXPECT_FALSE(correlate(kSmall, "a,nope"));  // the job fails: still a line
  EXPECT_FALSE(crunch_and_correlate(pool(), memfd_with(kSmall), "nope", "a,b"));
  auto unmapped = correlate_columns(pool(), unmappable_fd(), "a,b");
  ASSERT_FALSE(unmapped);
  EXPECT_THAT(unmapped.error().text(), StartsWith("Mmap failed: "));
  EXPECT_FALSE(crunch_and_correlate(pool(), unmappable_fd(), "b", "a,b"));

  const std::vector<std::string> lines = home.lines();
  ASSERT_EQ(lines.size(), 3U);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, StartsWith(line_start));
    EXPECT_THAT(line, ::testing::EndsWith(" bytes"));
  }
}

TEST(CorrelationEntryPoints, DescriptorClosedOnEveryPath) {
  // Warm up lazily created descriptors (pool threads, logging) before counting.
  (void)correlate(kSmall, "a,b");
  const std::size_t before = open_fd_count();
  (void)correlate(kSmall, "a,b");
  (void)correlate(kSmall, "a");
  (void)correlate("", "a,b");
  (void)correlate_columns(pool(), unmappable_fd(), "a,b");
  (void)crunch_and_correlate(pool(), memfd_with(kSmall), "b", "a,c");
  (void)crunch_and_correlate(pool(), memfd_with(kSmall), "name", "a,c");
  (void)crunch_and_correlate(pool(), unmappable_fd(), "b", "a,c");
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace velkor::refinery
