// The plot's bounds, tick positions and tick labels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pipeline/line_plot.h"

namespace pimra {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Flat sides widen by 5% of their value, or by 0.5 when the value is 0, so y = 5 gives 4.75..5.25.
// A single point (4, 2) widens both axes, to 3.8..4.2 and 1.9..2.1. With nothing finite the bounds
// fall back to 0..1.
TEST(PlotBoundsFit, CoverTheFinitePointsAndWidenFlatSides) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    PlotBounds expected;
  };
  const std::vector<Case> cases = {
      {"plain", {{0, 3}, {1, -2}, {7, 10}}, {0, 7, -2, 10}},
      {"x runs over line numbers with gaps", {{2, 1}, {900, 4}}, {2, 900, 1, 4}},
      {"flat at 5", {{0, 5}, {1, 5}}, {0, 1, 4.75, 5.25}},
      {"flat at 0", {{0, 0}, {1, 0}}, {0, 1, -0.5, 0.5}},
      {"one point", {{4, 2}}, {3.8, 4.2, 1.9, 2.1}},
      {"non-finite values ignored",
       {{0, kNaN}, {1, kInf}, {2, -1}, {3, 1}, {4, -kInf}},
       {0, 4, -1, 1}},
      {"nothing finite", {{0, kNaN}, {1, kNaN}}, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    const PlotBounds b = fit_bounds(c.points);
    EXPECT_DOUBLE_EQ(b.x_min, c.expected.x_min) << c.name;
    EXPECT_DOUBLE_EQ(b.x_max, c.expected.x_max) << c.name;
    EXPECT_NEAR(b.y_min, c.expected.y_min, 1e-9) << c.name;
    EXPECT_NEAR(b.y_max, c.expected.y_max, 1e-9) << c.name;
  }
}

TEST(PlotTicks, RoundStepsInsideTheRange) {
  struct Case {
    double lo;
    double hi;
    int target;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {0, 99'999, 9, {0, 10'000, 20'000, 30'000, 40'000, 50'000, 60'000, 70'000, 80'000, 90'000}},
      {-83, 151, 5, {-50, 0, 50, 100, 150}},
      {0.1, 0.35, 5, {0.1, 0.15, 0.2, 0.25, 0.3, 0.35}},
      {4.75, 5.25, 2, {4.8, 5.0, 5.2}},
      {-3e38, 3e38, 4, {-2e38, 0, 2e38}},
      {1, 1, 5, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> ticks = nice_ticks(c.lo, c.hi, c.target);
    ASSERT_EQ(ticks.size(), c.expected.size()) << c.lo << ".." << c.hi;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      // The tolerance scales with the tick's magnitude, so values near 2e38 and near 0.1 are
      // compared alike.
      EXPECT_NEAR(ticks[i], c.expected[i], std::abs(c.expected[i]) * 1e-12 + 1e-12)
          << c.lo << ".." << c.hi;
    }
  }
}

// Decimals follow the step: a step of 0.05 gives two, 0.5 gives one, and whole steps give none.
// Very large or very small steps switch to exponent form.
TEST(PlotTicks, LabelsShowAsManyDecimalsAsTheStepNeeds) {
  struct Case {
    double value;
    double step;
    const char* text;
  };
  for (const Case& c : {Case{20'000, 10'000, "20000"}, Case{-50, 50, "-50"},
                        Case{0.15, 0.05, "0.15"}, Case{0.2, 0.05, "0.20"}, Case{0, 0.5, "0.0"},
                        Case{2e38, 2e38, "2e+38"}, Case{1.5e-9, 5e-10, "1.5e-09"}}) {
    EXPECT_EQ(tick_label(c.value, c.step), c.text) << c.value;
  }
}

}  // namespace
}  // namespace pimra
