// CSV writer: quoting, empty text versus absent value, float texts, and reading back what was
// written.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "frame/csv_reader.h"
#include "frame/csv_writer.h"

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
                    TextCase{"cr\ronly", "cr\ronly"}, TextCase{" spaced ", " spaced "}));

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

TEST(Writer, HeaderOnlyFrame) {
  const std::string csv = "a,\"b,c\"\n";
  auto f = read_csv(std::as_bytes(std::span<const char>(csv.data(), csv.size())), {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(write_csv(*f), csv);
}

}  // namespace
}  // namespace velkor::frame
