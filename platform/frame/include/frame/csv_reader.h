// Parallel CSV reader: header line, comma separator, double-quote quoting with "" escapes, strict
// UTF-8, empty field = absent, LF or CR LF line ends, types inferred from the first rows and
// widened where a later value does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"

namespace velkor::frame {

//! The text to read. `bytes` always holds it. `descriptor`, when not -1, is a file (borrowed) that
//! holds exactly those bytes from offset 0 and cannot change while the read runs (a sealed memory
//! file): the passes over the whole text then read it in small pieces with pread into buffers
//! that are reused, and touch `bytes` only where a text value is kept or a row is read again.
//! A fresh mapping costs a page-table fill at the first touch of each page; a reused buffer does
//! not.
struct CsvInput {
  CsvInput(std::span<const std::byte> text, int fd = -1) noexcept  // NOLINT: a span is an input
      : bytes(text), descriptor(fd) {}
  std::span<const std::byte> bytes;
  int descriptor = -1;
};

struct CsvReadOptions {
  //! Data rows (after the header) looked at to choose each column's type: i64 when every
  //! non-empty value there is an integer, else f64 when every one is a number, else bool when
  //! every one is true/false (any case), else str. A column with no value there is str.
  std::size_t infer_rows = 128;
  //! Read at most this many data rows.
  std::optional<std::size_t> max_rows;
  //! Columns of this name are read as f64 whatever inference says, and a value there that is
  //! not a number fails the read. In every other column a later value that does not fit the
  //! inferred type widens the column instead: i64 to f64 when every value is a number, else to
  //! str (f64 and bool columns widen to str), as if inference had seen every row.
  std::optional<std::string> float_column;
  //! Only for read_csv_columns: the names of the columns to convert and store (the float column
  //! always is). Every other column is still split and checked as in a full read (UTF-8,
  //! quoting, field counts) but holds no values. A name the header lacks selects nothing.
  std::vector<std::string> columns;
  //! Only for read_csv_columns: also check each value of the other columns against its type,
  //! so that read_csv_row can give whole rows with the types a full read would give.
  bool whole_rows = false;
  //! A header line longer than this many bytes fails the read once that many are scanned (a
  //! caller that refuses long headers need not wait for a huge one to be read).
  std::size_t max_header_bytes = SIZE_MAX;
  //! A stop asked for here ends the read with kCsvReadStopped: each pass looks once per chunk
  //! of the input (a few MiB), so that a read that nobody waits for any more ends soon.
  std::stop_token stop;
};

//! The error of a read whose stop was asked for.
inline constexpr std::string_view kCsvReadStopped = "the read was stopped before it ended";

//! Reads `csv` into a frame. Text columns borrow `csv` where no unescaping was needed, so the
//! bytes must outlive the frame. Parallel steps run with oneTBB in the caller's task_arena.
//! Blank lines are skipped, except in a file of one column, where a blank line is a row whose
//! value is absent; a line with fewer fields than the header gets absent values, one with more
//! fails. An empty input gives a frame without columns. The error text names the
//! line (counted from 1, header included) and what was wrong.
std::expected<Frame, std::string> read_csv(CsvInput csv, const CsvReadOptions& options);

struct CsvRowIndex;  // where rows start, to find them again

//! What read_csv_columns gives: the selected columns, and the whole header.
struct CsvColumns {
  //! The selected columns that the header has, in file order, with the rows of a full read.
  Frame frame;
  //! Every column name of the header, in order.
  std::vector<std::string> names;
  //! For each column of `frame`, its position in the header.
  std::vector<std::size_t> positions;
  //! With whole_rows: the type every column of the header has in a full read, in order.
  std::vector<DataType> types;
  std::shared_ptr<const CsvRowIndex> rows;
};

//! Reads only the columns that options.columns names: the same rows, values and errors as
//! read_csv gives for them, without the time and memory of the others.
std::expected<CsvColumns, std::string> read_csv_columns(CsvInput csv,
                                                        const CsvReadOptions& options);

//! Row `row` of a read_csv_columns read of the same `csv` (made with whole_rows), every column
//! in it, as a one-row frame with the values and types a full read gives the row. An error when
//! the read was made without whole_rows or has no such row.
std::expected<Frame, std::string> read_csv_row(std::span<const std::byte> csv,
                                               const CsvColumns& read, std::size_t row);

}  // namespace velkor::frame
