// Reading some columns of a CSV text: the columns read, the whole rows read again afterwards and
// the errors must be exactly those of a full read of the same text.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "frame/csv_reader.h"
#include "frame/kernels.h"
#include "support/memfd_text.h"

namespace velkor::frame {
namespace {

// Views the string's own storage without copying, so the string must outlive every read made from
// the span.
std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// Each type name is followed by a space, e.g. "i64 f64 " for two columns, so the whole string
// compares both the order and the count.
std::string types(const Frame& f) {
  std::string out;
  for (const Column& c : f.columns()) out += std::string(type_name(c.type())) + " ";
  return out;
}

// A row that row_display_texts gives nothing for becomes an empty string, so it matches only
// another missing row.
std::string row_text(const Frame& f, std::size_t row) {
  std::string out;
  for (const std::string& t : row_display_texts(f, row).value_or(std::vector<std::string>{})) {
    out += t + "|";
  }
  return out;
}

// Reads `selected` of `csv`, given as a memory file as the service reads it, and compares, with
// every column and every `step`-th row, against a full read of the bytes with the same options.
void expect_like_full_read(const std::string& csv, std::vector<std::string> selected,
                           CsvReadOptions options = {}, std::size_t step = 1) {
  // The reference read runs before the options gain a selection, so it uses the caller's options
  // on every column.
  auto full = read_csv(bytes(csv), options);
  ASSERT_TRUE(full.has_value()) << full.error();
  options.columns = selected;
  // Without whole_rows, read_csv_row refuses the result, as WholeRowsOnlyWhenAsked checks.
  options.whole_rows = true;
  const UniqueFd file = velkor::testing::memfd_with(csv);
  auto part = read_csv_columns(CsvInput(bytes(csv), file.get()), options);
  ASSERT_TRUE(part.has_value()) << part.error();

  std::vector<std::string> names;
  for (const Column& c : full->columns()) names.push_back(c.name());
  // The names list every header column in order, not only the selected ones.
  EXPECT_EQ(part->names, names);
  EXPECT_EQ(part->frame.num_rows(), full->num_rows());
  // With step 997, only rows 0, 997, 1994 and so on are compared, which keeps the large input
  // quick.
  for (const Column& c : part->frame.columns()) {
    const Column* whole = full->column(c.name());
    ASSERT_NE(whole, nullptr) << c.name();
    EXPECT_EQ(c.type(), whole->type()) << c.name();
    for (std::size_t r = 0; r < c.size(); r += step) {
      ASSERT_EQ(display_value(c, r), display_value(*whole, r)) << c.name() << " row " << r;
    }
  }
  // Each row is read again from the bytes as a one-row frame; its types must equal the full
  // read's, so a column widened by a late value shows up here even when it was never selected.
  for (std::size_t r = 0; r < full->num_rows(); r += step) {
    auto row = read_csv_row(bytes(csv), *part, r);
    ASSERT_TRUE(row.has_value()) << row.error();
    ASSERT_EQ(types(*row), types(*full)) << "row " << r;
    ASSERT_EQ(row_text(*row, 0), row_text(*full, r)) << "row " << r;
  }
  // A row index equal to the row count lies past the end and must fail.
  EXPECT_FALSE(read_csv_row(bytes(csv), *part, full->num_rows()).has_value());
}

struct ColumnsCase {
  const char* name;
  std::string csv;
  std::vector<std::string> selected;
};

class ReadsSomeColumns : public ::testing::TestWithParam<ColumnsCase> {};

// Types are inferred from the first two rows, so that a third row can misfit.
TEST_P(ReadsSomeColumns, LikeAFullRead) {
  CsvReadOptions options;
  // With late_float_widens_unread_int, column b is inferred i64 from 5 and 6, then 7.5 in the
  // third row widens it to f64, although only a is read.
  options.infer_rows = 2;
  expect_like_full_read(GetParam().csv, GetParam().selected, options);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReadsSomeColumns,
    ::testing::Values(
        ColumnsCase{"basic", "a,b,c,d\n1,2.5,x,true\n-3,4,y,FALSE\n", {"b"}},
        ColumnsCase{"none_selected", "a,b\n1,2\n3,4\n", {}},
        ColumnsCase{"unknown_name_selects_nothing", "a,b\n1,2\n3,4\n", {"zz"}},
        ColumnsCase{"late_float_widens_unread_int", "a,b\n1,5\n2,6\n3,7.5\n4,8\n", {"a"}},
        ColumnsCase{"late_text_widens_unread_int", "a,b\n1,5\n2,6\n3,x\n4,2.5\n", {"a"}},
        ColumnsCase{"late_text_widens_unread_float", "a,b\n1,0.5\n2,6\n3,x\n", {"a"}},
        ColumnsCase{"late_number_widens_unread_bool", "a,b\n1,true\n2,false\n3,1\n", {"a"}},
        ColumnsCase{"late_escaped_text_in_unread_column", "a,b\n1,5\n2,6\n3,\"x\"\"y\"\n", {"a"}},
        ColumnsCase{"late_misfit_in_read_column", "a,b\n1,5\n2,6\n3.5,x\n", {"a"}},
        ColumnsCase{"quoted_values_and_empty_texts", "a,b,c\n\"1\",\"\",\"q,\"\"r\"\"\"\n2,,\"\"\n",
                    {"c"}},
        ColumnsCase{"short_lines_and_crlf", "a,b,c\r\n1\r\n2,3,4\r\n,5\r\n", {"b"}},
        ColumnsCase{"blank_lines_skipped", "a,b\n\n1,2\n\r\n3,4\n\n5,6\n", {"b"}},
        ColumnsCase{"one_column_blank_line_is_a_row", "a\n1\n\n3\n", {}},
        ColumnsCase{"byte_order_mark", "\xEF\xBB\xBF" "a,b\n1,x\n2,y\n", {"b"}},
        ColumnsCase{"repeated_name_reads_the_first", "a,a\n1,x\n2,y\n", {"a"}}),
    [](const auto& info) { return info.param.name; });

TEST(Reader, SomeColumnsOfTheDeclaredFloatColumnFile) {
  CsvReadOptions options;
  options.infer_rows = 2;
  // Nothing is selected, yet v is read as f64; id is inferred i64 from 1 and 2, and 3.5 widens it.
  options.float_column = "v";
  // The declared column is read even when not named; the others widen.
  expect_like_full_read("id,v,t\n1,2,a\n2,3,b\n3.5,4,5\n", {}, options);
}

// Several parallel chunks, rows far from each kept row start, quoted line feeds and blank lines.
TEST(Reader, SomeColumnsOfALargeInputInParallel) {
  std::string csv = "id,name,value,flag\n";
  std::size_t i = 0;
  // The text grows to 9 MiB so that the reader splits it into parallel chunks.
  while (csv.size() < (std::size_t{9} << 20)) {
    csv += std::to_string(i) + ",";
    // Every fifth name is quoted with a line feed inside it, so row starts cannot be found by line
    // feeds alone.
    csv += i % 5 == 0 ? "\"two\nlines\"" : "n" + std::to_string(i);
    csv += "," + (i % 11 == 0 ? std::string() : std::to_string(static_cast<double>(i) * 0.25));
    // Row 200000 holds "maybe", far beyond the rows used for inference, which widens flag from
    // bool to str.
    csv += i == 200000 ? ",maybe\n" : i % 2 == 0 ? ",true\n" : ",false\n";
    // A blank line after every 1500th row must be skipped without taking a row number.
    if (i % 1500 == 1499) csv += "\n";
    ++i;
  }
  // Eight threads let the chunks run in parallel.
  oneapi::tbb::task_arena many(8);
  many.execute([&] { expect_like_full_read(csv, {"value"}, {}, 997); });
}

struct ErrorCase {
  const char* name;
  std::string csv;
};

class FailsLikeAFullRead : public ::testing::TestWithParam<ErrorCase> {};

// The faults sit in column b, which is not read.
TEST_P(FailsLikeAFullRead, InAColumnNotRead) {
  const std::string& csv = GetParam().csv;
  auto full = read_csv(bytes(csv), {});
  ASSERT_FALSE(full.has_value());
  CsvReadOptions options;
  options.columns = {"a"};
  // The column-selecting read must fail from the bytes alone and through a memory file, each time
  // with exactly the full read's text.
  auto part = read_csv_columns(bytes(csv), options);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error(), full.error());
  const UniqueFd file = velkor::testing::memfd_with(csv);
  auto from_file = read_csv_columns(CsvInput(bytes(csv), file.get()), options);
  ASSERT_FALSE(from_file.has_value());
  EXPECT_EQ(from_file.error(), full.error());
}

INSTANTIATE_TEST_SUITE_P(
    Reader, FailsLikeAFullRead,
    ::testing::Values(ErrorCase{"invalid_utf8", "a,b\n1,x\n2,y\xFF\n"},
                    ErrorCase{"more_fields_than_header", "a,b\n1,x\n2,y,z\n"},
                    ErrorCase{"unterminated_quote", "a,b\n1,\"x\n"},
                    ErrorCase{"quote_inside_unquoted", "a,b\n1,x\"y\n"},
                    ErrorCase{"text_after_closing_quote", "a,b\n1,\"x\"y\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Reader, DeclaredFloatColumnFailsEvenWhenNotNamed) {
  CsvReadOptions options;
  // The declared float column b meets x in its second row, and the read fails although only a is
  // selected.
  options.float_column = "b";
  const std::string csv = "a,b\n1,2\n2,x\n";
  auto full = read_csv(bytes(csv), options);
  ASSERT_FALSE(full.has_value());
  options.columns = {"a"};
  auto part = read_csv_columns(bytes(csv), options);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error(), full.error());
}

TEST(Reader, WholeRowsOnlyWhenAsked) {
  const std::string csv = "a,b\n1,2\n";
  CsvReadOptions options;
  options.columns = {"a"};
  // whole_rows stays unset, so the result keeps no row positions for read_csv_row.
  auto part = read_csv_columns(bytes(csv), options);
  ASSERT_TRUE(part.has_value()) << part.error();
  EXPECT_FALSE(read_csv_row(bytes(csv), *part, 0).has_value());
}

}  // namespace
}  // namespace velkor::frame
