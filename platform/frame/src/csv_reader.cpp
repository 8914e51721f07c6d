// Parallel CSV reader. The input is cut into chunks; a quote count per chunk tells where each
// chunk's first row starts and a line-feed count how many rows it holds, so every chunk parses
// straight into its place in the preallocated columns (first touch on the parsing thread).
#include "frame/csv_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "column_access.h"
#include "parse_value.h"
#include "text/utf8_cut.h"

namespace velkor::frame {
namespace {

using detail::parse_bool;
using detail::parse_f64;
using detail::parse_i64;

// ---------------------------------------------------------------------------------------------
// Record scanning

struct Field {
  const char* begin;
  const char* end;
  bool quoted;   // enclosed in quotes (quotes not included in [begin, end))
  bool escaped;  // holds "" pairs that stand for one quote each
};

enum class ScanError { None, UnterminatedQuote, AfterClosingQuote, QuoteInUnquoted, Sink };

struct ScanResult {
  const char* next;       // first byte after the record's line end
  ScanError error;
  const char* error_at;   // where the problem was found
};

// Bytes that end an unquoted field's fast scan.
constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('\n')] = true;
  t[static_cast<unsigned char>('"')] = true;
  return t;
}();

// A line holding nothing (LF, CR LF, or a CR at the very end) is skipped. Returns the position
// after it, or null when the line at `p` is not blank.
inline const char* skip_blank_line(const char* p, const char* end) noexcept {
  if (*p == '\n') return p + 1;
  if (*p == '\r') {
    if (p + 1 == end) return end;
    if (p[1] == '\n') return p + 2;
  }
  return nullptr;
}

// Parses the record that starts at `p` (< end, not blank), calling sink(index, field) for each
// field; a sink returning false stops the scan with ScanError::Sink.
template <class Sink>
ScanResult scan_record(const char* p, const char* end, Sink&& sink) {
  std::size_t index = 0;
  for (;;) {
    Field f{};
    if (p < end && *p == '"') {
      const char* open = p;
      ++p;
      f.begin = p;
      f.quoted = true;
      for (;;) {
        const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (hit == nullptr) return {end, ScanError::UnterminatedQuote, open};
        const char* q = static_cast<const char*>(hit);
        if (q + 1 < end && q[1] == '"') {
          f.escaped = true;
          p = q + 2;
          continue;
        }
        f.end = q;
        p = q + 1;
        break;
      }
      if (!sink(index, f)) return {p, ScanError::Sink, f.begin};
      if (p == end) return {end, ScanError::None, nullptr};
      const char c = *p;
      if (c == ',') {
        ++p;
        ++index;
        continue;
      }
      if (c == '\n') return {p + 1, ScanError::None, nullptr};
      if (c == '\r') {
        if (p + 1 == end) return {end, ScanError::None, nullptr};
        if (p[1] == '\n') return {p + 2, ScanError::None, nullptr};
      }
      return {p, ScanError::AfterClosingQuote, p};
    }
    f.begin = p;
    while (p < end && !kStop[static_cast<unsigned char>(*p)]) ++p;
    if (p < end && *p == '"') return {p, ScanError::QuoteInUnquoted, p};
    f.end = p;
    if (f.end > f.begin && f.end[-1] == '\r' && (p == end || *p == '\n')) --f.end;
    if (!sink(index, f)) return {p, ScanError::Sink, f.begin};
    if (p == end) return {end, ScanError::None, nullptr};
    if (*p == '\n') return {p + 1, ScanError::None, nullptr};
    ++p;  // the comma; a record ending in a comma has an empty last field
    ++index;
  }
}

std::string unescape(const Field& f) {
  std::string out;
  out.reserve(static_cast<std::size_t>(f.end - f.begin));
  for (const char* p = f.begin; p < f.end; ++p) {
    out.push_back(*p);
    if (*p == '"') ++p;  // the second quote of a "" pair
  }
  return out;
}

std::string_view scan_error_text(ScanError e) {
  switch (e) {
    case ScanError::UnterminatedQuote: return "quoted field is never closed";
    case ScanError::AfterClosingQuote: return "unexpected character after a closing quote";
    case ScanError::QuoteInUnquoted: return "quote character inside an unquoted field";
    default: return "malformed record";
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8

// Offset of the first byte that breaks strict UTF-8 among the characters that start in
// [p, soft_end), or -1; the last of them may run on up to `end`. `*ended` is where the last
// checked character ends.
std::ptrdiff_t first_invalid_utf8(const unsigned char* p, const unsigned char* soft_end,
                                  const unsigned char* end, const unsigned char** ended) {
  const unsigned char* const start = p;
  while (p < soft_end) {
    // ASCII fast path, eight bytes at a time.
    while (soft_end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p >= soft_end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return p - start;
    }
    if (static_cast<std::size_t>(end - p) < len) return p - start;
    if (p[1] < lo || p[1] > hi) return p - start;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return p - start;
    }
    p += len;
  }
  if (ended != nullptr) *ended = p;
  return -1;
}

std::ptrdiff_t first_invalid_utf8(const unsigned char* p, const unsigned char* end) {
  return first_invalid_utf8(p, end, end, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Chunk counting

struct ChunkCount {
  std::uint64_t quotes = 0;
  std::uint64_t lf_even = 0;  // line feeds after an even number of this chunk's quotes
  std::uint64_t lf_odd = 0;
};

// Bits set in a mask that usually has few of them (no popcnt instruction assumed).
inline std::uint64_t sparse_popcount64(std::uint64_t m) {
  std::uint64_t n = 0;
  for (; m != 0; m &= m - 1) ++n;
  return n;
}

ChunkCount count_chunk(const char* p, const char* end) {
  ChunkCount c;
  std::uint32_t parity = 0;  // quotes seen so far in this chunk, mod 2
#if defined(__SSE2__)
  // 64 bytes at a time: masks of quotes and line feeds, the running quote parity as a prefix
  // XOR of the quote mask.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lf = _mm_set1_epi8('\n');
  const auto masks = [&](const char* at, std::uint64_t& q, std::uint64_t& l) {
    q = 0;
    l = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
      q |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << (16 * k);
      l |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * k);
    }
  };
  while (end - p >= 64) {
    std::uint64_t q, l;
    masks(p, q, l);
    if (q == 0) {
      if (parity == 0) {
        c.lf_even += sparse_popcount64(l);
      } else {
        c.lf_odd += sparse_popcount64(l);
      }
    } else {
      std::uint64_t x = q;
      x ^= x << 1;
      x ^= x << 2;
      x ^= x << 4;
      x ^= x << 8;
      x ^= x << 16;
      x ^= x << 32;
      if (parity != 0) x = ~x;
      c.lf_even += sparse_popcount64(l & ~x);
      c.lf_odd += sparse_popcount64(l & x);
      const std::uint64_t nq = sparse_popcount64(q);
      c.quotes += nq;
      parity ^= static_cast<std::uint32_t>(nq & 1U);
    }
    p += 64;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '"') {
      ++c.quotes;
      parity ^= 1U;
    } else if (*p == '\n') {
      (parity == 0 ? c.lf_even : c.lf_odd) += 1;
    }
  }
  return c;
}

// The first row start at or after a line feed at position >= p, given whether p lies inside
// quotes; `end` when there is none.
const char* first_row_start(const char* p, const char* end, bool in_quotes) {
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == '\n' && !in_quotes) {
      return p + 1;
    }
    ++p;
  }
  return end;
}

// ---------------------------------------------------------------------------------------------
// Column sinks

struct ColumnOut {
  DataType type;
  std::shared_ptr<ColumnStorage> storage;
};

// Per chunk state of one column.
struct LocalColumn {
  std::uint64_t bits = 0;       // validity bits of the current word
  std::size_t nulls = 0;
  std::string owned;            // unescaped texts of this chunk
};

struct ReadError {
  std::size_t offset = std::numeric_limits<std::size_t>::max();
  std::string what;  // completed with the line number at the end
};

class Reader {
 public:
  Reader(const char* data, std::size_t size, const CsvReadOptions& options)
      : data_(data), end_(data + size), options_(options) {}

  std::expected<Frame, std::string> run();

 private:
  std::string error_at(std::size_t offset, std::string_view what) const;
  std::expected<const char*, std::string> read_header();
  void infer_types(const char* p);
  std::expected<void, ReadError> parse_chunk(const char* p, const char* stop, std::size_t row0,
                                             std::size_t max_rows, std::size_t& rows_out,
                                             std::vector<LocalColumn>& local);
  bool store_field(std::size_t column, std::size_t row, const Field& f, LocalColumn& local,
                   ReadError& error);

  const char* data_;
  const char* end_;
  const CsvReadOptions& options_;
  std::vector<std::string> names_;
  std::vector<DataType> types_;
  std::vector<ColumnOut> columns_;
  // Raw destinations of each column, for the per-field hot path.
  struct Sink {
    DataType type;
    std::int64_t* i64;
    double* f64;
    std::uint8_t* bools;
    std::uint64_t* offsets;
    std::uint32_t* lengths;
  };
  std::vector<Sink> sinks_;
};

std::string Reader::error_at(std::size_t offset, std::string_view what) const {
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(data_, data_ + offset, '\n'));
  return fmt::format("line {}: {}", line, what);
}

std::expected<const char*, std::string> Reader::read_header() {
  const char* p = data_;
  ScanResult r = scan_record(p, end_, [&](std::size_t, const Field& f) {
    names_.push_back(f.escaped ? unescape(f) : std::string(f.begin, f.end));
    return true;
  });
  if (r.error != ScanError::None) {
    return std::unexpected(error_at(static_cast<std::size_t>(r.error_at - data_),
                                    scan_error_text(r.error)));
  }
  const auto bad = first_invalid_utf8(reinterpret_cast<const unsigned char*>(p),
                                      reinterpret_cast<const unsigned char*>(r.next));
  if (bad >= 0) return std::unexpected(error_at(static_cast<std::size_t>(bad), "invalid UTF-8"));
  return r.next;
}

void Reader::infer_types(const char* p) {
  const std::size_t k = names_.size();
  std::vector<std::uint8_t> any(k, 0), can_int(k, 1), can_float(k, 1), can_bool(k, 1);
  std::size_t rows = 0;
  const std::size_t limit = std::min(options_.infer_rows, options_.max_rows.value_or(SIZE_MAX));
  while (p < end_ && rows < limit) {
    if (const char* next = skip_blank_line(p, end_)) {
      p = next;
      continue;
    }
    ScanResult r = scan_record(p, end_, [&](std::size_t i, const Field& f) {
      if (i >= k) return false;
      if (f.begin == f.end) return true;  // empty: absent, says nothing about the type
      any[i] = 1;
      std::int64_t iv;
      double dv;
      std::uint8_t bv;
      if (can_int[i] && !parse_i64(f.begin, f.end, iv)) can_int[i] = 0;
      if (can_float[i] && !parse_f64(f.begin, f.end, dv)) can_float[i] = 0;
      if (can_bool[i] && !parse_bool(f.begin, f.end, bv)) can_bool[i] = 0;
      return true;
    });
    if (r.error != ScanError::None) break;  // reported by the full parse
    p = r.next;
    ++rows;
  }
  types_.assign(k, DataType::Utf8);
  for (std::size_t i = 0; i < k; ++i) {
    if (options_.float_column && names_[i] == *options_.float_column) {
      types_[i] = DataType::Float64;
    } else if (!any[i]) {
      types_[i] = DataType::Utf8;
    } else if (can_int[i]) {
      types_[i] = DataType::Int64;
    } else if (can_float[i]) {
      types_[i] = DataType::Float64;
    } else if (can_bool[i]) {
      types_[i] = DataType::Bool;
    }
  }
}

bool Reader::store_field(std::size_t column, std::size_t row, const Field& f, LocalColumn& local,
                         ReadError& error) {
  const Sink& sink = sinks_[column];
  const std::uint64_t bit = std::uint64_t{1} << (row & 63);
  const char* b = f.begin;
  const char* e = f.end;
  if (sink.type == DataType::Utf8) {
    const auto len = static_cast<std::size_t>(e - b);
    if (len == 0 && !f.quoted) {
      sink.offsets[row] = 0;
      sink.lengths[row] = 0;
      ++local.nulls;
      return true;
    }
    if (len > std::numeric_limits<std::uint32_t>::max()) {
      error = {static_cast<std::size_t>(b - data_), "field longer than 4 GiB"};
      return false;
    }
    if (f.escaped) [[unlikely]] {
      const std::string text = unescape(f);
      sink.offsets[row] = local.owned.size() | Column::kOwnedText;
      sink.lengths[row] = static_cast<std::uint32_t>(text.size());
      local.owned += text;
    } else {
      sink.offsets[row] = static_cast<std::uint64_t>(b - data_);
      sink.lengths[row] = static_cast<std::uint32_t>(len);
    }
    local.bits |= bit;
    return true;
  }
  if (b == e) {  // empty: absent
    switch (sink.type) {
      case DataType::Int64: sink.i64[row] = 0; break;
      case DataType::Float64: sink.f64[row] = 0.0; break;
      default: sink.bools[row] = 0; break;
    }
    ++local.nulls;
    return true;
  }
  std::string unescaped;
  if (f.escaped) [[unlikely]] {
    unescaped = unescape(f);
    b = unescaped.data();
    e = b + unescaped.size();
  }
  bool ok;
  switch (sink.type) {
    case DataType::Int64: {
      std::int64_t v = 0;
      ok = parse_i64(b, e, v);
      sink.i64[row] = ok ? v : 0;
      break;
    }
    case DataType::Float64: {
      double v = 0.0;
      ok = parse_f64(b, e, v);
      sink.f64[row] = ok ? v : 0.0;
      break;
    }
    default: {
      std::uint8_t v = 0;
      ok = parse_bool(b, e, v);
      sink.bools[row] = ok ? v : 0;
      break;
    }
  }
  if (ok) [[likely]] {
    local.bits |= bit;
    return true;
  }
  if (options_.fail_on_parse_error) {
    const std::string_view value(b, static_cast<std::size_t>(e - b));
    error = {static_cast<std::size_t>(f.begin - data_),
             fmt::format("could not parse \"{}\" as {} in column '{}'",
                         text::utf8_prefix(value, 64), type_name(sink.type), names_[column])};
    return false;
  }
  ++local.nulls;
  return true;
}

void set_absent(ColumnStorage& s, DataType type, std::size_t row) {
  switch (type) {
    case DataType::Int64: s.i64[row] = 0; break;
    case DataType::Float64: s.f64[row] = 0.0; break;
    case DataType::Bool: s.bools[row] = 0; break;
    case DataType::Utf8:
      s.text_offsets[row] = 0;
      s.text_lengths[row] = 0;
      break;
  }
}

void flush_bits(ColumnStorage& s, std::size_t word, LocalColumn& local) {
  if (local.bits != 0) {
    std::atomic_ref<std::uint64_t>(s.validity[word]).fetch_or(local.bits, std::memory_order_relaxed);
    local.bits = 0;
  }
}

std::expected<void, ReadError> Reader::parse_chunk(const char* p, const char* stop,
                                                   std::size_t row0, std::size_t capacity,
                                                   std::size_t& rows_out,
                                                   std::vector<LocalColumn>& local) {
  // UTF-8 is checked a window ahead of the parse, so that the parse finds the bytes in cache.
  constexpr std::size_t kWindow = std::size_t{256} << 10;
  const char* checked = p;  // the characters before this are valid
  const auto check_to = [&](const char* target) -> std::optional<ReadError> {
    if (target <= checked) return std::nullopt;
    const unsigned char* ended = nullptr;
    const auto bad = first_invalid_utf8(reinterpret_cast<const unsigned char*>(checked),
                                        reinterpret_cast<const unsigned char*>(target),
                                        reinterpret_cast<const unsigned char*>(stop), &ended);
    if (bad >= 0) {
      return ReadError{static_cast<std::size_t>(checked - data_) + static_cast<std::size_t>(bad),
                       "invalid UTF-8"};
    }
    checked = reinterpret_cast<const char*>(ended);
    return std::nullopt;
  };
  const std::size_t k = columns_.size();
  std::size_t row = row0;
  std::size_t seen = 0;
  ReadError error;
  while (p < stop) {
    if (checked < stop && (checked <= p || static_cast<std::size_t>(checked - p) < kWindow / 2)) {
      const char* target = static_cast<std::size_t>(stop - p) > kWindow ? p + kWindow : stop;
      if (auto bad = check_to(target)) return std::unexpected(std::move(*bad));
    }
    if (const char* next = skip_blank_line(p, end_)) {
      p = next;
      continue;
    }
    if (row - row0 == capacity) {
      return std::unexpected(ReadError{static_cast<std::size_t>(p - data_),
                                       "more rows than counted (malformed quoting)"});
    }
    seen = 0;
    ScanResult r = scan_record(p, end_, [&](std::size_t i, const Field& f) {
      if (i >= k) {
        error = {static_cast<std::size_t>(f.begin - data_),
                 fmt::format("found more fields than the {} of the header", k)};
        return false;
      }
      seen = i + 1;
      return store_field(i, row, f, local[i], error);
    });
    if (r.error != ScanError::None) {
      // An invalid byte before the place of the error is reported first.
      const char* at = r.error == ScanError::Sink ? data_ + error.offset : r.error_at;
      if (auto bad = check_to(std::min(at, stop))) return std::unexpected(std::move(*bad));
      if (r.error == ScanError::Sink) return std::unexpected(std::move(error));
      return std::unexpected(ReadError{static_cast<std::size_t>(r.error_at - data_),
                                       std::string(scan_error_text(r.error))});
    }
    for (std::size_t i = seen; i < k; ++i) {  // a short line: the rest are absent
      set_absent(*columns_[i].storage, columns_[i].type, row);
      ++local[i].nulls;
    }
    p = r.next;
    ++row;
    if ((row & 63) == 0) {
      for (std::size_t i = 0; i < k; ++i) flush_bits(*columns_[i].storage, (row - 1) >> 6, local[i]);
    }
  }
  if (auto bad = check_to(stop)) return std::unexpected(std::move(*bad));
  if (p != stop) {
    return std::unexpected(ReadError{static_cast<std::size_t>(stop - data_),
                                     "record crosses a chunk boundary (malformed quoting)"});
  }
  if ((row & 63) != 0) {
    for (std::size_t i = 0; i < k; ++i) flush_bits(*columns_[i].storage, row >> 6, local[i]);
  }
  rows_out = row - row0;
  return {};
}

// Moves the bits of rows [from, from + n) to [to, to + n) with to < from (compaction).
void move_bits(std::uint64_t* words, std::size_t from, std::size_t to, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t src = from + i, dst = to + i;
    const bool v = (words[src >> 6] >> (src & 63)) & 1U;
    words[dst >> 6] = (words[dst >> 6] & ~(std::uint64_t{1} << (dst & 63))) |
                      (std::uint64_t{v} << (dst & 63));
  }
}

void clear_bits_from(std::uint64_t* words, std::size_t from, std::size_t capacity_rows) {
  const std::size_t words_n = (capacity_rows + 63) / 64;
  if (from >= capacity_rows) return;
  if ((from & 63) != 0) {
    words[from >> 6] &= (std::uint64_t{1} << (from & 63)) - 1;
    from = (from + 63) & ~std::size_t{63};
  }
  for (std::size_t w = from >> 6; w < words_n; ++w) words[w] = 0;
}

std::expected<Frame, std::string> Reader::run() {
  // A leading byte-order mark is not part of the first name.
  if (end_ - data_ >= 3 && std::memcmp(data_, "\xEF\xBB\xBF", 3) == 0) data_ += 3;
  if (data_ == end_) return Frame{};

  auto header_end = read_header();
  if (!header_end) return std::unexpected(std::move(header_end.error()));
  const char* const body = *header_end;
  infer_types(body);

  // Chunks: counting ranges that tile [body, stop - 1). Chunk c's rows are those that start
  // right after a line feed (outside quotes) inside its range; chunk 0 also owns the row at
  // `body`. So a chunk knows its row count, and where its rows go, before anything is parsed.
  struct Chunk {
    const char* count_begin = nullptr;
    const char* count_end = nullptr;
    std::uint64_t quotes_before = 0;
    const char* start = nullptr;  // first row start
    std::size_t upper = 0;        // lines starting in the chunk (blank ones included)
    std::size_t first_row = 0;
    std::size_t rows = 0;         // rows parsed (blank lines skipped)
    ChunkCount count;
    std::vector<LocalColumn> local;
    ReadError error;
    bool failed = false;
  };
  std::vector<Chunk> chunks;
  const char* stop = end_;
  if (options_.max_rows && body < end_) {
    // A row limit: find where the limit ends the input, so that nothing after it is parsed.
    const char* p = body;
    std::size_t rows = 0;
    while (p < end_ && rows < *options_.max_rows) {
      if (const char* next = skip_blank_line(p, end_)) {
        p = next;
        continue;
      }
      ScanResult r = scan_record(p, end_, [](std::size_t, const Field&) { return true; });
      if (r.error != ScanError::None) {
        p = end_;  // the parse below reports it
        break;
      }
      p = r.next;
      ++rows;
    }
    stop = p;
  }
  const std::size_t span = static_cast<std::size_t>(stop - body);
  std::size_t total_upper = 0;
  if (span > 0) {
    const std::size_t threads =
        static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    std::size_t n_chunks = 1;
    if (span >= (std::size_t{4} << 20) && threads > 1) {
      const std::size_t target = std::clamp<std::size_t>(
          span / (threads * 4), std::size_t{1} << 20, std::size_t{64} << 20);
      n_chunks = std::max<std::size_t>(1, span / target);
    }
    chunks.resize(n_chunks);
    const std::size_t count_span = span - 1;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      chunks[c].count_begin = body + (count_span * c) / n_chunks;
      chunks[c].count_end = body + (count_span * (c + 1)) / n_chunks;
    }
    oneapi::tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
      chunks[c].count = count_chunk(chunks[c].count_begin, chunks[c].count_end);
    });
    std::uint64_t quotes = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      Chunk& ch = chunks[c];
      ch.quotes_before = quotes;
      const bool odd = (quotes & 1U) != 0;
      ch.upper = (c == 0 ? 1 : 0) + (odd ? ch.count.lf_odd : ch.count.lf_even);
      ch.first_row = total_upper;
      total_upper += ch.upper;
      quotes += ch.count.quotes;
    }
    oneapi::tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
      Chunk& ch = chunks[c];
      ch.start = c == 0 ? body
                        : first_row_start(ch.count_begin, stop, (ch.quotes_before & 1U) != 0);
    });
  }

  // Storage for every counted line; blank lines, if any, are squeezed out afterwards.
  const std::size_t k = names_.size();
  columns_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    columns_[i].type = types_[i];
    columns_[i].storage = ColumnAccess::allocate(types_[i], total_upper);
    ColumnStorage& st = *columns_[i].storage;
    sinks_.push_back({types_[i], st.i64.get(), st.f64.get(), st.bools.get(), st.text_offsets.get(),
                      st.text_lengths.get()});
  }
  oneapi::tbb::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
    Chunk& ch = chunks[c];
    const char* chunk_stop = c + 1 < chunks.size() ? chunks[c + 1].start : stop;
    ch.local.resize(k);
    if (ch.start >= chunk_stop) return;
    auto parsed = parse_chunk(ch.start, chunk_stop, ch.first_row, ch.upper, ch.rows, ch.local);
    if (!parsed) {
      ch.error = std::move(parsed.error());
      ch.failed = true;
    }
  });
  const ReadError* first_error = nullptr;
  for (const Chunk& ch : chunks) {
    if (ch.failed && (first_error == nullptr || ch.error.offset < first_error->offset)) {
      first_error = &ch.error;
    }
  }
  if (first_error != nullptr) {
    // Offsets are relative to the bytes after a byte-order mark; lines count the same.
    return std::unexpected(error_at(first_error->offset, first_error->what));
  }

  // Squeeze out the room of skipped blank lines (rare: only then do rows move).
  std::size_t rows = 0;
  for (Chunk& ch : chunks) {
    if (ch.first_row != rows && ch.rows > 0) {
      for (std::size_t i = 0; i < k; ++i) {
        ColumnStorage& s = *columns_[i].storage;
        const std::size_t from = ch.first_row, to = rows, n = ch.rows;
        switch (types_[i]) {
          case DataType::Int64: std::memmove(&s.i64[to], &s.i64[from], n * sizeof(std::int64_t)); break;
          case DataType::Float64: std::memmove(&s.f64[to], &s.f64[from], n * sizeof(double)); break;
          case DataType::Bool: std::memmove(&s.bools[to], &s.bools[from], n); break;
          case DataType::Utf8:
            std::memmove(&s.text_offsets[to], &s.text_offsets[from], n * sizeof(std::uint64_t));
            std::memmove(&s.text_lengths[to], &s.text_lengths[from], n * sizeof(std::uint32_t));
            break;
        }
        move_bits(s.validity.get(), from, to, n);
      }
    }
    ch.first_row = rows;
    rows += ch.rows;
  }
  if (rows != total_upper) {
    for (std::size_t i = 0; i < k; ++i) clear_bits_from(columns_[i].storage->validity.get(), rows, total_upper);
  }

  // Unescaped texts: one owned buffer per column, chunk parts placed one after another.
  std::vector<Column> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    ColumnStorage& s = *columns_[i].storage;
    std::size_t nulls = 0;
    std::size_t owned_total = 0;
    for (const Chunk& ch : chunks) {
      nulls += ch.local[i].nulls;
      owned_total += ch.local[i].owned.size();
    }
    if (types_[i] == DataType::Utf8 && owned_total > 0) {
      s.owned_text.reserve(owned_total);
      for (Chunk& ch : chunks) {
        const std::uint64_t base = s.owned_text.size();
        if (ch.local[i].owned.empty()) continue;
        for (std::size_t r = ch.first_row; r < ch.first_row + ch.rows; ++r) {
          if ((s.text_offsets[r] & Column::kOwnedText) != 0) s.text_offsets[r] += base;
        }
        s.owned_text += ch.local[i].owned;
        std::string().swap(ch.local[i].owned);
      }
    }
    out.push_back(ColumnAccess::assemble(names_[i], types_[i], rows, nulls, columns_[i].storage,
                                         data_));
  }
  return ColumnAccess::make_frame(std::move(out), rows);
}

}  // namespace

std::expected<Frame, std::string> read_csv(std::span<const std::byte> csv,
                                           const CsvReadOptions& options) {
  Reader reader(reinterpret_cast<const char*>(csv.data()), csv.size(), options);
  try {
    return reader.run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("not enough memory for the columns of {} bytes of CSV", csv.size()));
  }
}

}  // namespace velkor::frame
