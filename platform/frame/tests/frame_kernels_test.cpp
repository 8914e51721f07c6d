// Kernels: the float display rule, quantiles (both the sampled and the fallback path, NaN),
// aggregates with absent values, casts, and the row/column operations of cleaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "frame/csv_reader.h"
#include "frame/csv_writer.h"
#include "frame/display.h"
#include "frame/kernels.h"

namespace velkor::frame {
namespace {

// Each case pairs a value with the exact text display_float must give for it; as the cases show,
// 123456 stays "123456.0" while 999999 becomes "9.99999e5", and 0.12345678 is cut to six
// significant digits.
struct DisplayCase {
  double value;
  const char* text;
};

class DisplayFloat : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayFloat, FollowsTheRule) { EXPECT_EQ(display_float(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Kernels, DisplayFloat,
    testing::Values(DisplayCase{3, "3.0"}, DisplayCase{-0.0, "-0.0"}, DisplayCase{123456, "123456.0"},
                    DisplayCase{3.25, "3.25"}, DisplayCase{0.0000001, "0.0000001"},
                    DisplayCase{999999, "9.99999e5"}, DisplayCase{1.5e7, "1.5e7"},
                    DisplayCase{0.12345678, "0.123457"}, DisplayCase{2.50000001, "2.5"},
                    DisplayCase{1.5e10, "1.5000e10"}, DisplayCase{1.2e-7, "1.2000e-7"},
                    DisplayCase{-1e6, "-1e6"}, DisplayCase{1000.5, "1000.5"},
                    DisplayCase{998999.9999999, "999000.0"},
                    DisplayCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    DisplayCase{std::numeric_limits<double>::infinity(), "inf"},
                    DisplayCase{-std::numeric_limits<double>::infinity(), "-inf"}));

// The empty default for `valid` is passed through unchanged; the tests that leave it out treat
// every row as present.
Column floats(std::vector<double> values, std::vector<std::uint8_t> valid = {}) {
  return Column::from_f64("x", values, valid);
}

// Both results are unwrapped: the outer one is missing for a bad level or non-float column, and
// the inner one is missing when no row is present. Either way .value() throws and the test fails.
double q(const Column& c, double p) { return quantile(c, p).value().value(); }

TEST(Quantile, LinearInterpolationOfPresentValues) {
  std::vector<double> v;
  for (int i = 100; i >= 1; --i) v.push_back(i);
  // Sorted 1..100 with p = 0.95 gives h = 0.95 * 99 = 94.05, so the result is sorted[94] + 0.05 *
  // (sorted[95] - sorted[94]) = 95 + 0.05 = 95.05.
  EXPECT_EQ(q(floats(v), 0.95), 95.05);
  EXPECT_EQ(q(floats(v), 0.99), 99.01);
  EXPECT_EQ(q(floats(v), 0.0), 1.0);
  EXPECT_EQ(q(floats(v), 1.0), 100.0);
  // Absent rows (stored as 0.0) take no part.
  EXPECT_EQ(q(floats({0, 10, 0, 20}, {0, 1, 0, 1}), 0.5), 15.0);
  // A column whose only row is absent still succeeds, but it holds no value.
  EXPECT_FALSE(quantile(floats({1}, {0}), 0.5).value().has_value());
  // A level outside 0..1 is an error, not an empty result.
  EXPECT_FALSE(quantile(floats({1}), 1.5).has_value());
  // An Int64 column is rejected rather than cast to float.
  EXPECT_FALSE(quantile(Column::from_i64("i", std::vector<std::int64_t>{1}), 0.5).has_value());
}

TEST(Quantile, NaNSortsLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(q(floats({nan, 1, 2, 3}), 0.5), 2.5);  // sorted: 1 2 3 NaN, h = 1.5
  // p = 0.9 gives h = 2.7, which interpolates between 3 and the NaN sorted last, so the result is
  // NaN.
  EXPECT_TRUE(std::isnan(q(floats({nan, 1, 2, 3}), 0.9)));
  // h = (2/3) * 3 lands on 2 exactly, so the result is sorted[2] = 3 and the NaN beyond it is
  // never used.
  EXPECT_EQ(q(floats({nan, 1, 2, 3}), 2.0 / 3.0), 3.0);
  // The levels are asked out of order; the results come back in the order asked, not sorted.
  const auto several = quantiles(floats({nan, 3, 1, 2}), std::vector<double>{0.9, 0.5, 0.0});
  ASSERT_TRUE(several.has_value());
  EXPECT_TRUE(std::isnan(*(*several)[0]));
  EXPECT_EQ((*several)[1], 2.5);
  EXPECT_EQ((*several)[2], 1.0);
}

// Large columns go through the sampled selection; it must match a full sort exactly, also
// with heavy ties and skewed data where the sample could mislead.
TEST(Quantile, SampledSelectionMatchesSorting) {
  // The fixed seed makes all three datasets the same on every run.
  std::mt19937_64 rng(42);
  std::vector<std::vector<double>> datasets(3);
  std::normal_distribution<double> normal(5.0, 3.0);
  std::uniform_int_distribution<int> few(0, 3);
  std::exponential_distribution<double> expo(0.01);
  for (int i = 0; i < 300000; ++i) {
    datasets[0].push_back(normal(rng));
    // Only the four values 0..3 appear, so nearly every quantile falls inside a long run of ties.
    datasets[1].push_back(few(rng));
    // Each thousandth row is 1e9, which gives 300 outliers at indices 299700..299999 once sorted.
    // At p = 0.999, h = 299699.001, so the result interpolates from the largest ordinary value
    // toward 1e9.
    datasets[2].push_back(i % 1000 == 0 ? 1e9 : expo(rng));
  }
  std::sort(datasets[2].begin(), datasets[2].begin() + 150000);  // sorted half: strided sample skews
  for (const auto& data : datasets) {
    std::vector<double> sorted = data;
    std::sort(sorted.begin(), sorted.end());
    const Column c = floats(data);
    const std::vector<double> levels{0.0, 0.01, 0.5, 0.95, 0.99, 0.999, 1.0};
    const auto together = quantiles(c, levels);
    ASSERT_TRUE(together.has_value());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const double p = levels[i];
      // The reference applies the same linear rule to a fully sorted copy, and the sampled path
      // must match it bit for bit.
      const double h = p * static_cast<double>(sorted.size() - 1);
      const auto lo = static_cast<std::size_t>(std::floor(h));
      const auto hi = static_cast<std::size_t>(std::ceil(h));
      const double expected = sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
      EXPECT_EQ(q(c, p), expected) << p;
      EXPECT_EQ((*together)[i], expected) << p;
    }
  }
}

TEST(Aggregates, IgnoreAbsentRows) {
  // Only 4 and 8 are present: the mean is 6, and the sample variance is ((4-6)^2 + (8-6)^2) /
  // (2-1) = 8.
  const Column c = floats({4, 0, 8, 0}, {1, 0, 1, 0});
  EXPECT_EQ(min(c), 4.0);
  EXPECT_EQ(max(c), 8.0);
  EXPECT_EQ(mean(c), 6.0);
  EXPECT_EQ(sample_variance(c), 8.0);
  // With one present value the n-1 divisor is zero, so there is no sample variance.
  EXPECT_FALSE(sample_variance(floats({3})).has_value());
  EXPECT_FALSE(mean(floats({3}, {0})).has_value());
}

TEST(Aggregates, NaNIsAPresentValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Column c = floats({1, nan, 3});
  // min and max skip NaN here, while mean and variance carry it through. A column holding only NaN
  // still gives NaN as its min.
  EXPECT_EQ(min(c), 1.0);
  EXPECT_EQ(max(c), 3.0);
  EXPECT_TRUE(std::isnan(*mean(c)));
  EXPECT_TRUE(std::isnan(*sample_variance(c)));
  EXPECT_TRUE(std::isnan(*min(floats({nan}))));
}

TEST(Cast, ToFloat) {
  const auto i = cast_to_f64(Column::from_i64("i", std::vector<std::int64_t>{1, -2, 0}, std::vector<std::uint8_t>{1, 1, 0}));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->type(), DataType::Float64);
  EXPECT_EQ(i->f64()[1], -2.0);
  // The absent third row stays absent after the cast.
  EXPECT_EQ(i->null_count(), 1u);
  const auto b = cast_to_f64(Column::from_bools("b", std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(b->f64()[0], 1.0);
  const std::vector<std::optional<std::string_view>> texts{"1.5", "abc", std::nullopt};
  // "abc" does not parse and becomes absent; together with the nullopt row, that makes null_count
  // 2.
  const auto t = cast_to_f64(Column::from_texts("t", texts));
  EXPECT_EQ(t->f64()[0], 1.5);
  EXPECT_FALSE(t->is_valid(1));
  EXPECT_EQ(t->null_count(), 2u);
  // f64_values refuses a text column instead of casting it.
  EXPECT_FALSE(f64_values(Column::from_texts("t", texts)).has_value());
}

TEST(Cleaning, DropNullsFillZeroAndRemove) {
  // The reader's frame borrows `csv`, so keep it alive in a static for this test.
  static const std::string csv = "id,score,name\n1,10,a\n2,,\"b\"\"q\"\n3,30,\n";
  const Frame f = *read_csv(std::as_bytes(std::span<const char>(csv.data(), csv.size())), {});

  // Only row 2 has no score, so it alone is dropped.
  auto dropped = drop_nulls(f, "score");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(write_csv(*dropped), "id,score,name\n1,10,a\n3,30,\n");
  EXPECT_FALSE(drop_nulls(f, "missing").has_value());

  // id has no absent rows, so every row is kept and the output writes the same as the input.
  auto kept = drop_nulls(f, "id");
  EXPECT_EQ(write_csv(*kept), write_csv(f));
  EXPECT_EQ(kept->columns()[2].text(1), "b\"q");

  // The copy is changed while `f` stays intact for the later cases. Index 1 is the score column.
  Frame filled = f;
  auto zero = fill_null_zero(*f.column("score"));
  ASSERT_TRUE(zero.has_value());
  filled.replace_column(1, *zero);
  EXPECT_EQ(write_csv(filled), "id,score,name\n1,10,a\n2,0,\"b\"\"q\"\n3,30,\n");
  EXPECT_FALSE(fill_null_zero(*f.column("name")).has_value());

  Frame removed = f;
  removed.remove_column(1);
  EXPECT_EQ(write_csv(removed), "id,name\n1,a\n2,\"b\"\"q\"\n3,\n");
}

TEST(Display, ShowsNamesTypesAndFirstRows) {
  static const std::string csv = "a,b\n1,x\n2,\n3,y\n";
  const Frame f = *read_csv(std::as_bytes(std::span<const char>(csv.data(), csv.size())), {});
  // Only the first two of three rows are shown. Texts are quoted, an absent text shows as null,
  // and each column is as wide as its widest cell.
  const std::string text = display_frame(f, 2);
  EXPECT_EQ(text,
            "3 rows x 2 columns (first 2 shown)\n"
            "+-----+------+\n"
            "| a   | b    |\n"
            "| i64 | str  |\n"
            "+=====+======+\n"
            "| 1   | \"x\"  |\n"
            "| 2   | null |\n"
            "+-----+------+\n");
  EXPECT_EQ(display_frame(Frame{}), "0 rows x 0 columns (first 0 shown)\n");
}

TEST(Display, LineBreaksInTextsStayOnTheirLine) {
  const std::vector<std::optional<std::string_view>> texts{"two\nlines\tand\r"};
  const Frame f = *Frame::from_columns({Column::from_texts("t", texts)});
  const std::string text = display_frame(f);
  EXPECT_NE(text.find("| \"two\\nlines\\tand\\r\" |"), std::string::npos) << text;
  // The seven lines are the count line, top border, names, types, the "=" rule, one data row and
  // the bottom border, so the escapes added no line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

TEST(Display, ShortensLongTexts) {
  const std::string long_text(100, 'z');
  const std::vector<std::optional<std::string_view>> texts{long_text};
  const Frame f = *Frame::from_columns({Column::from_texts("t", texts)});
  const std::string text = display_frame(f);
  // The cut text ends in "..." before the cell border, and the full text appears nowhere.
  EXPECT_NE(text.find("zzz... |"), std::string::npos) << text;
  EXPECT_EQ(text.find(long_text), std::string::npos);
}

}  // namespace
}  // namespace velkor::frame

namespace velkor::frame {
namespace {

TEST(FrameModel, ColumnsMustAgreeInLengthAndLookupsFindTheFirst) {
  const std::vector<std::int64_t> three{1, 2, 3};
  const std::vector<double> two{1, 2};
  // Lengths 3 and 2 disagree, so no frame is built.
  EXPECT_FALSE(Frame::from_columns({Column::from_i64("a", three), Column::from_f64("b", two)}).has_value());
  auto f = Frame::from_columns({Column::from_i64("a", three), Column::from_i64("a", three).renamed("b"),
                                Column::from_f64("a", std::vector<double>{7, 8, 9})});
  ASSERT_TRUE(f.has_value());
  // Two columns are named "a"; lookup returns the first one, the Int64 column.
  EXPECT_EQ(f->column("a")->type(), DataType::Int64);
  EXPECT_EQ(f->column_index("b"), 1u);
  EXPECT_EQ(f->column("c"), nullptr);
  f->remove_column(0);
  // Once the first "a" is removed, the Float64 "a" is the first match.
  EXPECT_EQ(f->column("a")->type(), DataType::Float64);
  f->remove_column(0);
  f->remove_column(0);
  EXPECT_EQ(f->num_rows(), 0u);
  // With no columns left the row count is 0, and the CSV is just the empty header line.
  EXPECT_EQ(write_csv(*f), "\n");
}

}  // namespace
}  // namespace velkor::frame
