// Pearson and Spearman coefficients of two float columns with absent values, the ranking they
// rest on, and the parsing of the "a,b" column-name text that the correlation calls take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::refinery {

//! A float column as the routines below see it: `values[i]` is meaningful only where bit i of
//! `validity` (word i / 64, bit i % 64) is set. An empty `validity` means every row is present.
struct FloatColumnView {
  std::span<const double> values;
  std::span<const std::uint64_t> validity;

  [[nodiscard]] std::size_t size() const noexcept { return values.size(); }
  [[nodiscard]] bool present(std::size_t row) const noexcept {
    return validity.empty() || ((validity[row >> 6] >> (row & 63)) & 1U) != 0;
  }
};

//! Values closer than this to the first value of a run of sorted values share its rank.
inline constexpr double kRankTieTolerance = 2.220446049250313e-16;

//! The (x, y) values of every row where both columns are present, in row order.
struct PairList {
  std::vector<double> x;
  std::vector<double> y;
  [[nodiscard]] std::size_t size() const noexcept { return x.size(); }
};

//! Splits at every comma (empty pieces included) and trims Unicode white space off each piece.
std::vector<std::string> split_column_names(std::string_view text);

//! Both columns must have the same length.
PairList present_pairs(FloatColumnView x, FloatColumnView y);

//! Pearson's coefficient over the present pairs; 0.0 with fewer than 2 pairs or when a side
//! has no spread among them; NaN when a pair holds a NaN.
double pearson_correlation(FloatColumnView x, FloatColumnView y);

//! Pearson's coefficient of the average ranks of the present pairs; 0.0 and NaN in the same
//! cases as pearson_correlation (a NaN is never ranked into a coefficient).
double spearman_correlation(FloatColumnView x, FloatColumnView y);

//! The present pairs copied out for ranking: a caller that holds large columns can let them go
//! before the ranking takes its buffers. Move-only.
class RankPairs {
 public:
  RankPairs();
  RankPairs(RankPairs&&) noexcept;
  RankPairs& operator=(RankPairs&&) noexcept;
  ~RankPairs();
  struct Arrays;

 private:
  friend RankPairs copy_present_pairs(FloatColumnView x, FloatColumnView y);
  friend double spearman_of(RankPairs pairs);
  std::unique_ptr<Arrays> arrays_;
};
RankPairs copy_present_pairs(FloatColumnView x, FloatColumnView y);
//! spearman_correlation of the columns the pairs were copied from.
double spearman_of(RankPairs pairs);

//! The 1-based rank of each value at its own index; a run of sorted values within
//! kRankTieTolerance of the run's first value shares the average of its positions. NaNs sort
//! after every other value and each gets a rank of its own.
std::vector<double> average_ranks(std::span<const double> values);

//! Sample variance (divisor m - 1) of the m present values, or nullopt when m < 2. A column
//! whose present values are all equal (and finite) has a variance of exactly 0.
std::optional<double> sample_variance(FloatColumnView column);

//! True when either column has fewer than 2 present values or a variance of exactly 0: the
//! coefficients are then 0.0 without being computed. A NaN variance does not trip it.
bool correlation_guard_trips(FloatColumnView x, FloatColumnView y);

}  // namespace velkor::refinery
