// CSV writer: one row at a time into a caller's string, so large results can be written in
// batches; write_csv renders a whole frame.
#include "frame/csv_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velkor::frame {
namespace {

// Bytes that make a text quoted. A CR is among them: unquoted before a line feed, the reader
// would take it for a CR LF end.
constexpr std::array<bool, 256> kNeedsQuotes = [] {
  std::array<bool, 256> t{};
  for (const char c : {'"', ',', '\n', '\r'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool needs_quotes(std::string_view value) noexcept {
  for (const char c : value) {
    if (kNeedsQuotes[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

// The shortest text that reads back as `value`; a whole number keeps a fractional part so that
// it reads back as a float. Written into `buf` (at least 32 bytes); returns its end.
char* float_chars(double value, char* buf, std::size_t size) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, buf);
  if (std::isinf(value)) return value > 0 ? std::copy_n("inf", 3, buf) : std::copy_n("-inf", 4, buf);
  char* end = std::to_chars(buf, buf + size, value).ptr;
  if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

}  // namespace

std::string csv_float_text(double value) {
  char buf[64];
  return std::string(buf, float_chars(value, buf, sizeof buf));
}

// Appends at most `most` bytes that `write(p)` puts at p, returning their end: the bytes go
// straight into the string, without a size check per piece.
template <class Write>
void put(std::string& out, std::size_t most, Write&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write(p + at) - p);
  });
}

void CsvWriter::separator() {
  if (row_started_) out_->push_back(',');
  row_started_ = true;
}

void CsvWriter::null() { separator(); }

void CsvWriter::text(std::string_view value) {
  const bool comma = row_started_;
  row_started_ = true;
  if (value.empty()) {
    put(*out_, 3, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      *p++ = '"';
      return p;
    });
    return;
  }
  if (!needs_quotes(value)) {
    put(*out_, value.size() + 1, [&](char* p) {
      if (comma) *p++ = ',';
      std::memcpy(p, value.data(), value.size());
      return p + value.size();
    });
    return;
  }
  put(*out_, 2 * value.size() + 3, [&](char* p) {
    if (comma) *p++ = ',';
    *p++ = '"';
    for (const char c : value) {
      if (c == '"') *p++ = '"';
      *p++ = c;
    }
    *p++ = '"';
    return p;
  });
}

bool CsvWriter::long_text(std::string_view value, const std::stop_token& stop) {
  const std::size_t pieces = (value.size() + kStopPieceBytes - 1) / kStopPieceBytes;
  const auto piece = [&](std::size_t n) {
    return value.substr(n * kStopPieceBytes, kStopPieceBytes);
  };
  bool quoted = false;
  for (std::size_t n = 0; n < pieces && !quoted; ++n) {
    if (stop.stop_requested()) return false;
    quoted = needs_quotes(piece(n));
  }
  separator();
  // Room for the whole value at once (its pages are touched only as they are written).
  out_->reserve(out_->size() + value.size() + 2);
  if (quoted) out_->push_back('"');
  for (std::size_t n = 0; n < pieces; ++n) {
    if (stop.stop_requested()) return false;
    const std::string_view part = piece(n);
    if (!quoted) {
      out_->append(part);
      continue;
    }
    put(*out_, 2 * part.size(), [&](char* p) {
      for (const char c : part) {
        if (c == '"') *p++ = '"';
        *p++ = c;
      }
      return p;
    });
  }
  if (quoted) out_->push_back('"');
  return true;
}

void CsvWriter::i64(std::int64_t value) {
  const bool comma = row_started_;
  row_started_ = true;
  put(*out_, 21, [&](char* p) {
    if (comma) *p++ = ',';
    return std::to_chars(p, p + 20, value).ptr;
  });
}

void CsvWriter::f64(double value) {
  const bool comma = row_started_;
  row_started_ = true;
  put(*out_, 65, [&](char* p) {
    if (comma) *p++ = ',';
    return float_chars(value, p, 64);
  });
}

void CsvWriter::boolean(bool value) {
  const bool comma = row_started_;
  row_started_ = true;
  put(*out_, 6, [&](char* p) {
    if (comma) *p++ = ',';
    const std::string_view word = value ? "true" : "false";
    std::memcpy(p, word.data(), word.size());
    return p + word.size();
  });
}

void CsvWriter::end_row() {
  out_->push_back('\n');
  row_started_ = false;
}

void write_rows(CsvWriter& writer, const Frame& frame, std::size_t first, std::size_t last) {
  const auto columns = frame.columns();
  for (std::size_t row = first; row < last; ++row) {
    for (const Column& c : columns) {
      if (!c.is_valid(row)) {
        writer.null();
        continue;
      }
      switch (c.type()) {
        case DataType::Int64: writer.i64(c.i64()[row]); break;
        case DataType::Float64: writer.f64(c.f64()[row]); break;
        case DataType::Bool: writer.boolean(c.bools()[row] != 0); break;
        case DataType::Utf8: writer.text(c.text(row)); break;
      }
    }
    writer.end_row();
  }
}

std::string write_csv(const Frame& frame) {
  std::string out;
  CsvWriter writer(out);
  for (const Column& c : frame.columns()) writer.text(c.name());
  writer.end_row();
  write_rows(writer, frame, 0, frame.num_rows());
  return out;
}

}  // namespace velkor::frame
