// The Analyze job end to end through analyze_column: statistics on small data sets, anomaly
// selection and rendering, failures with their texts, and the descriptor's fate on every path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "analyze/entry_points.h"
#include "analyze/pool.h"
#include "analyze/stats.h"
#include "support/fd_count.h"

namespace velkor::refinery {
namespace {

// Writes `text` into an anonymous memory file. With `seal`, the file's size and contents are then
// fixed by the shrink, grow and write seals, and F_SEAL_SEAL stops further seals from being added.
// EXPECT rather than ASSERT lets the helper still return the descriptor when a step fails.
UniqueFd memfd_with(const std::string& text, bool seal = true) {
  UniqueFd fd(memfd_create("analyze-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (seal) {
    EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  }
  return fd;
}

class AnalyzeTest : public ::testing::Test {
 protected:
  // A single four-thread pool is built once for the whole suite and deleted in TearDownTestSuite,
  // so the tests share it.
  static void SetUpTestSuite() { pool_ = new AnalysisPool(*AnalysisPool::with_threads(4)); }
  static void TearDownTestSuite() { delete pool_; }

  Result<DistilledAnalytics> analyze(const std::string& csv, std::string_view column = "value",
                                     bool seal = true) {
    // The descriptor is moved into analyze_column, which takes ownership of it whether the call
    // succeeds or fails.
    return analyze_column(*pool_, memfd_with(csv, seal), column);
  }

  static AnalysisPool* pool_;
};
AnalysisPool* AnalyzeTest::pool_ = nullptr;

// Builds a one-column CSV whose header is "value", one row per element.
std::string column_csv(const std::vector<std::string>& values) {
  std::string csv = "value\n";
  for (const auto& v : values) csv += v + "\n";
  return csv;
}

// Both ends are inclusive: range(1, 3) gives "1", "2", "3".
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
  return v;
}

struct StatsCase {
  const char* name;
  std::string csv;
  std::uint64_t rows;
  double min, max, mean, std_dev, variance, p95, p99, skewness, kurtosis;
};

class Statistics : public AnalyzeTest, public ::testing::WithParamInterface<StatsCase> {};

// Skewness and kurtosis use an absolute tolerance of 1e-12 instead of ULP equality. Every case
// expects an empty anomaly list.
TEST_P(Statistics, FillsEveryNumber) {
  const StatsCase& c = GetParam();
  auto r = analyze(c.csv);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->total_rows, c.rows);
  EXPECT_DOUBLE_EQ(r->min, c.min);
  EXPECT_DOUBLE_EQ(r->max, c.max);
  EXPECT_DOUBLE_EQ(r->mean, c.mean);
  EXPECT_DOUBLE_EQ(r->std_dev, c.std_dev);
  EXPECT_DOUBLE_EQ(r->variance, c.variance);
  EXPECT_DOUBLE_EQ(r->p95, c.p95);
  EXPECT_DOUBLE_EQ(r->p99, c.p99);
  EXPECT_NEAR(r->skewness, c.skewness, 1e-12);
  EXPECT_NEAR(r->kurtosis, c.kurtosis, 1e-12);
  EXPECT_TRUE(r->anomalies.empty());
}

// A worked example for one_two_three: the mean is 2 and the deviations are -1, 0, 1, so the
// variance is (1+0+1)/2 = 1. p95 sits at position 0.95*2 = 1.9, giving 2+0.9 = 2.9. Kurtosis is
// (1+0+1)/3/1 - 3. For skewed_with_absent_rows (1, 1, 4): the variance is 6/2 = 3, skewness is
// 6/3/3^1.5 = 0.3849, and kurtosis is 18/3/9 - 3 = -7/3. total_rows still counts the absent rows.
INSTANTIATE_TEST_SUITE_P(
    Analyze, Statistics,
    ::testing::Values(
        StatsCase{"header_only", "value\n", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        StatsCase{"one_row", "value\n7\n", 1, 7, 7, 7, 0, 0, 7, 7, 0, 0},
        StatsCase{"constant", column_csv({"5", "5", "5", "5"}), 4, 5, 5, 5, 0, 0, 5, 5, 0, 0},
        StatsCase{"all_absent", "id,value\n1,\n2,\n3,\n", 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        StatsCase{"one_two_three", column_csv({"1", "2", "3"}), 3, 1, 3, 2, 1, 1, 2.9, 2.98, 0,
                  2.0 / 3.0 - 3.0},
        // An absent row changes none of the moments: its placeholder is not a value.
        StatsCase{"one_two_three_and_absent", "id,value\n1,1\n2,2\n3,3\n4,\n", 4, 1, 3, 2, 1, 1,
                  2.9, 2.98, 0, 2.0 / 3.0 - 3.0},
        StatsCase{"skewed_with_absent_rows", "id,value\n1,1\n2,\n3,1\n4,4\n5,\n", 5, 1, 4, 2,
                  std::sqrt(3.0), 3, 3.7, 3.94, 0.3849001794597506, -7.0 / 3.0},
        StatsCase{"one_to_hundred", column_csv(range(1, 100)), 100, 1, 100, 50.5,
                  std::sqrt(841.6666666666666), 841.6666666666666, 95.05, 99.01, 0,
                  -1.2360552475247524}),
    [](const auto& info) { return info.param.name; });

// Compared exactly, not with DOUBLE_EQ. p95 sits at position 0.95*99 = 94.05, between 95 and 96,
// giving 95.05. p99 sits at 98.01, giving 99.01.
TEST_F(AnalyzeTest, PercentilesOfOneToHundredAreExact) {
  auto r = analyze(column_csv(range(1, 100)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->p95, 95.05);
  EXPECT_EQ(r->p99, 99.01);
}

// id, name and value; `outliers` maps row positions to values, every other value is 0.
std::string outlier_csv(std::size_t rows, const std::vector<std::pair<std::size_t, std::string>>& outliers) {
  std::string csv = "id,name,value\n";
  for (std::size_t i = 0; i < rows; ++i) {
    std::string v = "0";
    // If a row position is listed twice, the last entry wins.
    for (const auto& [at, value] : outliers) {
      if (at == i) v = value;
    }
    csv += std::to_string(i) + ",n" + std::to_string(i) + "," + v + "\n";
  }
  return csv;
}

// The anomaly is rendered from every column: the id as an integer, the name quoted, and the value
// as a float with ".0".
TEST_F(AnalyzeTest, SingleOutlierIsTheOnlyAnomalyRenderedFromAllColumns) {
  auto r = analyze(outlier_csv(31, {{17, "100"}}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->anomalies, std::vector<std::string>{"17,\"n17\",100.0"});
}

// Seven outliers are given out of row order. The result is sorted by row position and cut to five,
// so rows 180000 and 190000 are dropped.
TEST_F(AnalyzeTest, OnlyTheFirstFiveAnomaliesInRowOrder) {
  std::vector<std::pair<std::size_t, std::string>> outliers;
  // Spread over many blocks of the parallel scan, two of them in one block.
  for (std::size_t at : {190000, 100, 70000, 30000, 150000, 30500, 180000}) {
    outliers.emplace_back(at, "100000");
  }
  auto r = analyze(outlier_csv(200000, outliers));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->anomalies,
            (std::vector<std::string>{"100,\"n100\",100000.0", "30000,\"n30000\",100000.0",
                                      "30500,\"n30500\",100000.0", "70000,\"n70000\",100000.0",
                                      "150000,\"n150000\",100000.0"}));
}

TEST_F(AnalyzeTest, AnomalyRowShowsIntegersTextsAndFloats) {
  std::string csv = "id,name,value\n";
  for (int i = 0; i < 40; ++i) csv += "1,x,1\n";
  // The final row has an empty id and name and a value of 2. Only the 1000.5 row is expected among
  // the anomalies.
  csv += "42,abc,1000.5\n,,2\n";
  auto r = analyze(csv);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->anomalies, std::vector<std::string>{"42,\"abc\",1000.5"});
}

TEST_F(AnalyzeTest, TenValuesNeverHoldAnAnomaly) {
  auto r = analyze(column_csv({"0", "0", "0", "0", "0", "0", "0", "0", "0", "1000000"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->anomalies.empty());
}

std::string late_text(const std::string& column) {
  std::string csv = "id,value,other\n";
  for (int i = 1; i <= 128; ++i) csv += std::to_string(i) + ",1.5,7\n";
  csv += column == "value" ? "129,x,7\n" : "129,2.5,x\n";
  return csv;
}

struct FailureCase {
  const char* name;
  std::string csv;
  std::string column;
  std::string display;  // expected start of the error's display text
};

class Failures : public AnalyzeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ReportsAndClosesTheDescriptor) {
  const FailureCase& c = GetParam();
  // The open-descriptor count taken before the call must be the same afterwards: the descriptor
  // created inside analyze() is closed on the failure path.
  const std::size_t before = velkor::testing::open_fd_count();
  auto r = analyze(c.csv, c.column);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ServiceError::Kind::Analysis);
  EXPECT_EQ(r.error().display().substr(0, c.display.size()), c.display) << r.error().display();
  EXPECT_EQ(velkor::testing::open_fd_count(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Analyze, Failures,
    ::testing::Values(
        FailureCase{"name_with_blank", "value\n1\n", " value",
                    "Analysis failed: Column ' value' not found: "},
        FailureCase{"name_case", "value\n1\n", "Value", "Analysis failed: Column 'Value' not found: "},
        FailureCase{"empty_input", "", "value", "Analysis failed: Column 'value' not found: "},
        FailureCase{"text_in_requested_column", "value\n1\nabc\n", "value",
                    "Analysis failed: Failed to read CSV data: line 3: could not parse \"abc\" as f64"},
        FailureCase{"row_129_of_requested_column", late_text("value"), "value",
                    "Analysis failed: Failed to read CSV data: line 130: "},
        FailureCase{"too_many_fields", "value\n1,2\n", "value",
                    "Analysis failed: Failed to read CSV data: line 2: "}),
    [](const auto& info) { return info.param.name; });

// A late value that does not fit another column's type widens that column instead of failing
// the read; the anomalous row shows the widened value.
TEST_F(AnalyzeTest, LateMisfitInAnotherColumnWidensIt) {
  // "other" falls back to text while "value" stays numeric. That is why 2.5 appears unquoted in
  // the anomaly and "x" appears quoted. The max is 2.5 because every earlier value is 1.5.
  auto r = analyze(late_text("other"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->total_rows, 129u);
  EXPECT_EQ(r->max, 2.5);
  EXPECT_EQ(r->anomalies, std::vector<std::string>{"129,2.5,\"x\""});
}

// The successful record holds the descriptor: `handle` is its number, and the open count is one
// higher only until `r` leaves the scope.
TEST_F(AnalyzeTest, RecordOwnsTheDescriptorUntilDropped) {
  const std::size_t before = velkor::testing::open_fd_count();
  {
    auto r = analyze(column_csv({"1", "2"}));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->descriptor.valid());
    EXPECT_EQ(r->handle, r->descriptor.get());
    EXPECT_EQ(velkor::testing::open_fd_count(), before + 1);
  }
  EXPECT_EQ(velkor::testing::open_fd_count(), before);
}

// The sealed file is read in place and the unsealed one is copied, yet both give the same mean and
// the same anomalies.
TEST_F(AnalyzeTest, UnsealedFileGivesTheSameResult) {
  auto sealed = analyze(outlier_csv(50, {{3, "77.25"}}), "value", true);
  auto unsealed = analyze(outlier_csv(50, {{3, "77.25"}}), "value", false);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(unsealed.has_value());
  EXPECT_EQ(sealed->mean, unsealed->mean);
  EXPECT_EQ(sealed->anomalies, unsealed->anomalies);
}

// `before` counts both ends of the pipe. Mapping the read end fails with ENODEV, and
// analyze_column still closes it, so the count drops by one. The write end stays open through
// `write_end`.
TEST_F(AnalyzeTest, PipeCannotBeMappedAndIsClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd write_end(fds[1]);
  const std::size_t before = velkor::testing::open_fd_count();
  auto r = analyze_column(*pool_, UniqueFd(fds[0]), "value");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Analysis failed: Mmap failed: No such device (os error 19)");
  EXPECT_EQ(velkor::testing::open_fd_count(), before - 1);
}

TEST(MapFd, SealedFilesAreMappedOthersCopied) {
  const std::string text = "a,b\n1,2\n";
  UniqueFd sealed = memfd_with(text, true);
  UniqueFd open = memfd_with(text, false);
  auto m1 = map_fd(sealed.get());
  auto m2 = map_fd(open.get());
  ASSERT_TRUE(m1.has_value());
  ASSERT_TRUE(m2.has_value());
  EXPECT_TRUE(m1->zero_copy());
  EXPECT_FALSE(m2->zero_copy());
  const auto as_text = [](const InputBytes& b) {
    return std::string(reinterpret_cast<const char*>(b.bytes().data()), b.bytes().size());
  };
  EXPECT_EQ(as_text(*m1), text);
  EXPECT_EQ(as_text(*m2), text);
  // The other holder may shrink its file now: our copy is unaffected (a mapping would fault).
  ASSERT_EQ(ftruncate(open.get(), 0), 0);
  EXPECT_EQ(as_text(*m2), text);
}

// Only a file that can neither shrink nor be written is read in place; from any other the bytes
// are copied, so that a holder writing on after the call cannot change what the job reads.
TEST(MapFd, ReadsInPlaceOnlyFilesSealedAgainstShrinkingAndWriting) {
  struct Case {
    const char* seals_name;
    int seals;
    bool zero_copy;
  };
  // Only shrink together with F_SEAL_WRITE is read in place. Shrink with F_SEAL_FUTURE_WRITE still
  // leads to a copy.
  const Case cases[] = {
      {"none", 0, false},
      {"shrink", F_SEAL_SHRINK, false},
      {"write", F_SEAL_WRITE, false},
      {"shrink and future writes", F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE, false},
      {"shrink and write", F_SEAL_SHRINK | F_SEAL_WRITE, true},
  };
  const std::string text = "a,b\n1,2\n";
  for (const Case& c : cases) {
    UniqueFd fd = memfd_with(text, false);
    ASSERT_EQ(fcntl(fd.get(), F_ADD_SEALS, c.seals), 0) << c.seals_name;
    auto input = map_fd(fd.get());
    ASSERT_TRUE(input.has_value()) << c.seals_name;
    EXPECT_EQ(input->zero_copy(), c.zero_copy) << c.seals_name;
    (void)!pwrite(fd.get(), "x", 1, 0);  // refused where the file is sealed against writing
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(input->bytes().data()), input->bytes().size()),
              text)
        << c.seals_name;
  }
}

TEST(MapFd, EmptyFileGivesNoBytes) {
  // An empty file yields zero bytes and no error on both the sealed and the unsealed path.
  for (const bool seal : {true, false}) {
    UniqueFd fd = memfd_with("", seal);
    auto m = map_fd(fd.get());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->bytes().size(), 0u);
  }
}

// Comparing with EXPECT_EQ, not a tolerance, shows that the summation order does not depend on the
// arena's thread count. Lognormal values with sigma 2 span many magnitudes, so any reordering
// would change the rounding.
TEST(MomentSums, SameSumsWhateverTheThreadCount) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(0.0, 2.0);
  std::vector<double> values(1 << 20);
  for (double& v : values) v = dist(rng);
  std::pair<double, double> one, many;
  oneapi::tbb::task_arena(1).execute([&] { one = moment_sums(values, 3.0); });
  oneapi::tbb::task_arena(8).execute([&] { many = moment_sums(values, 3.0); });
  EXPECT_EQ(one, many);
}

TEST(AnalysisPool, RunAndWaitReturnsTheJobsResultInTheCaller) {
  auto pool = AnalysisPool::with_threads(3);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->threads(), 3u);
  // The lambda runs inside the pool's arena, so the concurrency it reports is the pool's three
  // threads.
  const int concurrency = run_and_wait(*pool, [] { return oneapi::tbb::this_task_arena::max_concurrency(); });
  EXPECT_EQ(concurrency, 3);
  EXPECT_GE(available_parallelism(), 1u);
}

}  // namespace
}  // namespace velkor::refinery
