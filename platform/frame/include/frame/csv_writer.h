// CSV writer: comma separator; a text holding '"', ',', LF or CR is quoted with "" doubling, an
// empty text is written as "", an absent value as an empty field (in a one-column table an empty
// line, which the reader takes for an absent value); numbers and booleans are never quoted;
// floats in their shortest round-trip form; a line feed ends every line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/frame.h"

namespace velkor::frame {

//! Appends one row at a time to `out`, which the caller may drain between rows.
class CsvWriter {
 public:
  explicit CsvWriter(std::string& out) : out_(&out) {}

  void null();
  void text(std::string_view value);
  void i64(std::int64_t value);
  void f64(double value);
  void boolean(bool value);
  void end_row();

 private:
  void separator();
  std::string* out_;
  bool row_started_ = false;
};

//! The header line (names written as texts) followed by every row.
std::string write_csv(const Frame& frame);

//! Appends rows [first, last) of `frame` to `writer`.
void write_rows(CsvWriter& writer, const Frame& frame, std::size_t first, std::size_t last);

//! The text a float gets in CSV output: shortest round trip, ".0" added to whole numbers so the
//! value reads back as a float; "NaN", "inf", "-inf" for the others.
std::string csv_float_text(double value);

}  // namespace velkor::frame
