// Correlation coefficients and average ranks. Sums run in row order so that a result does not
// depend on the thread count; only the ranking sort is spread over the pool.
#include "analyze/correlation.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace velkor::refinery {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns the code point and its length (1 for a byte
// that does not start a well-formed sequence, so that such bytes are never trimmed).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = decode_at(s, start);
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Scratch array for the ranking of large columns. Fresh 4 KiB pages cost more to fault in than
// the sort itself on these machines, so large arrays ask for transparent huge pages.
template <class T>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t count) : count_(count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kHugeThreshold) {
      void* addr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (addr != MAP_FAILED) {
        madvise(addr, bytes, MADV_HUGEPAGE);  // advice only: a refusal leaves normal pages
        data_ = static_cast<T*>(addr);
        mapped_bytes_ = bytes;
        return;
      }
    }
    heap_.resize(count);
    data_ = heap_.data();
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ~ScratchArray() {
    if (mapped_bytes_ != 0) munmap(data_, mapped_bytes_);
  }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] std::span<T> span() noexcept { return {data_, count_}; }
  [[nodiscard]] std::span<const T> span() const noexcept { return {data_, count_}; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  static constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;
  std::size_t count_;
  T* data_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  std::vector<T> heap_;
};

double coefficient(double sxx, double syy, double sxy) {
  const double product = sxx * syy;
  if (product == 0.0) return 0.0;
  // One square root of the product keeps 1.0 exact for perfectly linear data more often than
  // the product of two roots.
  return sxy / std::sqrt(product);
}

// Pearson's coefficient of paired values (sums in index order).
double pearson_of_pairs(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n < 2) return 0.0;
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_x += x[i];
    sum_y += y[i];
  }
  const double count = static_cast<double>(n);
  const double mean_x = sum_x / count;
  const double mean_y = sum_y / count;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mean_x;
    const double dy = y[i] - mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  return coefficient(sxx, syy, sxy);
}

// A key whose unsigned order is the numeric order of doubles, with -0.0 equal to 0.0 and every
// NaN after +inf. Equal keys then mean "neither is strictly smaller".
std::uint64_t order_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & 0x8000'0000'0000'0000ULL) != 0 ? ~bits : bits | 0x8000'0000'0000'0000ULL;
}

// Below this size a sequential sort beats handing work to other threads.
constexpr std::size_t kParallelMin = 1 << 14;

// The value an order key was made from (-0.0 comes back as 0.0, every NaN as one NaN), so the
// tie walk reads sorted memory instead of jumping around the input.
double key_value(std::uint64_t key) {
  if (key == std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<double>(
      (key & 0x8000'0000'0000'0000ULL) != 0 ? key & ~0x8000'0000'0000'0000ULL : ~key);
}

struct RankEntry {
  std::uint64_t key;
  std::uint64_t index;
};

// Gives the runs that start in sorted positions [begin, end) their ranks. `begin` must start a
// run; so must `end` (or be the end of the list), so that no run crosses it.
void rank_runs(std::span<const RankEntry> sorted, std::size_t begin, std::size_t end,
               std::span<double> ranks) {
  const std::size_t n = sorted.size();
  std::size_t j = begin;
  while (j < end) {
    const double first = key_value(sorted[j].key);
    std::size_t k = j + 1;
    // Measured against the run's first value, not the previous member, so a run cannot creep.
    while (k < n && std::fabs(key_value(sorted[k].key) - first) < kRankTieTolerance) ++k;
    const double rank = static_cast<double>(j + k + 1) / 2.0;
    for (std::size_t m = j; m < k; ++m) ranks[sorted[m].index] = rank;
    j = k;
  }
}

// A position whose value is not within the tolerance of the one before it starts a run,
// whatever run came before: that run's first value is no larger than its predecessor.
bool certainly_starts_run(std::span<const RankEntry> sorted, std::size_t p) {
  return p == 0 ||
         !(std::fabs(key_value(sorted[p].key) - key_value(sorted[p - 1].key)) < kRankTieTolerance);
}

// Stable LSD radix sort of `entries` by key, in parallel blocks; `scratch` is as long as
// `entries`. Digits in which no two keys differ are skipped. Keys that compare equal keep their
// order, which for entries filled in index order is index order.
void radix_sort_by_key(std::span<RankEntry> entries, std::span<RankEntry> scratch,
                       std::uint64_t varying_bits) {
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  const std::size_t n = entries.size();
  const std::size_t blocks = std::min<std::size_t>(64, (n + kParallelMin - 1) / kParallelMin);
  const std::size_t block_len = (n + blocks - 1) / blocks;
  std::vector<std::size_t> offsets(blocks * kBuckets);
  RankEntry* from = entries.data();
  RankEntry* to = scratch.data();
  for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
    if (((varying_bits >> shift) & (kBuckets - 1)) == 0) continue;
    oneapi::tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
      std::size_t* count = &offsets[block * kBuckets];
      std::fill(count, count + kBuckets, 0);
      const std::size_t end = std::min(n, (block + 1) * block_len);
      for (std::size_t i = block * block_len; i < end; ++i)
        ++count[(from[i].key >> shift) & (kBuckets - 1)];
    });
    // Digit-major, block-minor: earlier blocks land first within a digit, which keeps it stable.
    std::size_t sum = 0;
    for (std::size_t digit = 0; digit < kBuckets; ++digit) {
      for (std::size_t block = 0; block < blocks; ++block) {
        std::size_t& slot = offsets[block * kBuckets + digit];
        const std::size_t count = slot;
        slot = sum;
        sum += count;
      }
    }
    oneapi::tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
      std::size_t* next = &offsets[block * kBuckets];
      const std::size_t end = std::min(n, (block + 1) * block_len);
      for (std::size_t i = block * block_len; i < end; ++i) {
        to[next[(from[i].key >> shift) & (kBuckets - 1)]++] = from[i];
      }
    });
    std::swap(from, to);
  }
  if (from != entries.data()) std::copy(from, from + n, entries.data());
}

// The sort buffers of a ranking, for columns of up to `capacity` values. Successive rankings
// share one set: fresh pages of these sizes cost as much to fault in as the sort itself.
struct RankBuffers {
  explicit RankBuffers(std::size_t capacity)
      : sorted(capacity), scratch(capacity < kParallelMin ? 0 : capacity) {}
  ScratchArray<RankEntry> sorted;
  ScratchArray<RankEntry> scratch;
};

// Writes the average rank of values[i] to ranks[i] (both of one length, at most the buffers'
// capacity). `ranks` may be `values` itself: every value is read before the first rank is
// written.
void rank_into(std::span<const double> values, std::span<double> ranks, RankBuffers& buffers) {
  const std::size_t n = values.size();
  if (n == 0) return;
  const std::span<RankEntry> sorted = buffers.sorted.span().first(n);
  if (n < kParallelMin) {
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {order_key(values[i]), i};
    // Ordering equal keys by index gives exactly what a stable sort by value gives.
    std::sort(sorted.begin(), sorted.end(), [](const RankEntry& a, const RankEntry& b) {
      return a.key != b.key ? a.key < b.key : a.index < b.index;
    });
    rank_runs(sorted, 0, n, ranks);
    return;
  }
  // Fill in blocks, noting which key bits vary so the sort can skip constant digits.
  const std::size_t fill_blocks = (n + kParallelMin - 1) / kParallelMin;
  std::vector<std::uint64_t> ors(fill_blocks, 0);
  std::vector<std::uint64_t> ands(fill_blocks, ~std::uint64_t{0});
  oneapi::tbb::parallel_for(std::size_t{0}, fill_blocks, [&](std::size_t block) {
    const std::size_t end = std::min(n, (block + 1) * kParallelMin);
    std::uint64_t any_bits = 0;
    std::uint64_t all_bits = ~std::uint64_t{0};
    for (std::size_t i = block * kParallelMin; i < end; ++i) {
      const std::uint64_t key = order_key(values[i]);
      sorted[i] = {key, i};
      any_bits |= key;
      all_bits &= key;
    }
    ors[block] = any_bits;
    ands[block] = all_bits;
  });
  std::uint64_t any = 0;
  std::uint64_t all = ~std::uint64_t{0};
  for (std::size_t block = 0; block < fill_blocks; ++block) {
    any |= ors[block];
    all &= ands[block];
  }
  radix_sort_by_key(sorted, buffers.scratch.span().first(n), any ^ all);

  // Cut the sorted list into pieces that each begin where a run certainly begins, so the pieces
  // can be ranked side by side with the result of one walk from the front.
  const std::span<const RankEntry> entries = sorted;
  constexpr std::size_t kPieces = 64;
  std::vector<std::size_t> starts{0};
  for (std::size_t piece = 1; piece < kPieces; ++piece) {
    std::size_t p = std::max(starts.back() + 1, n * piece / kPieces);
    while (p < n && !certainly_starts_run(entries, p)) ++p;
    if (p >= n) break;
    starts.push_back(p);
  }
  starts.push_back(n);
  oneapi::tbb::parallel_for(std::size_t{0}, starts.size() - 1, [&](std::size_t piece) {
    rank_runs(entries, starts[piece], starts[piece + 1], ranks);
  });
}

// Bits of the rows [64 w, 64 w + 64) present in `column`, rows past `rows` cleared.
std::uint64_t present_word(FloatColumnView column, std::size_t w, std::size_t rows) {
  std::uint64_t bits = column.validity.empty() ? ~std::uint64_t{0} : column.validity[w];
  const std::size_t left = rows - w * 64;
  if (left < 64) bits &= (std::uint64_t{1} << left) - 1;
  return bits;
}

// Calls visit(row) for every row where both columns are present, in row order, a 64-row word
// of validity at a time: full words run without per-row tests.
template <class Visit>
void for_each_present_pair(FloatColumnView x, FloatColumnView y, Visit&& visit) {
  const std::size_t rows = std::min(x.size(), y.size());
  const std::size_t words = (rows + 63) / 64;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t both = present_word(x, w, rows) & present_word(y, w, rows);
    const std::size_t base = w * 64;
    if (both == ~std::uint64_t{0}) {
      for (std::size_t i = base; i < base + 64; ++i) visit(i);
      continue;
    }
    while (both != 0) {
      visit(base + static_cast<std::size_t>(std::countr_zero(both)));
      both &= both - 1;
    }
  }
}

// Number of rows where both columns are present.
std::size_t present_pair_count(FloatColumnView x, FloatColumnView y) {
  const std::size_t rows = std::min(x.size(), y.size());
  std::size_t count = 0;
  for (std::size_t w = 0; w < (rows + 63) / 64; ++w) {
    count += static_cast<std::size_t>(
        std::popcount(present_word(x, w, rows) & present_word(y, w, rows)));
  }
  return count;
}

}  // namespace

std::vector<std::string> split_column_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    names.emplace_back(trim_unicode_space(text.substr(start, end - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

PairList present_pairs(FloatColumnView x, FloatColumnView y) {
  PairList pairs;
  const std::size_t n = present_pair_count(x, y);
  pairs.x.reserve(n);
  pairs.y.reserve(n);
  for_each_present_pair(x, y, [&](std::size_t i) {
    pairs.x.push_back(x.values[i]);
    pairs.y.push_back(y.values[i]);
  });
  return pairs;
}

double pearson_correlation(FloatColumnView x, FloatColumnView y) {
  // The same sums as over the pair list, in the same order, without building it.
  const std::size_t n = present_pair_count(x, y);
  if (n < 2) return 0.0;
  double sum_x = 0.0;
  double sum_y = 0.0;
  for_each_present_pair(x, y, [&](std::size_t i) {
    sum_x += x.values[i];
    sum_y += y.values[i];
  });
  const double mean_x = sum_x / static_cast<double>(n);
  const double mean_y = sum_y / static_cast<double>(n);
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for_each_present_pair(x, y, [&](std::size_t i) {
    const double dx = x.values[i] - mean_x;
    const double dy = y.values[i] - mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  });
  return coefficient(sxx, syy, sxy);
}

struct RankPairs::Arrays {
  explicit Arrays(std::size_t n) : x(n), y(n) {}
  ScratchArray<double> x;
  ScratchArray<double> y;
  std::size_t n = 0;
  bool any_nan = false;
};

RankPairs::RankPairs() = default;
RankPairs::RankPairs(RankPairs&&) noexcept = default;
RankPairs& RankPairs::operator=(RankPairs&&) noexcept = default;
RankPairs::~RankPairs() = default;

RankPairs copy_present_pairs(FloatColumnView x, FloatColumnView y) {
  RankPairs pairs;
  const std::size_t n = present_pair_count(x, y);
  if (n < 2) return pairs;
  pairs.arrays_ = std::make_unique<RankPairs::Arrays>(n);
  RankPairs::Arrays& a = *pairs.arrays_;
  a.n = n;
  std::size_t p = 0;
  for_each_present_pair(x, y, [&](std::size_t i) {
    a.x[p] = x.values[i];
    a.y[p] = y.values[i];
    a.any_nan |= std::isnan(a.x[p]) || std::isnan(a.y[p]);
    ++p;
  });
  return pairs;
}

double spearman_of(RankPairs pairs) {
  if (!pairs.arrays_) return 0.0;  // fewer than 2 pairs
  RankPairs::Arrays& a = *pairs.arrays_;
  // A NaN has no place in the order, yet ranking gives it one; ranks alone would hide it and
  // could even show a perfect correlation. Like Pearson's sums, the coefficient becomes NaN.
  if (a.any_nan) return std::numeric_limits<double>::quiet_NaN();
  // One side after the other, each ranked in place: each ranking already spreads over the pool,
  // and the second reuses the first one's sort buffers instead of faulting in fresh ones.
  RankBuffers buffers(a.n);
  rank_into(a.x.span(), a.x.span(), buffers);
  rank_into(a.y.span(), a.y.span(), buffers);
  return pearson_of_pairs(a.x.span(), a.y.span());
}

double spearman_correlation(FloatColumnView x, FloatColumnView y) {
  return spearman_of(copy_present_pairs(x, y));
}

std::vector<double> average_ranks(std::span<const double> values) {
  std::vector<double> ranks(values.size());
  RankBuffers buffers(values.size());
  rank_into(values, ranks, buffers);
  return ranks;
}

std::optional<double> sample_variance(FloatColumnView column) {
  std::size_t count = 0;
  double sum = 0.0;
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (!column.present(i)) continue;
    const double v = column.values[i];
    ++count;
    sum += v;
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  if (count < 2) return std::nullopt;
  // The mean of equal values need not round back to that value; without this a constant
  // column could show a tiny spread and slip past the guard.
  if (!std::isnan(sum) && lowest == highest && std::isfinite(lowest)) return 0.0;
  const double mean = sum / static_cast<double>(count);
  double squares = 0.0;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (!column.present(i)) continue;
    const double d = column.values[i] - mean;
    squares += d * d;
  }
  return squares / static_cast<double>(count - 1);
}

bool correlation_guard_trips(FloatColumnView x, FloatColumnView y) {
  for (const FloatColumnView& column : {x, y}) {
    const std::optional<double> variance = sample_variance(column);
    if (!variance || *variance == 0.0) return true;
  }
  return false;
}

}  // namespace velkor::refinery
