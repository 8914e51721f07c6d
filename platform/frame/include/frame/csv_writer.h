// CSV writer: comma separator; a text holding '"', ',', LF or CR is quoted with "" doubling, an
// empty text is written as "", an absent value as an empty field (in a one-column table an empty
// line, which the reader takes for an absent value); numbers and booleans are never quoted;
// floats in their shortest round-trip form; a line feed ends every line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "frame/frame.h"

namespace velkor::frame {

//! Appends one row at a time to `out`, which the caller may drain between rows.
class CsvWriter {
 public:
  explicit CsvWriter(std::string& out) : out_(&out) {}

  //! A text is scanned and copied this many bytes at a time when `stop` may end it.
  static constexpr std::size_t kStopPieceBytes = std::size_t{4} << 20;

  void null();
  void text(std::string_view value);
  //! As text(value), for a value that may be far longer than a row: `stop` is looked at before
  //! each piece of kStopPieceBytes that is scanned or copied, so that writing one huge value
  //! can end early. False when it did: the value is then half written and the caller drops
  //! what it wrote since the row began.
  bool text(std::string_view value, const std::stop_token& stop) {
    if (value.size() > kStopPieceBytes) return long_text(value, stop);
    text(value);
    return true;
  }
  void i64(std::int64_t value);
  void f64(double value);
  void boolean(bool value);
  void end_row();

 private:
  void separator();
  bool long_text(std::string_view value, const std::stop_token& stop);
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
