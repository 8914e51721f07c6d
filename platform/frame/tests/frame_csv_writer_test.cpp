// CSV writer: quoting, empty text versus absent value, float texts, and reading back what was
// written (one-column tables with absent values, texts holding CR).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frame/csv_reader.h"
#include "frame/csv_writer.h"
#include "frame/kernels.h"

namespace velkor::frame {
namespace {

struct TextCase {
  std::string value;
  std::string written;
};

class TextField : public testing::TestWithParam<TextCase> {};

TEST_P(TextField, QuotesOnlyWhereNeeded) {
  std::string out;
  CsvWriter w(out);
  w.text(GetParam().value);
  EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, TextField,
    testing::Values(TextCase{"plain", "plain"}, TextCase{"", "\"\""}, TextCase{"a,b", "\"a,b\""},
                    TextCase{"say \"hi\"", "\"say \"\"hi\"\"\""}, TextCase{"two\nlines", "\"two\nlines\""},
                    TextCase{"cr\ronly", "\"cr\ronly\""}, TextCase{"ends\r", "\"ends\r\""}, TextCase{" spaced ", " spaced "}));

// A text longer than a piece, written with a stop that may end it: the same bytes as text()
// writes, after another value of the row too, with a quote in any piece making the whole value
// quoted; a stop asked for before leaves it unwritten.
TEST(Writer, LongTextWrittenInPiecesIsTheSameText) {
  const std::size_t size = 2 * CsvWriter::kStopPieceBytes + 5;
  std::string plain(size, 'x');
  std::string quote_in_last_piece = plain;
  quote_in_last_piece[size - 3] = '"';
  std::string comma_in_first_piece = plain;
  comma_in_first_piece[1] = ',';
  std::stop_source never;
  for (const std::string* value : {&plain, &quote_in_last_piece, &comma_in_first_piece}) {
    std::string whole, in_pieces;
    CsvWriter expected(whole), written(in_pieces);
    expected.i64(7);
    expected.text(*value);
    expected.end_row();
    written.i64(7);
    EXPECT_TRUE(written.text(*value, never.get_token()));
    written.end_row();
    EXPECT_EQ(in_pieces.size(), whole.size());
    EXPECT_TRUE(in_pieces == whole);  // not EXPECT_EQ: a failure would print megabytes
  }
  std::stop_source stopped;
  stopped.request_stop();
  std::string out;
  CsvWriter writer(out);
  EXPECT_FALSE(writer.text(plain, stopped.get_token()));
  EXPECT_LT(out.size(), plain.size());
}

TEST(Writer, RowsOfMixedValues) {
  std::string out;
  CsvWriter w(out);
  w.i64(-5);
  w.null();
  w.f64(2.5);
  w.boolean(true);
  w.text("");
  w.end_row();
  w.null();
  w.null();
  w.end_row();
  EXPECT_EQ(out, "-5,,2.5,true,\"\"\n,\n");
}

TEST(Writer, FloatTexts) {
  EXPECT_EQ(csv_float_text(3.0), "3.0");
  EXPECT_EQ(csv_float_text(0.1), "0.1");
  EXPECT_EQ(csv_float_text(1e300), "1e+300");
  EXPECT_EQ(csv_float_text(-0.0), "-0.0");
  EXPECT_EQ(csv_float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(csv_float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Writer, WhatIsWrittenReadsBackTheSame) {
  const std::string csv =
      "id,name,value,flag\n1,\"a,b\",0.1,true\n2,,1e+300,false\n3,\"\",-0.0,\n,\"q\"\"\",NaN,true\n";
  auto f = read_csv(std::as_bytes(std::span<const char>(csv.data(), csv.size())), {});
  ASSERT_TRUE(f.has_value()) << f.error();
  const std::string written = write_csv(*f);
  EXPECT_EQ(written,
            "id,name,value,flag\n1,\"a,b\",0.1,true\n2,,1e+300,false\n3,\"\",-0.0,\n,\"q\"\"\",NaN,true\n");
  auto again = read_csv(std::as_bytes(std::span<const char>(written.data(), written.size())), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(write_csv(*again), written);
}

// Tables written and read back must hold the same values: a one-column table's absent value is
// an empty line, and a text ending in CR keeps it.
struct RoundTripCase {
  const char* name;
  std::vector<Column> columns;
  std::string written;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackTheSameValues) {
  const RoundTripCase& c = GetParam();
  auto table = Frame::from_columns(c.columns);
  ASSERT_TRUE(table.has_value()) << table.error();
  const std::string written = write_csv(*table);
  EXPECT_EQ(written, c.written);
  auto again = read_csv(std::as_bytes(std::span<const char>(written.data(), written.size())), {});
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_EQ(again->num_rows(), table->num_rows());
  ASSERT_EQ(again->columns().size(), table->columns().size());
  for (std::size_t col = 0; col < table->columns().size(); ++col) {
    for (std::size_t row = 0; row < table->num_rows(); ++row) {
      EXPECT_EQ(display_value(again->columns()[col], row),
                display_value(table->columns()[col], row))
          << "column " << col << ", row " << row;
    }
  }
}

const std::int64_t kInts[] = {1, 0, 3, 0};
const std::uint8_t kSecondAndLastAbsent[] = {1, 0, 1, 0};
const std::int64_t kFiveInts[] = {1, 2, 3, 4, 5};
const std::optional<std::string_view> kTexts[] = {"x", std::nullopt, "", "ends\r", "a\rb"};

INSTANTIATE_TEST_SUITE_P(
    Writer, RoundTrip,
    testing::Values(
        RoundTripCase{"one_column_numbers_with_absent_values",
                      {Column::from_i64("n", kInts, kSecondAndLastAbsent)},
                      "n\n1\n\n3\n\n"},
        RoundTripCase{"one_column_texts",
                      {Column::from_texts("t", kTexts)},
                      "t\nx\n\n\"\"\n\"ends\r\"\n\"a\rb\"\n"},
        RoundTripCase{"text_ending_in_cr_before_another_column",
                      {Column::from_texts("t", kTexts), Column::from_i64("n", kFiveInts)},
                      "t,n\nx,1\n,2\n\"\",3\n\"ends\r\",4\n\"a\rb\",5\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Writer, HeaderOnlyFrame) {
  const std::string csv = "a,\"b,c\"\n";
  auto f = read_csv(std::as_bytes(std::span<const char>(csv.data(), csv.size())), {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(write_csv(*f), csv);
}

}  // namespace
}  // namespace velkor::frame
