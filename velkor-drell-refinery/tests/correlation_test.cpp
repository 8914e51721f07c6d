// Correlation routines: name splitting, pairing, ranking with ties, both coefficients, the
// variance guard, and agreement with scipy on generated data.
#include "analyze/correlation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::refinery {
namespace {

// A present cell holding NaN, as opposed to a row marked absent through the validity bits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column written with std::nullopt for absent rows; it owns its storage.
struct TestColumn {
  // One value per row; absent rows hold 0.0 so that indices stay aligned with the validity bits.
  std::vector<double> values;
  // Row i is present when bit i % 64 of word i / 64 is set.
  std::vector<std::uint64_t> validity;

  TestColumn() = default;
  TestColumn(std::initializer_list<std::optional<double>> cells) {
    // Rounds up to whole 64-bit words: 5 cells take one word, 65 take two, and an empty list takes
    // none.
    validity.assign((cells.size() + 63) / 64, 0);
    for (const auto& cell : cells) {
      // Taken before the push, so it is the row index of the cell being added.
      const std::size_t i = values.size();
      values.push_back(cell.value_or(0.0));
      if (cell) validity[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  [[nodiscard]] FloatColumnView view() const { return {values, validity}; }
};

// Every comma separates, so n commas give n + 1 names with empty ones kept, and an empty text
// gives one empty name rather than none.
TEST(SplitColumnNames, SplitsAtEveryCommaAndTrimsUnicodeSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {" a , b ", {"a", "b"}},
      {"a,", {"a", ""}},
      {"a,b,c", {"a", "b", "c"}},
      {"single", {"single"}},
      {"", {""}},
      {",", {"", ""}},
      {"\ta b\n,\xC2\xA0"
       "c\xE3\x80\x80",
       {"a b", "c"}},  // tab, no-break space, ideographic space
      {"\xC3\xA9t\xC3\xA9 ,x", {"\xC3\xA9t\xC3\xA9", "x"}},  // non-space multibyte letters kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_column_names(c.text), c.names) << "text: " << c.text;
  }
}

// Rows 0 and 3 are the only rows present on both sides; row 4, absent on both, is dropped as well.
TEST(PresentPairs, KeepsOnlyRowsWhereBothSidesArePresent) {
  const TestColumn x{1.0, 2.0, std::nullopt, 4.0, std::nullopt};
  const TestColumn y{2.0, std::nullopt, 6.0, 8.0, std::nullopt};
  const PairList pairs = present_pairs(x.view(), y.view());
  EXPECT_EQ(pairs.x, (std::vector<double>{1.0, 4.0}));
  EXPECT_EQ(pairs.y, (std::vector<double>{2.0, 8.0}));
}

// 130 rows span three validity words, the last only partly used; x passes an empty validity
// vector, which is expected to mean every row is present.
TEST(PresentPairs, EmptyValidityMeansAllPresentAcrossWordBoundaries) {
  std::vector<double> xs(130);
  std::vector<double> ys(130);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = ys[i] = static_cast<double>(i);
  // Every bit is set, including bits past row 129 in the last word, which the pairing must not
  // count as rows.
  std::vector<std::uint64_t> validity(3, ~std::uint64_t{0});
  // Row 127 is bit 63 of word 1, the last bit before a word boundary.
  validity[1] &= ~(std::uint64_t{1} << 63);  // row 127 absent in y
  const PairList pairs = present_pairs({xs, {}}, {ys, validity});
  // 130 rows less the one lost pair; once row 127 is dropped, index 127 holds row 128's value.
  ASSERT_EQ(pairs.size(), 129U);
  EXPECT_EQ(pairs.x[127], 128.0);
}

// Ranks are 1-based, and a tied run shares the mean of its positions: positions 2 and 3 of {1, 2,
// 2, 3} both get 2.5.
TEST(AverageRanks, TiesShareTheAverageOfTheirPositions) {
  struct Case {
    const char* what;
    std::vector<double> values;
    std::vector<double> ranks;
  };
  // One unit in the last place above 1.0, the smallest difference from 1.0 that a double can hold.
  const double next_after_one = std::nextafter(1.0, 2.0);
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one tie in the middle", {1.0, 2.0, 2.0, 3.0}, {1.0, 2.5, 2.5, 4.0}},
      {"unsorted input keeps ranks at input positions", {3.0, 1.0, 2.0, 2.0}, {4.0, 1.0, 2.5, 2.5}},
      // The third value is within tolerance of the second but not of the run's first.
      {"run measured from its first value", {0.0, 1.5e-16, 3.0e-16}, {1.5, 1.5, 3.0}},
      {"difference equal to the tolerance is no tie", {next_after_one, 1.0}, {2.0, 1.0}},
      {"negative zero ties with zero", {0.0, -0.0, -1.0}, {2.5, 2.5, 1.0}},
      {"all equal", {7.0, 7.0, 7.0}, {2.0, 2.0, 2.0}},
      {"infinities order at the ends", {INFINITY, -INFINITY, 0.0}, {3.0, 1.0, 2.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(average_ranks(c.values), c.ranks) << c.what;
  }
}

// Each NaN takes its own rank in input order, 3 then 4, instead of sharing 3.5.
TEST(AverageRanks, NaNsRankAfterEveryNumberEachOnItsOwn) {
  const std::vector<double> ranks = average_ranks(std::vector<double>{kNaN, 2.0, kNaN, 1.0});
  EXPECT_EQ(ranks, (std::vector<double>{3.0, 2.0, 4.0, 1.0}));
}

// The ranking written plainly: a stable sort by value (NaN last), then runs measured from
// their first value. Large inputs take a different, parallel path that must agree with it.
std::vector<double> plain_average_ranks(const std::vector<double>& values) {
  // After the sort, order[r] is the input position of the r-th smallest value.
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal values and all NaNs keep their input order; NaN sorts above every number, and
  // NaNs are equivalent to one another, so the comparator stays a strict weak ordering.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (std::isnan(values[a])) return false;
    return std::isnan(values[b]) || values[a] < values[b];
  });
  std::vector<double> ranks(values.size());
  // j starts a run; k moves past each value within tolerance of the run's first value, not of its
  // neighbour, and a NaN difference never passes, so each NaN ends up in a run of its own.
  for (std::size_t j = 0; j < order.size();) {
    std::size_t k = j + 1;
    while (k < order.size() && std::fabs(values[order[k]] - values[order[j]]) < kRankTieTolerance)
      ++k;
    // The 0-based positions j..k-1 hold 1-based ranks j+1..k, whose mean is (j + k + 1) / 2: j =
    // 0, k = 3 gives 2.
    for (std::size_t m = j; m < k; ++m) ranks[order[m]] = static_cast<double>(j + k + 1) / 2.0;
    j = k;
  }
  return ranks;
}

TEST(AverageRanks, LargeInputsAgreeWithThePlainRanking) {
  // A fixed seed keeps the drawn data the same on every run.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> small(-50, 50);
  std::normal_distribution<double> wide(0.0, 1e6);
  // Ties, both zeros, near-zero chains where the tolerance matters, NaN and infinities.
  const auto draw = [&]() -> double {
    // Cases 0 to 4 are each drawn one time in ten and the default five times in ten, giving halves
    // from -25 to 25 with many ties.
    switch (pick(rng)) {
      case 0:
        return -0.0;
      case 1:
        // Steps of 1.5e-16 build chains in which neighbours tie but the two ends of a run may not.
        return small(rng) * 1.5e-16;
      case 2:
        return kNaN;
      case 3:
        // Only 5 of the 101 values exceed 45, so most of the infinities drawn are negative.
        return small(rng) > 45 ? INFINITY : -INFINITY;
      case 4:
        return wide(rng);
      default:
        return small(rng) * 0.5;
    }
  };
  for (const std::size_t size : {std::size_t{20'000}, std::size_t{200'000}}) {
    std::vector<double> values(size);
    for (double& v : values) v = draw();
    // Exact equality: both paths must produce identical doubles, not merely close ones.
    EXPECT_EQ(average_ranks(values), plain_average_ranks(values)) << "size " << size;
  }
  // One long tie run across every piece of the parallel walk.
  std::vector<double> constant(100'000, 3.0);
  // The lone 1.0 ranks 1, and the other 99,999 values share (1 + 100,000 + 1) / 2 = 50,001.
  constant[500] = 1.0;
  EXPECT_EQ(average_ranks(constant), plain_average_ranks(constant));
}

// Pearson is compared within a few ulps, Spearman exactly; fewer than two pairs, or a constant
// side, gives 0.0 for both.
TEST(Coefficients, KnownValues) {
  struct Case {
    const char* what;
    TestColumn x;
    TestColumn y;
    double pearson;
    double spearman;
  };
  const std::vector<Case> cases = {
      {"linear", {1.0, 2.0, 3.0, 4.0}, {3.0, 5.0, 7.0, 9.0}, 1.0, 1.0},
      {"inverse", {1.0, 2.0, 3.0, 4.0}, {-1.0, -2.0, -3.0, -4.0}, -1.0, -1.0},
      {"absent values leave two pairs",
       {1.0, 2.0, std::nullopt, 4.0},
       {2.0, std::nullopt, 6.0, 8.0},
       1.0,
       1.0},
      {"two pairs after absent y", {1.0, 2.0, 3.0}, {5.0, 6.0, std::nullopt}, 1.0, 1.0},
      {"one pair", {1.0, 2.0}, {3.0, std::nullopt}, 0.0, 0.0},
      {"no pairs", {}, {}, 0.0, 0.0},
      {"constant y among the pairs", {1.0, 2.0, 3.0}, {4.0, 4.0, 4.0}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(pearson_correlation(c.x.view(), c.y.view()), c.pearson) << c.what;
    EXPECT_EQ(spearman_correlation(c.x.view(), c.y.view()), c.spearman) << c.what;
  }
}

// y = x³ keeps the order of x, so the ranks match exactly, while the curve keeps Pearson below 1.
TEST(Coefficients, MonotoneButCurvedIsExactRankCorrelation) {
  const TestColumn x{1.0, 2.0, 3.0, 4.0};
  const TestColumn y{1.0, 8.0, 27.0, 64.0};
  EXPECT_EQ(spearman_correlation(x.view(), y.view()), 1.0);
  EXPECT_LT(pearson_correlation(x.view(), y.view()), 1.0);
}

TEST(Coefficients, NaNAmongThePairsGivesNaNForBoth) {
  struct Case {
    const char* what;
    TestColumn x;
    TestColumn y;
  };
  // Ranking alone would give each NaN a rank of its own after the numbers, which made an
  // all-NaN column look perfectly correlated with an ascending one.
  const std::vector<Case> nan_cases = {
      {"all NaN against ascending", {kNaN, kNaN, kNaN}, {1.0, 2.0, 3.0}},
      {"one NaN in x", {1.0, kNaN, 3.0}, {1.0, 2.0, 3.0}},
      {"NaN in y at the end", {1.0, 2.0, 3.0, 4.0}, {3.0, 5.0, 7.0, kNaN}},
  };
  for (const Case& c : nan_cases) {
    EXPECT_TRUE(std::isnan(pearson_correlation(c.x.view(), c.y.view()))) << c.what;
    EXPECT_TRUE(std::isnan(spearman_correlation(c.x.view(), c.y.view()))) << c.what;
  }
  // A NaN in a row whose partner is absent is no pair and changes nothing.
  const TestColumn x{1.0, kNaN, 3.0, 4.0};
  const TestColumn y{2.0, std::nullopt, 6.0, 8.0};
  // Rows 0, 2 and 3 pair up as y = 2x once the NaN row drops out.
  EXPECT_DOUBLE_EQ(pearson_correlation(x.view(), y.view()), 1.0);
  EXPECT_EQ(spearman_correlation(x.view(), y.view()), 1.0);
}

TEST(CorrelationGuard, TripsOnMissingOrZeroVarianceOfEitherColumn) {
  struct Case {
    const char* what;
    TestColumn x;
    TestColumn y;
    bool trips;
  };
  const std::vector<Case> cases = {
      {"single present value in y", {1.0, 2.0, 3.0}, {5.0, std::nullopt, std::nullopt}, true},
      {"two present values in y", {1.0, 2.0, 3.0}, {5.0, 6.0, std::nullopt}, false},
      {"constant x", {5.0, 5.0, 5.0}, {1.0, 2.0, 3.0}, true},
      // Ten copies of 0.1 sum to slightly less than 1.0; the column is still constant.
      {"constant x whose mean does not round back",
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0},
       true},
      {"empty columns", {}, {}, true},
      // The variance covers all present values, not only the paired rows.
      {"spread only outside the pairs", {1.0, 1.0, 9.0}, {2.0, 3.0, std::nullopt}, false},
      {"NaN variance passes", {1.0, kNaN, 1.0}, {1.0, 2.0, 3.0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(correlation_guard_trips(c.x.view(), c.y.view()), c.trips) << c.what;
  }
}

// The present values 1, 2, 3 have mean 2 and squared deviations summing to 2, and 2 / (3 − 1) = 1;
// a single present value yields no variance at all.
TEST(SampleVariance, DividesByCountMinusOneOverPresentValues) {
  EXPECT_EQ(sample_variance(TestColumn{1.0, std::nullopt, 2.0, 3.0}.view()), 1.0);
  EXPECT_EQ(sample_variance(TestColumn{4.0, std::nullopt}.view()), std::nullopt);
}

// scipy.stats on the same generated data, through Debian's interpreter.
class AgainstScipy : public ::testing::Test {
 protected:
  // One fixed interpreter path, checked for in SetUp and used to run the script.
  static constexpr const char* kPython = "/usr/bin/python3";

  void SetUp() override {
    // The test is skipped, not failed, when the interpreter is missing or cannot import
    // scipy.stats; the probe's output is discarded.
    if (access(kPython, X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import scipy.stats' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "scipy for /usr/bin/python3 is not installed";
    }
  }
};

TEST_F(AgainstScipy, BothCoefficientsAgreeOnDataWithTiesAndAbsentValues) {
  // mkdtemp fills in the trailing XXXXXX in place, so the array must be writable, and dir is
  // copied only after the call.
  char dir_template[] = "/tmp/velkor-corr-scipy-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string data_path = dir + "/data.txt";
  const std::string script_path = dir + "/check.py";

  std::mt19937_64 rng(20261217);
  std::uniform_int_distribution<int> coarse(0, 40);  // few distinct values: many ties
  std::normal_distribution<double> noise(0.0, 3.0);
  // Each side of each row is absent with probability 0.1, drawn independently.
  std::bernoulli_distribution absent(0.1);

  struct Sample {
    TestColumn x{};
    TestColumn y{};
  };
  std::vector<Sample> samples(6);
  std::ostringstream data;
  // Seventeen significant digits let Python read back each double as the same value.
  data.precision(17);
  for (std::size_t s = 0; s < samples.size(); ++s) {
    // The last sample is large enough for the parallel ranking.
    const std::size_t n = s + 1 == samples.size() ? 30'000 : 50 + s * 400;
    Sample& sample = samples[s];
    sample.x.validity.assign((n + 63) / 64, 0);
    sample.y.validity.assign((n + 63) / 64, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // Even samples have integer x from 0 to 40, and odd ones add noise.
      const double xv = s % 2 == 0 ? coarse(rng) : coarse(rng) + noise(rng);
      // Samples 0 and 3 round y, which adds ties on that side; the others give y a negative slope,
      // so their coefficients come out negative.
      const double yv = s % 3 == 0 ? std::round(0.5 * xv + noise(rng)) : -xv * 0.25 + noise(rng);
      sample.x.values.push_back(xv);
      sample.y.values.push_back(yv);
      // Sample 2 has no absent values, so whole 64-row words of pairs occur there.
      const bool gaps = s != 2;
      // Two separate draws keep the gaps in x and y independent; with gaps false, both bits are
      // always set.
      if (!(gaps && absent(rng))) sample.x.validity[i / 64] |= std::uint64_t{1} << (i % 64);
      if (!(gaps && absent(rng))) sample.y.validity[i / 64] |= std::uint64_t{1} << (i % 64);
      // Absent values travel as nan; the script drops those rows as we drop absent pairs.
      if (sample.x.view().present(i))
        data << xv;
      else
        data << "nan";
      data << ' ';
      if (sample.y.view().present(i))
        data << yv;
      else
        data << "nan";
      data << '\n';
    }
    // The end line closes a block, so the script builds one array per sample, in order.
    data << "end\n";
  }
  // The temporary stream is flushed and closed at the end of the statement, before the script
  // runs.
  std::ofstream(data_path) << data.str();
  // The script prints one line per block, Pearson then Spearman, using repr so that each float
  // reads back exactly.
  std::ofstream(script_path) << R"(import sys
import numpy as np
from scipy import stats
blocks, rows = [], []
for line in open(sys.argv[1]):
    if line.strip() == "end":
        blocks.append(np.array(rows, dtype=float)); rows = []
    else:
        rows.append([float(v) for v in line.split()])
for b in blocks:
    keep = ~np.isnan(b[:, 0]) & ~np.isnan(b[:, 1])
    x, y = b[keep, 0], b[keep, 1]
    print(repr(float(stats.pearsonr(x, y)[0])), repr(float(stats.spearmanr(x, y)[0])))
)";
  const std::string command = std::string(kPython) + " " + script_path + " " + data_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose returns the child's wait status, which is zero only when the script exited
  // successfully.
  const int status = pclose(pipe);
  // Cleanup runs before the status assertion, so a failing script still leaves no temporary files
  // behind.
  std::remove(data_path.c_str());
  std::remove(script_path.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(status, 0) << output;

  std::istringstream lines(output);
  for (const Sample& sample : samples) {
    double pearson = 0.0;
    double spearman = 0.0;
    // Fails if the script printed fewer pairs than there are samples, or a value that does not
    // parse.
    ASSERT_TRUE(lines >> pearson >> spearman) << output;
    // An absolute tolerance of 1e-12 holds for every sample, including the large one that is
    // ranked on the parallel path.
    EXPECT_NEAR(pearson_correlation(sample.x.view(), sample.y.view()), pearson, 1e-12);
    EXPECT_NEAR(spearman_correlation(sample.x.view(), sample.y.view()), spearman, 1e-12);
  }
}

}  // namespace
}  // namespace velkor::refinery
