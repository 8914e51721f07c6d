// Column kernels. Sums use a deterministic parallel reduction (fixed split points), so a result
// does not depend on the number of threads; quantiles select around sampled pivots instead of
// sorting the whole column.
#include "frame/kernels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>

#include "column_access.h"
#include "parse_value.h"

namespace velkor::frame {
namespace {

// 16384 rows per block. It sets the reduction grain and the fixed block boundaries that
// order_statistics counts and gathers by.
constexpr std::size_t kGrain = 1 << 14;

inline bool bit(std::span<const std::uint64_t> validity, std::size_t row) {
  // Word row >> 6, bit row & 63; row 130 is bit 2 of word 2.
  return (validity[row >> 6] >> (row & 63)) & 1U;
}

std::size_t present_count(const Column& c) { return c.size() - c.null_count(); }

// Deterministic parallel sum of f(row) over rows; f returns a double.
template <class F>
double det_sum(std::size_t n, F&& f) {
  return oneapi::tbb::parallel_deterministic_reduce(
      oneapi::tbb::blocked_range<std::size_t>(0, n, kGrain), 0.0,
      [&](const oneapi::tbb::blocked_range<std::size_t>& r, double acc) {
        double s = 0.0;
        for (std::size_t i = r.begin(); i < r.end(); ++i) s += f(i);
        return acc + s;
      },
      std::plus<double>(), oneapi::tbb::simple_partitioner());
}

}  // namespace

// Float64 columns are returned unchanged. Int64 and Bool columns copy their validity words; their
// absent rows store 0, so the converted rows store 0.0 and keep the rule that absent f64 rows hold
// zero.
static std::expected<Column, std::string> cast_to_f64_unguarded(const Column& column) {
  const std::size_t n = column.size();
  switch (column.type()) {
    case DataType::Float64: return column;
    case DataType::Int64: {
      auto s = ColumnAccess::allocate(DataType::Float64, n);
      const auto v = column.i64();
      // Exact up to magnitude 2^53; larger integers round to the nearest double.
      for (std::size_t i = 0; i < n; ++i) s->f64[i] = static_cast<double>(v[i]);
      std::copy(column.validity().begin(), column.validity().end(), s->validity.get());
      return ColumnAccess::assemble(column.name(), DataType::Float64, n, column.null_count(),
                                    std::move(s), nullptr);
    }
    case DataType::Bool: {
      auto s = ColumnAccess::allocate(DataType::Float64, n);
      const auto v = column.bools();
      for (std::size_t i = 0; i < n; ++i) s->f64[i] = v[i] != 0 ? 1.0 : 0.0;
      std::copy(column.validity().begin(), column.validity().end(), s->validity.get());
      return ColumnAccess::assemble(column.name(), DataType::Float64, n, column.null_count(),
                                    std::move(s), nullptr);
    }
    // Text that does not parse becomes null with 0.0 stored, so the null count is recounted rather
    // than copied. Example: "abc" turns into a null.
    case DataType::Utf8: {
      auto s = ColumnAccess::allocate(DataType::Float64, n);
      std::size_t nulls = 0;
      for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        const std::string_view t = column.text(i);
        if (column.is_valid(i) && detail::parse_f64(t.data(), t.data() + t.size(), v)) {
          s->f64[i] = v;
          s->validity[i >> 6] |= std::uint64_t{1} << (i & 63);
        } else {
          s->f64[i] = 0.0;
          ++nulls;
        }
      }
      return ColumnAccess::assemble(column.name(), DataType::Float64, n, nulls, std::move(s),
                                    nullptr);
    }
  }
  // Reached only for a type value outside the enumerators.
  return std::unexpected(std::string("unknown column type"));
}

// Allocation failures from the new buffers are thrown as bad_alloc and become an error result
// here.
std::expected<Column, std::string> cast_to_f64(const Column& column) {
  try {
    return cast_to_f64_unguarded(column);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory"));
  }
}

// Gives the column's stored values without converting; absent rows appear as their stored 0.0.
std::expected<std::span<const double>, std::string> f64_values(const Column& column) {
  if (column.type() != DataType::Float64) {
    return std::unexpected(fmt::format("column '{}' is {}, not f64", column.name(),
                                       type_name(column.type())));
  }
  return column.f64();
}

namespace {

// Starts at +inf and -inf so that an empty block merges without changing the result.
struct MinMax {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::size_t numbers = 0;  // present values that are not NaN
};

MinMax min_max(const Column& c) {
  const auto v = c.f64();
  const auto valid = c.validity();
  const bool all_valid = c.null_count() == 0;
  return oneapi::tbb::parallel_reduce(
      oneapi::tbb::blocked_range<std::size_t>(0, c.size(), kGrain), MinMax{},
      [&](const oneapi::tbb::blocked_range<std::size_t>& r, MinMax acc) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          const double x = v[i];
          // x == x is false only for NaN, so NaN values are skipped and not counted in numbers.
          if ((all_valid || bit(valid, i)) && x == x) {
            acc.min = std::min(acc.min, x);
            acc.max = std::max(acc.max, x);
            ++acc.numbers;
          }
        }
        return acc;
      },
      [](MinMax a, const MinMax& b) {
        a.min = std::min(a.min, b.min);
        a.max = std::max(a.max, b.max);
        a.numbers += b.numbers;
        return a;
      });
}

}  // namespace

std::optional<double> min(const Column& column) {
  // nullopt for a non-f64 column or one with no present values; NaN when every present value is
  // NaN.
  if (column.type() != DataType::Float64 || present_count(column) == 0) return std::nullopt;
  const MinMax mm = min_max(column);
  if (mm.numbers == 0) return std::numeric_limits<double>::quiet_NaN();
  return mm.min;
}

std::optional<double> max(const Column& column) {
  // Same cases as min.
  if (column.type() != DataType::Float64 || present_count(column) == 0) return std::nullopt;
  const MinMax mm = min_max(column);
  if (mm.numbers == 0) return std::numeric_limits<double>::quiet_NaN();
  return mm.max;
}

std::optional<double> mean(const Column& column) {
  const std::size_t m = present_count(column);
  if (column.type() != DataType::Float64 || m == 0) return std::nullopt;
  // Absent rows store 0.0, so the plain sum of stored values is the sum of present values.
  const auto v = column.f64();
  // Runs over all rows, absent ones included, and the deterministic sum makes the mean identical
  // from run to run.
  const double sum = det_sum(v.size(), [&](std::size_t i) { return v[i]; });
  return sum / static_cast<double>(m);
}

std::optional<double> sample_variance(const Column& column) {
  const std::size_t m = present_count(column);
  // The sample variance divides by m − 1, so it needs at least two present values. Present NaNs
  // propagate into the result.
  if (column.type() != DataType::Float64 || m < 2) return std::nullopt;
  // Two passes: the mean first, then squared deviations from it, which avoids subtracting large
  // sums of squares.
  const double mu = *mean(column);
  const auto v = column.f64();
  const auto valid = column.validity();
  double ss;
  if (column.null_count() == 0) {
    ss = det_sum(v.size(), [&](std::size_t i) {
      const double d = v[i] - mu;
      return d * d;
    });
  } else {
    ss = det_sum(v.size(), [&](std::size_t i) {
      const double d = v[i] - mu;
      // Absent rows store 0.0, which would add mu² each; they are masked out.
      return bit(valid, i) ? d * d : 0.0;
    });
  }
  return ss / static_cast<double>(m - 1);
}

namespace {

// The k-th smallest non-NaN present value (0-based, k < number of such values) for every k in
// `ks` (ascending). Counts around two sampled pivots in parallel and selects among the few
// values between them; falls back to selecting over a full copy when the sample misleads.
std::vector<double> order_statistics(const Column& c, std::size_t numbers,
                                     std::span<const std::size_t> ks) {
  const auto v = c.f64();
  const auto valid = c.validity();
  const bool all_valid = c.null_count() == 0;
  const std::size_t n = c.size();
  auto usable = [&](std::size_t i) { return (all_valid || bit(valid, i)) && v[i] == v[i]; };

  std::vector<double> out;
  out.reserve(ks.size());
  const std::size_t k_lo = ks.front(), k_hi = ks.back();

  // The sampling path is used only above 262144 usable values; smaller columns go straight to the
  // full copy.
  if (numbers > (std::size_t{1} << 18)) {
    // Sample evenly spaced rows, pick pivots that bracket [k_lo, k_hi] with a wide margin.
    const std::size_t sample_n = std::size_t{1} << 16;
    std::vector<double> sample;
    sample.reserve(sample_n);
    // Example: n = 1,000,000 gives stride 15, so about 65536 rows are sampled.
    const std::size_t stride = std::max<std::size_t>(1, n / sample_n);
    for (std::size_t i = 0; i < n && sample.size() < sample_n; i += stride) {
      if (usable(i)) sample.push_back(v[i]);
    }
    // With fewer than 1024 usable samples the pivots would be unreliable, so the full copy is
    // used.
    if (sample.size() >= 1024) {
      std::sort(sample.begin(), sample.end());
      const double s = static_cast<double>(sample.size());
      // For a full sample of 65536 the margin is 4·256 + 16 = 1040 positions. Example: the median
      // of 1,000,000 values (k = 499999) gives pos_lo ≈ 32768 − 1040 = 31728.
      const double margin = 4.0 * std::sqrt(s) + 16.0;
      const double pos_lo = static_cast<double>(k_lo) / static_cast<double>(numbers) * s - margin;
      const double pos_hi = static_cast<double>(k_hi) / static_cast<double>(numbers) * s + margin;
      // A bound that falls off the sample's end becomes infinite, so that side is open.
      const bool open_lo = pos_lo < 0.0;
      const bool open_hi = pos_hi >= s - 1.0;
      const double a = open_lo ? -std::numeric_limits<double>::infinity()
                               : sample[static_cast<std::size_t>(pos_lo)];
      const double b = open_hi ? std::numeric_limits<double>::infinity()
                               : sample[static_cast<std::size_t>(pos_hi)];
      // One pass counts, per block, the values below and inside [a, b].
      const std::size_t blocks = (n + kGrain - 1) / kGrain;
      // at[blk + 1] holds block blk's inside count, and after the prefix sum below at[blk] is
      // where block blk starts writing its inside values.
      std::vector<std::size_t> below(blocks), at(blocks + 1, 0);
      oneapi::tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t blk) {
        std::size_t lt = 0, in = 0;
        const std::size_t end = std::min(n, (blk + 1) * kGrain);
        for (std::size_t i = blk * kGrain; i < end; ++i) {
          if (!usable(i)) continue;
          const double x = v[i];
          lt += x < a ? 1 : 0;
          in += (x >= a && x <= b) ? 1 : 0;
        }
        below[blk] = lt;
        at[blk + 1] = in;
      });
      std::size_t total_below = 0;
      for (std::size_t blk = 0; blk < blocks; ++blk) {
        total_below += below[blk];
        at[blk + 1] += at[blk];
      }
      const std::size_t total_inside = at[blocks];
      // The shortcut is taken only when every requested rank falls inside [a, b] and that range
      // holds at most about a quarter of the values; otherwise the pivots are treated as wrong and
      // the full copy is used.
      if (total_below <= k_lo && total_below + total_inside > k_hi &&
          total_inside <= numbers / 4 + 1) {
        // Gather the values in [a, b]; each block writes its own part.
        std::vector<double> inside(total_inside);
        // The blocks match the counting pass, so each block writes exactly its at[blk] .. at[blk +
        // 1] slots and no two threads overlap.
        oneapi::tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t blk) {
          std::size_t w = at[blk];
          const std::size_t end = std::min(n, (blk + 1) * kGrain);
          for (std::size_t i = blk * kGrain; i < end; ++i) {
            if (usable(i) && v[i] >= a && v[i] <= b) inside[w++] = v[i];
          }
        });
        struct {
          std::size_t below;
        } counts{total_below};
        std::size_t done = 0;
        // ks is ascending, so after nth_element at position done every later element is at least
        // as large, and each next search can start from done. A rank k sits at k − below among the
        // inside values.
        for (const std::size_t k : ks) {
          const std::size_t at_k = k - counts.below;
          std::nth_element(inside.begin() + static_cast<std::ptrdiff_t>(done),
                           inside.begin() + static_cast<std::ptrdiff_t>(at_k), inside.end());
          done = at_k;
          out.push_back(inside[at_k]);
        }
        return out;
      }
    }
  }
  // Fallback: copies every non-NaN present value and selects from it with the same ascending
  // nth_element walk.
  std::vector<double> all;
  all.reserve(numbers);
  for (std::size_t i = 0; i < n; ++i) {
    if (usable(i)) all.push_back(v[i]);
  }
  std::size_t done = 0;
  for (const std::size_t k : ks) {
    std::nth_element(all.begin() + static_cast<std::ptrdiff_t>(done),
                     all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    done = k;
    out.push_back(all[k]);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::optional<double>>, std::string> quantiles(
    const Column& column, std::span<const double> qs) {
  if (column.type() != DataType::Float64) {
    return std::unexpected(fmt::format("quantile of column '{}' of type {}", column.name(),
                                       type_name(column.type())));
  }
  for (const double q : qs) {
    // The negated test also rejects a NaN q.
    if (!(q >= 0.0 && q <= 1.0)) return std::unexpected(fmt::format("quantile {} is outside [0, 1]", q));
  }
  const std::size_t m = present_count(column);
  std::vector<std::optional<double>> out(qs.size());
  // With no present values, every quantile is nullopt.
  if (m == 0) return out;
  // NaN values sort after every number: a position among them gives NaN.
  const std::size_t numbers = min_max(column).numbers;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order statistics every quantile needs, selected together.
  std::vector<std::size_t> ks;
  for (const double q : qs) {
    // Linear interpolation between ranks: h = q·(m − 1). Example: m = 5, q = 0.3 gives h = 1.2, lo
    // = 1, hi = 2.
    const double h = q * static_cast<double>(m - 1);
    const auto lo = static_cast<std::size_t>(std::floor(h));
    const auto hi = static_cast<std::size_t>(std::ceil(h));
    // Ranks run over all m present values while numbers excludes NaNs, which sort last, so only
    // ranks below numbers are selected.
    if (hi < numbers) {
      ks.push_back(lo);
      ks.push_back(hi);
    } else if (lo < numbers && lo == hi) {
      ks.push_back(lo);
    }
  }
  // order_statistics needs its ranks ascending, and the walk through them reads each rank once, so
  // duplicates are dropped.
  std::sort(ks.begin(), ks.end());
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  const std::vector<double> vals = ks.empty() ? std::vector<double>{} : order_statistics(column, numbers, ks);
  const auto value_at = [&](std::size_t k) {
    // A binary search maps a rank to its position in ks, which is also its position in vals.
    return vals[static_cast<std::size_t>(std::lower_bound(ks.begin(), ks.end(), k) - ks.begin())];
  };
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const double h = qs[i] * static_cast<double>(m - 1);
    const auto lo = static_cast<std::size_t>(std::floor(h));
    const auto hi = static_cast<std::size_t>(std::ceil(h));
    // A rank that falls among the NaNs gives NaN. Example: m = 4 with one NaN (numbers = 3) and q
    // = 1 gives h = 3, which is NaN, while q = 0.5 interpolates ranks 1 and 2.
    if (hi >= numbers && (lo >= numbers || hi != lo)) {
      out[i] = nan;
    } else if (hi == lo) {
      out[i] = value_at(lo);
    } else {
      const double v_lo = value_at(lo);
      const double v_hi = value_at(hi);
      // Example: for h = 1.2, the result is v1 + 0.2·(v2 − v1).
      out[i] = v_lo + (h - static_cast<double>(lo)) * (v_hi - v_lo);
    }
  }
  return out;
}

// Wraps a single q in a span of one and returns its only result, passing errors through.
std::expected<std::optional<double>, std::string> quantile(const Column& column, double q) {
  auto one = quantiles(column, std::span<const double>(&q, 1));
  if (!one) return std::unexpected(std::move(one.error()));
  return one->front();
}

namespace {

// Scientific text from to_chars output "d.ddde+XX": exponent without '+' and leading zeros.
std::string compact_exponent(std::string_view s) {
  const auto e = s.find('e');
  std::string out(s.substr(0, e + 1));
  std::size_t i = e + 1;
  // Examples: "1.5e+07" becomes "1.5e7", and "2e-05" becomes "2e-5".
  if (s[i] == '-') {
    out.push_back('-');
    ++i;
  } else if (s[i] == '+') {
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  const bool whole = v == std::trunc(v);
  // Whole values below 999999 in magnitude print with one decimal: 42 gives "42.0", and -5 gives
  // "-5.0".
  if (whole && std::fabs(v) < 999999.0) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
  }
  // Fixed notation without a precision is the shortest text that reads back as v.
  const auto shortest_end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  const std::string_view shortest(buf, static_cast<std::size_t>(shortest_end - buf));
  // Short texts are used as they are when non-whole (0.125 gives "0.125"). A short whole value
  // here is at least 999999 in magnitude and goes to scientific form: 1000000 gives "1e6".
  if (shortest.size() <= 9) {
    if (!whole) return std::string(shortest);
    char sci[64];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    return compact_exponent(std::string_view(sci, static_cast<std::size_t>(r.ptr - sci)));
  }
  const double a = std::fabs(v);
  if (a >= 0.000001 && a <= 999999.0) {
    // Rounds to 6 decimals and trims trailing zeros: 0.1 + 0.2 has the shortest text
    // "0.30000000000000004", which becomes "0.300000" and then "0.3". A bare trailing '.' gets its
    // "0" back.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    std::string s(buf, r.ptr);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.push_back('0');
    return s;
  }
  // Everything else uses 4 decimals in scientific form: 123456789012 gives "1.2346e11".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 4);
  return compact_exponent(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::string display_value(const Column& column, std::size_t row) {
  // Absent rows show "null" whatever the type; text values are wrapped in double quotes without
  // escaping.
  if (!column.is_valid(row)) return "null";
  switch (column.type()) {
    case DataType::Bool: return column.bools()[row] != 0 ? "true" : "false";
    case DataType::Int64: return std::to_string(column.i64()[row]);
    case DataType::Float64: return display_float(column.f64()[row]);
    case DataType::Utf8: {
      const std::string_view t = column.text(row);
      std::string s;
      s.reserve(t.size() + 2);
      s.push_back('"');
      s.append(t);
      s.push_back('"');
      return s;
    }
  }
  // Reached only for a type value outside the enumerators.
  return {};
}

std::optional<std::vector<std::string>> row_display_texts(const Frame& frame, std::size_t row) {
  // nullopt when the frame has no columns or the row is out of range.
  if (frame.columns().empty() || row >= frame.num_rows()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(frame.columns().size());
  for (const Column& c : frame.columns()) texts.push_back(display_value(c, row));
  return texts;
}

namespace {

// Rows may be reordered or repeated; each index must be below c.size(). Validity bits are rebuilt
// at the new positions, and values are copied for absent rows too, so those rows keep their stored
// zero.
Column take_column(const Column& c, std::span<const std::size_t> rows) {
  const std::size_t n = rows.size();
  auto s = ColumnAccess::allocate(c.type(), n);
  std::size_t nulls = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = rows[j];
    if (c.is_valid(i)) {
      s->validity[j >> 6] |= std::uint64_t{1} << (j & 63);
    } else {
      ++nulls;
    }
  }
  const char* borrowed = nullptr;
  switch (c.type()) {
    case DataType::Int64:
      for (std::size_t j = 0; j < n; ++j) s->i64[j] = c.i64()[rows[j]];
      break;
    case DataType::Float64:
      for (std::size_t j = 0; j < n; ++j) s->f64[j] = c.f64()[rows[j]];
      break;
    case DataType::Bool:
      for (std::size_t j = 0; j < n; ++j) s->bools[j] = c.bools()[rows[j]];
      break;
    case DataType::Utf8: {
      // Borrowed texts keep pointing at the same input; owned ones are copied.
      borrowed = ColumnAccess::borrowed_text(c);
      // The new storage holds the source's storage, so the borrowed input that the kept offsets
      // point into stays alive.
      s->borrowed_owner = ColumnAccess::storage(c);
      const std::uint64_t* offsets = ColumnAccess::text_offsets(c);
      const std::uint32_t* lengths = ColumnAccess::text_lengths(c);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = rows[j];
        s->text_lengths[j] = lengths[i];
        // Owned texts are appended to the new owned_text; assemble reads its data() only after all
        // of these appends.
        if ((offsets[i] & Column::kOwnedText) != 0) {
          s->text_offsets[j] = s->owned_text.size() | Column::kOwnedText;
          s->owned_text.append(c.text(i));
        } else {
          s->text_offsets[j] = offsets[i];
        }
      }
      break;
    }
  }
  return ColumnAccess::assemble(c.name(), c.type(), n, nulls, std::move(s), borrowed);
}

}  // namespace

Frame take_rows(const Frame& frame, std::span<const std::size_t> rows) {
  std::vector<Column> cols;
  cols.reserve(frame.columns().size());
  for (const Column& c : frame.columns()) cols.push_back(take_column(c, rows));
  // A frame without columns gets 0 rows whatever the requested count.
  return ColumnAccess::make_frame(std::move(cols), cols.empty() ? 0 : rows.size());
}

// Keeps, in their original order, the rows where the named column is present; nulls in other
// columns stay.
static std::expected<Frame, std::string> drop_nulls_unguarded(const Frame& frame, std::string_view subset) {
  const Column* c = frame.column(subset);
  if (c == nullptr) return std::unexpected(fmt::format("column '{}' not found", subset));
  std::vector<std::size_t> keep;
  keep.reserve(c->size() - c->null_count());
  for (std::size_t i = 0; i < c->size(); ++i) {
    if (c->is_valid(i)) keep.push_back(i);
  }
  return take_rows(frame, keep);
}

std::expected<Frame, std::string> drop_nulls(const Frame& frame, std::string_view subset) {
  try {
    return drop_nulls_unguarded(frame, subset);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory"));
  }
}

static std::expected<Column, std::string> fill_null_zero_unguarded(const Column& column) {
  if (column.type() == DataType::Utf8) {
    return std::unexpected(fmt::format("column '{}' of type str has no zero", column.name()));
  }
  // With no nulls the column is returned unchanged.
  if (column.null_count() == 0) return column;
  const std::size_t n = column.size();
  auto s = ColumnAccess::allocate(column.type(), n);
  // Absent rows already store the type's zero: copy the values, mark every row present.
  switch (column.type()) {
    case DataType::Int64: std::copy_n(column.i64().data(), n, s->i64.get()); break;
    case DataType::Float64: std::copy_n(column.f64().data(), n, s->f64.get()); break;
    case DataType::Bool: std::copy_n(column.bools().data(), n, s->bools.get()); break;
    case DataType::Utf8: break;
  }
  // Fills every full word, then sets the low n % 64 bits of the last one. Example: n = 70 gives
  // word 0 all ones and word 1 = 0x3F, so bits past row n stay clear.
  for (std::size_t w = 0; w < n / 64; ++w) s->validity[w] = ~std::uint64_t{0};
  if (n % 64 != 0) s->validity[n / 64] = (std::uint64_t{1} << (n % 64)) - 1;
  return ColumnAccess::assemble(column.name(), column.type(), n, 0, std::move(s), nullptr);
}

std::expected<Column, std::string> fill_null_zero(const Column& column) {
  try {
    return fill_null_zero_unguarded(column);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory"));
  }
}

}  // namespace velkor::frame
