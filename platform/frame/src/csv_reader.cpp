// Parallel CSV reader. The input is cut into chunks; a quote count per chunk tells where each
// chunk's first row starts and a line-feed count how many rows it holds, so every chunk parses
// straight into its place in the preallocated columns (first touch on the parsing thread).
// A read of some columns splits and checks every field all the same but converts and stores
// only those columns, and keeps where every kRowMarkStep-th row of a chunk starts, so that a
// whole row can be read again later. Given a descriptor of the same bytes, the passes read the
// chunks into reused buffers rather than touching the mapping (see CsvInput).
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
#include <unordered_set>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "column_access.h"
#include "fd/io.h"
#include "frame/kernels.h"
#include "parse_value.h"
#include "text/utf8_cut.h"

namespace velkor::frame {

//! Where the rows of a read of some columns start, so that whole rows can be read again.
struct CsvRowIndex {
  std::size_t base = 0;  // bytes of a byte-order mark before the offsets' origin
  bool skip_blank_lines = true;
  struct Part {
    std::size_t first_row;
    std::size_t rows;
    std::vector<std::size_t> marks;  // offset of every kRowMarkStep-th row's start
  };
  std::vector<Part> parts;  // in row order
};

namespace {

// Every this many rows of a chunk, where the row starts is kept, so that a read of some columns
// can find a whole row again by scanning at most this many rows.
constexpr std::size_t kRowMarkStep = 1024;

// The size of the chunks that are read into buffers from a descriptor.
constexpr std::size_t kPieceChunkBytes = std::size_t{2} << 20;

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

// The first byte at or after `p` that ends an unquoted field's fast scan (a comma, a line feed
// or a quote), or `end`. Fields are short, so one 16-byte step usually finds it.
inline const char* unquoted_field_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i quote = _mm_set1_epi8('"');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)),
                                      _mm_cmpeq_epi8(v, quote));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !kStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A line holding nothing (LF, CR LF, or a CR at the very end). Returns the position after it, or
// null when the line at `p` is not blank.
inline const char* blank_line_end(const char* p, const char* end) noexcept {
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
    p = unquoted_field_end(p, end);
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
// Pieces of the input in memory

// Where a pass finds the bytes of a piece of the input: they start at `begin`, which holds the
// byte at `offset` (counted from the reader's data start), and a record scan may run on to
// `end`.
struct Piece {
  const char* begin;
  const char* end;
  std::size_t offset;

  [[nodiscard]] std::size_t at(const char* p) const noexcept {
    return offset + static_cast<std::size_t>(p - begin);
  }
  [[nodiscard]] const char* place(std::size_t at_offset) const noexcept {
    return begin + (at_offset - offset);
  }
};

// A buffer that pieces are read into. It comes from the kept buffers (allocate_bytes), asking
// for at least the size that is kept, so that its pages are reused from piece to piece and from
// read to read, and go back to the system with the other kept buffers.
class PieceBuffer {
 public:
  static constexpr std::size_t kLeastBytes = std::size_t{4} << 20;

  // Room for `n` bytes; the earlier contents are not kept.
  char* room(std::size_t n) {
    if (capacity_ < n) {
      buffer_.reset();
      capacity_ = std::max(n, kLeastBytes);
      buffer_ = allocate_buffer<char>(capacity_);
    }
    return buffer_.get();
  }

 private:
  Buffer<char> buffer_;
  std::size_t capacity_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Column sinks

struct ColumnOut {
  DataType type;
  std::shared_ptr<ColumnStorage> storage;
};

// What a column's values allow its type to be; the inference order is i64, f64, bool, str.
struct TypeEvidence {
  bool any = false;  // a non-empty value was seen
  bool can_int = true;
  bool can_float = true;
  bool can_bool = true;

  void observe(const Field& f) noexcept {
    if (f.begin == f.end) return;  // empty: absent, says nothing about the type
    any = true;
    std::int64_t iv;
    double dv;
    std::uint8_t bv;
    if (can_int && !parse_i64(f.begin, f.end, iv)) can_int = false;
    if (can_float && !parse_f64(f.begin, f.end, dv)) can_float = false;
    if (can_bool && !parse_bool(f.begin, f.end, bv)) can_bool = false;
  }
  void merge(const TypeEvidence& o) noexcept {
    any = any || o.any;
    can_int = can_int && o.can_int;
    can_float = can_float && o.can_float;
    can_bool = can_bool && o.can_bool;
  }
  [[nodiscard]] DataType type() const noexcept {
    if (!any) return DataType::Utf8;
    if (can_int) return DataType::Int64;
    if (can_float) return DataType::Float64;
    if (can_bool) return DataType::Bool;
    return DataType::Utf8;
  }
};

// Per chunk state of one column.
struct LocalColumn {
  std::uint64_t bits = 0;       // validity bits of the current word
  std::size_t nulls = 0;
  std::string owned;            // unescaped texts of this chunk
  bool misfit = false;          // a value did not parse as the column's type
  bool not_numeric = false;     // unread column: a value that is no number either was seen
  TypeEvidence evidence;        // of every value, gathered only when the column is widened
};

struct ReadError {
  std::size_t offset = std::numeric_limits<std::size_t>::max();
  std::string what;  // completed with the line number at the end
};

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

// The steps of one read: header, type inference, chunk plan, parallel parse, re-parse of the
// columns that met a value their type cannot hold, removal of blank-line gaps, assembly.
class Reader {
 public:
  Reader(const CsvInput& input, const CsvReadOptions& options)
      : origin_(reinterpret_cast<const char*>(input.bytes.data())),
        data_(origin_),
        end_(origin_ + input.bytes.size()),
        descriptor_(input.descriptor),
        options_(options) {}

  //! Every column, or only those that the options select.
  std::expected<CsvColumns, std::string> run(bool all_columns);

 private:
  // A piece of the input parsed by one task. Chunk c's rows are those that start right after a
  // line feed (outside quotes) inside its counting range; chunk 0 also owns the row at the start
  // of the body. So a chunk knows its row count, and where its rows go, before anything is
  // parsed.
  struct Chunk {
    const char* count_begin = nullptr;
    const char* count_end = nullptr;
    std::uint64_t quotes_before = 0;
    const char* start = nullptr;  // first row start
    const char* stop = nullptr;   // where the next chunk's rows start
    std::size_t upper = 0;        // lines starting in the chunk (blank ones included)
    std::size_t first_row = 0;
    std::size_t rows = 0;         // rows parsed (blank lines skipped)
    ChunkCount count;
    std::vector<LocalColumn> local;
    // Offset of the start of every kRowMarkStep-th row of the chunk, to find rows again.
    std::vector<std::size_t> marks;
  };
  // The bytes of [from, to) in memory: read from the descriptor into `buffer` when there
  // is one (a record scan then stops at `to`), else the mapped bytes (a scan may run on to the
  // end). A descriptor that cannot give them leaves the mapped bytes to serve.
  Piece piece(const char* from, const char* to, PieceBuffer& buffer) const;
  // Where a parse pass puts fields: the selected columns (first pass; every column in a full
  // read), or only the widened ones.
  struct StoreSelected;
  struct StoreWidened;

  std::string error_at(std::size_t offset, std::string_view what) const;
  // Whether the caller asked for the read to stop (see CsvReadOptions::stop).
  bool stop_requested() const noexcept { return options_.stop.stop_requested(); }
  std::expected<const char*, std::string> read_header();
  void select_columns(bool all);
  void infer_types(const char* p);
  // Blank lines are skipped, except in a one-column file, where such a line is a row whose
  // value is absent (that is how an absent value of a one-column table is written).
  const char* skip_blank_line(const char* p, const char* end) const noexcept {
    return skip_blank_lines_ ? blank_line_end(p, end) : nullptr;
  }
  const char* row_limit_end(const char* body) const;
  std::size_t plan_chunks(const char* body, const char* stop);
  void allocate_column(std::size_t column, DataType type, std::size_t rows);
  template <class MakeStore>
  std::optional<ReadError> parse_chunks(MakeStore make_store);
  template <class Store>
  std::expected<void, ReadError> parse_chunk(Chunk& chunk, Store& store);
  bool store_field(std::size_t column, std::size_t row, const Field& f, const Piece& in,
                   LocalColumn& local, ReadError& error);
  bool check_field(std::size_t column, const Field& f, const Piece& in, LocalColumn& local,
                   ReadError& error) const;
  std::expected<std::vector<std::size_t>, ReadError> widen_misfit_columns(std::size_t capacity);
  std::size_t close_blank_line_gaps(std::size_t capacity);
  std::expected<std::vector<Column>, std::string> assemble_columns(
      std::size_t rows, std::span<const std::size_t> widened);
  std::vector<DataType> full_read_types(std::span<const Column> read) const;
  std::shared_ptr<CsvRowIndex> row_index() const;

  const char* origin_;  // the input's first byte
  const char* data_;    // after a byte-order mark
  const char* end_;
  int descriptor_;      // holds the bytes from origin_ on, or -1
  const CsvReadOptions& options_;
  std::vector<std::string> names_;
  std::vector<DataType> types_;
  std::vector<std::uint8_t> strict_;  // a value that does not parse fails the read
  std::vector<std::uint8_t> selected_;  // converted and stored
  bool check_unread_ = false;         // unread columns' values are checked against their type
  bool skip_blank_lines_ = true;
  std::vector<ColumnOut> columns_;
  std::vector<Chunk> chunks_;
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

struct Reader::StoreSelected {
  Reader& reader;
  std::vector<LocalColumn>& local;

  bool field(std::size_t i, std::size_t row, const Field& f, const Piece& in, ReadError& error) {
    if (reader.selected_[i] == 0) return reader.check_field(i, f, in, local[i], error);
    return reader.store_field(i, row, f, in, local[i], error);
  }
  void missing(std::size_t i, std::size_t row) {
    if (reader.selected_[i] == 0) return;
    set_absent(*reader.columns_[i].storage, reader.columns_[i].type, row);
    ++local[i].nulls;
  }
  void flush(std::size_t word) {
    for (std::size_t i = 0; i < local.size(); ++i) {
      if (reader.selected_[i] != 0) flush_bits(*reader.columns_[i].storage, word, local[i]);
    }
  }
};

// Stores the fields of the widened columns only, as text, and gathers what their values allow
// the type to be.
struct Reader::StoreWidened {
  Reader& reader;
  std::vector<LocalColumn>& local;
  std::span<const std::size_t> widened;
  const std::vector<std::uint8_t>& is_widened;

  bool field(std::size_t i, std::size_t row, const Field& f, const Piece& in, ReadError& error) {
    if (is_widened[i] == 0) return true;
    local[i].evidence.observe(f);
    return reader.store_field(i, row, f, in, local[i], error);
  }
  void missing(std::size_t i, std::size_t row) {
    if (is_widened[i] == 0) return;
    set_absent(*reader.columns_[i].storage, DataType::Utf8, row);
    ++local[i].nulls;
  }
  void flush(std::size_t word) {
    for (const std::size_t i : widened) flush_bits(*reader.columns_[i].storage, word, local[i]);
  }
};

std::string Reader::error_at(std::size_t offset, std::string_view what) const {
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(data_, data_ + offset, '\n'));
  return fmt::format("line {}: {}", line, what);
}

std::expected<const char*, std::string> Reader::read_header() {
  const char* p = data_;
  // The scan looks no further than the longest header allowed; a record cut there is too long
  // unless it ended with its line feed right at the cut.
  const bool cut = static_cast<std::size_t>(end_ - p) > options_.max_header_bytes;
  const char* const scan_end = cut ? p + options_.max_header_bytes : end_;
  ScanResult r = scan_record(p, scan_end, [&](std::size_t, const Field& f) {
    names_.push_back(f.escaped ? unescape(f) : std::string(f.begin, f.end));
    return true;
  });
  const bool ended_by_line_feed = r.error == ScanError::None && r.next > p && r.next[-1] == '\n';
  if (cut && !ended_by_line_feed &&
      (r.next == scan_end || r.error == ScanError::UnterminatedQuote)) {
    names_.clear();
    return std::unexpected(error_at(0, fmt::format("the header line is longer than {} bytes",
                                                   options_.max_header_bytes)));
  }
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
  std::vector<TypeEvidence> seen(k);
  std::size_t rows = 0;
  const std::size_t limit = std::min(options_.infer_rows, options_.max_rows.value_or(SIZE_MAX));
  while (p < end_ && rows < limit) {
    if (const char* next = skip_blank_line(p, end_)) {
      p = next;
      continue;
    }
    ScanResult r = scan_record(p, end_, [&](std::size_t i, const Field& f) {
      if (i >= k) return false;
      seen[i].observe(f);
      return true;
    });
    if (r.error != ScanError::None) break;  // reported by the full parse
    p = r.next;
    ++rows;
  }
  types_.resize(k);
  strict_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    strict_[i] = options_.float_column && names_[i] == *options_.float_column;
    types_[i] = strict_[i] ? DataType::Float64 : seen[i].type();
  }
}

bool Reader::store_field(std::size_t column, std::size_t row, const Field& f, const Piece& in,
                         LocalColumn& local, ReadError& error) {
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
      error = {in.at(b), "field longer than 4 GiB"};
      return false;
    }
    if (f.escaped) [[unlikely]] {
      const std::string text = unescape(f);
      sink.offsets[row] = local.owned.size() | Column::kOwnedText;
      sink.lengths[row] = static_cast<std::uint32_t>(text.size());
      local.owned += text;
    } else {
      sink.offsets[row] = in.at(b);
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
  if (strict_[column]) {
    const std::string_view value(b, static_cast<std::size_t>(e - b));
    error = {in.at(f.begin),
             fmt::format("could not parse \"{}\" as {} in column '{}'",
                         text::utf8_prefix(value, 64), type_name(sink.type), names_[column])};
    return false;
  }
  local.misfit = true;  // the column is read again with a wider type after this pass
  return true;
}

// A field of a column that is not stored: only whether it fits the column's type matters, and
// for an i64 column that does not, whether it is a number at all (see widen_misfit_columns).
bool Reader::check_field(std::size_t column, const Field& f, const Piece& in, LocalColumn& local,
                         ReadError& error) const {
  const auto len = static_cast<std::size_t>(f.end - f.begin);
  if (len > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    error = {in.at(f.begin), "field longer than 4 GiB"};
    return false;
  }
  const DataType type = types_[column];
  if (!check_unread_ || type == DataType::Utf8 || local.not_numeric || len == 0) return true;
  const char* b = f.begin;
  const char* e = f.end;
  std::string unescaped;
  if (f.escaped) [[unlikely]] {
    unescaped = unescape(f);
    b = unescaped.data();
    e = b + unescaped.size();
  }
  if (!local.misfit) {
    std::int64_t iv;
    double dv;
    std::uint8_t bv;
    switch (type) {
      case DataType::Int64:
        if (parse_i64(b, e, iv)) return true;
        break;
      case DataType::Float64:
        if (parse_f64(b, e, dv)) return true;
        break;
      default:
        if (parse_bool(b, e, bv)) return true;
        break;
    }
    local.misfit = true;
    if (type != DataType::Int64) {
      local.not_numeric = true;
      return true;
    }
  }
  double dv;
  if (!parse_f64(b, e, dv)) local.not_numeric = true;
  return true;
}

Piece Reader::piece(const char* from, const char* to, PieceBuffer& buffer) const {
  const auto offset = static_cast<std::size_t>(from - data_);
  if (descriptor_ >= 0) {
    const auto n = static_cast<std::size_t>(to - from);
    char* room = buffer.room(n);
    const auto got = pread_up_to(descriptor_, room, n, static_cast<std::size_t>(from - origin_));
    if (got && *got == n) {
      return {room, room + n, offset};
    }
  }
  return {from, end_, offset};
}

template <class Store>
std::expected<void, ReadError> Reader::parse_chunk(Chunk& chunk, Store& store) {
  PieceBuffer buffer;
  // A chunk's records end at its stop (both are row starts by the quote count), so a piece that
  // ends there holds every byte the scans below look at.
  const Piece in = piece(chunk.start, chunk.stop, buffer);
  const char* p = in.begin;
  const char* const stop = in.begin + (chunk.stop - chunk.start);
  const std::size_t row0 = chunk.first_row;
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
      return ReadError{in.at(checked) + static_cast<std::size_t>(bad), "invalid UTF-8"};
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
      // A mapped chunk may be tens of MiB: the stop is looked at with each window too.
      if (stop_requested()) {
        return std::unexpected(ReadError{in.at(p), std::string(kCsvReadStopped)});
      }
      const char* target = static_cast<std::size_t>(stop - p) > kWindow ? p + kWindow : stop;
      if (auto bad = check_to(target)) return std::unexpected(std::move(*bad));
    }
    if (const char* next = skip_blank_line(p, in.end)) {
      p = next;
      continue;
    }
    if (row - row0 == chunk.upper) {
      return std::unexpected(ReadError{in.at(p), "more rows than counted (malformed quoting)"});
    }
    if ((row - row0) % kRowMarkStep == 0 && chunk.marks.size() == (row - row0) / kRowMarkStep) {
      chunk.marks.push_back(in.at(p));
    }
    seen = 0;
    ScanResult r = scan_record(p, in.end, [&](std::size_t i, const Field& f) {
      if (i >= k) {
        error = {in.at(f.begin), fmt::format("found more fields than the {} of the header", k)};
        return false;
      }
      seen = i + 1;
      return store.field(i, row, f, in, error);
    });
    if (r.error != ScanError::None) {
      // An invalid byte before the place of the error is reported first.
      const char* at = r.error == ScanError::Sink ? in.place(error.offset) : r.error_at;
      if (auto bad = check_to(std::min(at, stop))) return std::unexpected(std::move(*bad));
      if (r.error == ScanError::Sink) return std::unexpected(std::move(error));
      return std::unexpected(
          ReadError{in.at(r.error_at), std::string(scan_error_text(r.error))});
    }
    for (std::size_t i = seen; i < k; ++i) store.missing(i, row);  // a short line
    p = r.next;
    ++row;
    if ((row & 63) == 0) store.flush((row - 1) >> 6);
  }
  if (auto bad = check_to(stop)) return std::unexpected(std::move(*bad));
  if (p != stop) {
    return std::unexpected(
        ReadError{in.at(stop), "record crosses a chunk boundary (malformed quoting)"});
  }
  if ((row & 63) != 0) store.flush(row >> 6);
  chunk.rows = row - row0;
  return {};
}

// Runs one parse pass over every chunk in parallel; the error at the lowest offset, if any.
template <class MakeStore>
std::optional<ReadError> Reader::parse_chunks(MakeStore make_store) {
  std::vector<std::optional<ReadError>> errors(chunks_.size());
  oneapi::tbb::parallel_for(std::size_t{0}, chunks_.size(), [&](std::size_t c) {
    Chunk& ch = chunks_[c];
    if (ch.start >= ch.stop || stop_requested()) return;
    auto store = make_store(ch);
    auto parsed = parse_chunk(ch, store);
    if (!parsed) errors[c] = std::move(parsed.error());
  });
  std::optional<ReadError> first;
  for (auto& e : errors) {
    if (e && (!first || e->offset < first->offset)) first = std::move(e);
  }
  return first;
}

// With a row limit, where the limit ends the input, so that nothing after it is parsed.
const char* Reader::row_limit_end(const char* body) const {
  const char* p = body;
  std::size_t rows = 0;
  while (p < end_ && rows < *options_.max_rows) {
    if (const char* next = skip_blank_line(p, end_)) {
      p = next;
      continue;
    }
    ScanResult r = scan_record(p, end_, [](std::size_t, const Field&) { return true; });
    if (r.error != ScanError::None) return end_;  // the parse reports it
    p = r.next;
    ++rows;
  }
  return p;
}

// Cuts [body, stop) into chunks: counting ranges tile [body, stop - 1), a quote count per range
// tells where each chunk's first row starts and a line-feed count how many rows it can hold.
// Returns the rows all chunks can hold (blank lines included).
std::size_t Reader::plan_chunks(const char* body, const char* stop) {
  const std::size_t span = static_cast<std::size_t>(stop - body);
  if (span == 0) return 0;
  const std::size_t threads =
      static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  // Each chunk keeps some state per column: a chunk of at least 1 KiB per column keeps that
  // state small next to the bytes parsed, so that a very wide file costs no more than a long one.
  const std::size_t min_chunk = std::max(std::size_t{1} << 20, names_.size() << 10);
  std::size_t n_chunks = 1;
  if (descriptor_ >= 0) {
    // Chunks that are read into buffers stay about as small as the buffers that are kept, so
    // that those stay in use and a chunk's bytes stay in the cache while it is parsed.
    n_chunks = std::max<std::size_t>(1, span / std::max(min_chunk, kPieceChunkBytes));
  } else if (span >= 4 * min_chunk && threads > 1) {
    const std::size_t max_chunk = std::max(min_chunk, std::size_t{64} << 20);
    const std::size_t target = std::clamp<std::size_t>(span / (threads * 4), min_chunk, max_chunk);
    n_chunks = std::max<std::size_t>(1, span / target);
  }
  chunks_.resize(n_chunks);
  const std::size_t count_span = span - 1;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    chunks_[c].count_begin = body + (count_span * c) / n_chunks;
    chunks_[c].count_end = body + (count_span * (c + 1)) / n_chunks;
  }
  oneapi::tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
    if (stop_requested()) return;  // the caller sees the stop once the pass has returned
    PieceBuffer buffer;
    const Piece in = piece(chunks_[c].count_begin, chunks_[c].count_end, buffer);
    const auto length = chunks_[c].count_end - chunks_[c].count_begin;
    chunks_[c].count = count_chunk(in.begin, in.begin + length);
  });
  std::uint64_t quotes = 0;
  std::size_t total_upper = 0;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    Chunk& ch = chunks_[c];
    ch.quotes_before = quotes;
    const bool odd = (quotes & 1U) != 0;
    ch.upper = (c == 0 ? 1 : 0) + (odd ? ch.count.lf_odd : ch.count.lf_even);
    ch.first_row = total_upper;
    total_upper += ch.upper;
    quotes += ch.count.quotes;
  }
  oneapi::tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
    Chunk& ch = chunks_[c];
    ch.start = c == 0 ? body : first_row_start(ch.count_begin, stop, (ch.quotes_before & 1U) != 0);
  });
  for (std::size_t c = 0; c < n_chunks; ++c) {
    chunks_[c].stop = c + 1 < n_chunks ? chunks_[c + 1].start : stop;
    chunks_[c].local.resize(names_.size());
  }
  return total_upper;
}

void Reader::allocate_column(std::size_t column, DataType type, std::size_t rows) {
  columns_[column] = {type, ColumnAccess::allocate(type, rows)};
  ColumnStorage& st = *columns_[column].storage;
  sinks_[column] = {type,          st.i64.get(),          st.f64.get(), st.bools.get(),
                    st.text_offsets.get(), st.text_lengths.get()};
}

// A column whose inferred type could not hold some later value is read again as text, which
// holds anything; assemble_columns then narrows it to f64 when every value is a number. Only
// such columns are stored in this pass, so a file whose values all fit pays nothing for it.
std::expected<std::vector<std::size_t>, ReadError> Reader::widen_misfit_columns(
    std::size_t capacity) {
  const std::size_t k = names_.size();
  std::vector<std::size_t> widened;
  std::vector<std::uint8_t> is_widened(k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    if (selected_[i] == 0) continue;  // an unread column's misfit only settles its type
    for (const Chunk& ch : chunks_) {
      if (ch.local[i].misfit) {
        widened.push_back(i);
        is_widened[i] = 1;
        break;
      }
    }
  }
  if (widened.empty()) return widened;
  for (const std::size_t i : widened) {
    types_[i] = DataType::Utf8;
    allocate_column(i, DataType::Utf8, capacity);
    for (Chunk& ch : chunks_) ch.local[i] = LocalColumn{};
  }
  auto error = parse_chunks(
      [&](Chunk& ch) { return StoreWidened{*this, ch.local, widened, is_widened}; });
  if (error) return std::unexpected(std::move(*error));
  return widened;
}

// Moves rows down over the room counted for skipped blank lines (rare: only then do rows
// move). Returns the row count.
std::size_t Reader::close_blank_line_gaps(std::size_t capacity) {
  const std::size_t k = names_.size();
  std::size_t rows = 0;
  for (Chunk& ch : chunks_) {
    if (ch.first_row != rows && ch.rows > 0) {
      for (std::size_t i = 0; i < k; ++i) {
        if (selected_[i] == 0) continue;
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
  if (rows != capacity) {
    for (std::size_t i = 0; i < k; ++i) {
      if (selected_[i] != 0) clear_bits_from(columns_[i].storage->validity.get(), rows, capacity);
    }
  }
  return rows;
}

// The finished columns. Unescaped texts get one owned buffer per column, the chunks' parts
// placed one after another; a widened column whose values are all numbers becomes f64.
std::expected<std::vector<Column>, std::string> Reader::assemble_columns(
    std::size_t rows, std::span<const std::size_t> widened) {
  const std::size_t k = names_.size();
  std::vector<Column> out;
  out.reserve(k);
  std::vector<std::size_t> position(k, 0);  // of column i in `out`
  for (std::size_t i = 0; i < k; ++i) {
    if (selected_[i] == 0) continue;
    position[i] = out.size();
    ColumnStorage& s = *columns_[i].storage;
    std::size_t nulls = 0;
    std::size_t owned_total = 0;
    for (const Chunk& ch : chunks_) {
      nulls += ch.local[i].nulls;
      owned_total += ch.local[i].owned.size();
    }
    if (types_[i] == DataType::Utf8 && owned_total > 0) {
      s.owned_text.reserve(owned_total);
      for (Chunk& ch : chunks_) {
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
  for (const std::size_t i : widened) {
    TypeEvidence evidence;
    for (const Chunk& ch : chunks_) evidence.merge(ch.local[i].evidence);
    if (!evidence.any || !evidence.can_float) continue;
    auto numbers = cast_to_f64(out[position[i]]);
    if (!numbers) {
      return std::unexpected(fmt::format("column '{}': {}", names_[i], numbers.error()));
    }
    out[position[i]] = std::move(*numbers);
  }
  return out;
}

std::expected<CsvColumns, std::string> Reader::run(bool all_columns) {
  // A stop ends the read between passes; a pass that saw it skipped its remaining chunks, so
  // what it left is not looked at.
  const auto stopped = [] { return std::unexpected(std::string(kCsvReadStopped)); };
  if (stop_requested()) return stopped();
  // A leading byte-order mark is not part of the first name.
  if (end_ - data_ >= 3 && std::memcmp(data_, "\xEF\xBB\xBF", 3) == 0) data_ += 3;
  if (data_ == end_) return CsvColumns{};

  auto header_end = read_header();
  if (!header_end) return std::unexpected(std::move(header_end.error()));
  const char* const body = *header_end;
  skip_blank_lines_ = names_.size() != 1;
  infer_types(body);
  select_columns(all_columns);

  const char* const stop = options_.max_rows && body < end_ ? row_limit_end(body) : end_;
  // Storage for every counted line; blank lines, if any, are squeezed out afterwards.
  const std::size_t capacity = plan_chunks(body, stop);
  if (stop_requested()) return stopped();
  const std::size_t k = names_.size();
  columns_.resize(k);
  sinks_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (selected_[i] != 0) allocate_column(i, types_[i], capacity);
  }

  // Offsets are relative to the bytes after a byte-order mark; lines count the same.
  auto error = parse_chunks([&](Chunk& ch) { return StoreSelected{*this, ch.local}; });
  if (stop_requested()) return stopped();
  if (error) return std::unexpected(error_at(error->offset, error->what));
  auto widened = widen_misfit_columns(capacity);
  if (stop_requested()) return stopped();
  if (!widened) return std::unexpected(error_at(widened.error().offset, widened.error().what));
  const std::size_t rows = close_blank_line_gaps(capacity);
  auto columns = assemble_columns(rows, *widened);
  if (!columns) return std::unexpected(std::move(columns.error()));
  CsvColumns read;
  if (check_unread_) {
    read.types = full_read_types(*columns);
    read.rows = row_index();
  }
  read.frame = ColumnAccess::make_frame(std::move(*columns), rows);
  for (std::size_t i = 0; i < selected_.size(); ++i) {
    if (selected_[i] != 0) read.positions.push_back(i);
  }
  read.names = std::move(names_);
  return read;
}

void Reader::select_columns(bool all) {
  const std::size_t k = names_.size();
  selected_.assign(k, all ? 1 : 0);
  check_unread_ = !all && options_.whole_rows;
  if (all) return;
  // Lookups by name find the first column of that name; the float column is always read, as
  // its values may fail the read.
  std::unordered_set<std::string_view> wanted(options_.columns.begin(), options_.columns.end());
  for (std::size_t i = 0; i < k; ++i) {
    const bool first_wanted = wanted.erase(names_[i]) != 0;
    selected_[i] = first_wanted || strict_[i] != 0 ? 1 : 0;
  }
}

// The type of every column as a full read gives it: a read column has it already; an unread
// one keeps its inferred type unless a value did not fit, when it widens as in
// widen_misfit_columns.
std::vector<DataType> Reader::full_read_types(std::span<const Column> read) const {
  std::vector<DataType> types;
  std::size_t next_read = 0;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (selected_[i] != 0) {
      types.push_back(read[next_read++].type());
      continue;
    }
    bool misfit = false, not_numeric = false;
    for (const Chunk& ch : chunks_) {
      misfit = misfit || ch.local[i].misfit;
      not_numeric = not_numeric || ch.local[i].not_numeric;
    }
    types.push_back(!misfit ? types_[i] : !not_numeric ? DataType::Float64 : DataType::Utf8);
  }
  return types;
}

std::shared_ptr<CsvRowIndex> Reader::row_index() const {
  auto index = std::make_shared<CsvRowIndex>();
  index->base = static_cast<std::size_t>(data_ - origin_);
  index->skip_blank_lines = skip_blank_lines_;
  for (const Chunk& ch : chunks_) {
    if (ch.rows > 0) index->parts.push_back({ch.first_row, ch.rows, ch.marks});
  }
  return index;
}

}  // namespace

namespace {

std::expected<CsvColumns, std::string> read_columns(const CsvInput& csv,
                                                    const CsvReadOptions& options, bool all) {
  Reader reader(csv, options);
  try {
    return reader.run(all);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        fmt::format("not enough memory for the columns of {} bytes of CSV", csv.bytes.size()));
  }
}

}  // namespace

std::expected<Frame, std::string> read_csv(CsvInput csv, const CsvReadOptions& options) {
  auto read = read_columns(csv, options, true);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->frame);
}

std::expected<CsvColumns, std::string> read_csv_columns(CsvInput csv,
                                                        const CsvReadOptions& options) {
  return read_columns(csv, options, false);
}

std::expected<Frame, std::string> read_csv_row(std::span<const std::byte> csv,
                                               const CsvColumns& read, std::size_t row) {
  if (!read.rows) return std::unexpected(std::string("the read kept no whole rows"));
  const CsvRowIndex& index = *read.rows;
  const auto part = std::ranges::find_if(index.parts, [&](const CsvRowIndex::Part& p) {
    return row >= p.first_row && row < p.first_row + p.rows;
  });
  if (part == index.parts.end()) return std::unexpected(fmt::format("no row {}", row));
  const char* const data = reinterpret_cast<const char*>(csv.data()) + index.base;
  const char* const end = reinterpret_cast<const char*>(csv.data()) + csv.size();
  const std::size_t local = row - part->first_row;
  const char* p = data + part->marks[local / kRowMarkStep];
  const auto skip_blank = [&] {
    while (index.skip_blank_lines && p < end) {
      const char* next = blank_line_end(p, end);
      if (next == nullptr) break;
      p = next;
    }
  };
  for (std::size_t skipped = 0; skipped < local % kRowMarkStep; ++skipped) {
    skip_blank();
    p = scan_record(p, end, [](std::size_t, const Field&) { return true; }).next;
  }
  skip_blank();
  std::vector<Field> fields;
  scan_record(p, end, [&](std::size_t, const Field& f) {
    fields.push_back(f);
    return true;
  });

  std::vector<Column> columns;
  for (std::size_t i = 0; i < read.names.size(); ++i) {
    const std::string& name = read.names[i];
    const DataType type = read.types[i];
    std::optional<std::string> text;  // the field's value; none when absent
    if (i < fields.size()) {
      const Field& f = fields[i];
      if (f.begin != f.end || (f.quoted && type == DataType::Utf8)) {
        text = f.escaped ? unescape(f) : std::string(f.begin, f.end);
      }
    }
    const char* b = text ? text->data() : nullptr;
    const char* e = text ? text->data() + text->size() : nullptr;
    std::uint8_t valid = 0;
    switch (type) {
      case DataType::Int64: {
        std::int64_t v = 0;
        valid = text && parse_i64(b, e, v) ? 1 : 0;
        columns.push_back(Column::from_i64(name, {&v, 1}, {&valid, 1}));
        break;
      }
      case DataType::Float64: {
        double v = 0.0;
        valid = text && parse_f64(b, e, v) ? 1 : 0;
        columns.push_back(Column::from_f64(name, {&v, 1}, {&valid, 1}));
        break;
      }
      case DataType::Bool: {
        std::uint8_t v = 0;
        valid = text && parse_bool(b, e, v) ? 1 : 0;
        columns.push_back(Column::from_bools(name, {&v, 1}, {&valid, 1}));
        break;
      }
      case DataType::Utf8: {
        const std::optional<std::string_view> value =
            text ? std::optional<std::string_view>(*text) : std::nullopt;
        columns.push_back(Column::from_texts(name, {&value, 1}));
        break;
      }
    }
  }
  return Frame::from_columns(std::move(columns));
}

}  // namespace velkor::frame
