// CSV reader: accepted shapes, inference and widening, the declared float column, rejected
// inputs, and the parallel path agreeing with the single-chunk path on a large input.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frame/csv_reader.h"
#include "frame/csv_writer.h"
#include "frame/kernels.h"
#include "support/memfd_text.h"
#include "support/page_trap.h"

namespace velkor::frame {
namespace {

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string types(const Frame& f);

// Reads `csv` from its bytes, and again with a memory file holding them (as the service reads
// what it was sent): both ways must give the same frame or the same error.
std::expected<Frame, std::string> read(const std::string& csv, CsvReadOptions options = {}) {
  auto from_bytes = read_csv(bytes(csv), options);
  const UniqueFd file = velkor::testing::memfd_with(csv);
  auto from_file = read_csv(CsvInput(bytes(csv), file.get()), options);
  if (from_bytes.has_value() != from_file.has_value()) {
    ADD_FAILURE() << "only one way failed: "
                  << (from_bytes ? from_file.error() : from_bytes.error());
  } else if (from_bytes) {
    EXPECT_EQ(types(*from_file), types(*from_bytes));
    EXPECT_EQ(write_csv(*from_file), write_csv(*from_bytes));
  } else {
    EXPECT_EQ(from_file.error(), from_bytes.error());
  }
  return from_bytes;
}

// Every value of every row in display form, rows joined by ';', values by ','.
std::string dump(const Frame& f) {
  std::string out;
  for (std::size_t r = 0; r < f.num_rows(); ++r) {
    if (r > 0) out += ';';
    for (std::size_t c = 0; c < f.columns().size(); ++c) {
      if (c > 0) out += ',';
      out += display_value(f.columns()[c], r);
    }
  }
  return out;
}

std::string types(const Frame& f) {
  std::string out;
  for (const Column& c : f.columns()) {
    if (!out.empty()) out += ',';
    out += type_name(c.type());
  }
  return out;
}

struct AcceptCase {
  const char* name;
  std::string csv;
  std::string types;
  std::string values;
};

class Accepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accepts, ReadsTypesAndValues) {
  const AcceptCase& c = GetParam();
  auto f = read(c.csv);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(types(*f), c.types);
  EXPECT_EQ(dump(*f), c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Accepts,
    ::testing::Values(
        AcceptCase{"basic", "a,b,c,d\n1,2.5,x,true\n-3,4,y,FALSE\n", "i64,f64,str,bool",
                   "1,2.5,\"x\",true;-3,4.0,\"y\",false"},
        AcceptCase{"no_final_line_feed", "a,b\n1,2\n3,4", "i64,i64", "1,2;3,4"},
        AcceptCase{"crlf", "a,b\r\n1,x\r\n2,y\r\n", "i64,str", "1,\"x\";2,\"y\""},
        AcceptCase{"cr_at_end_of_input", "a\r\n1\r", "i64", "1"},
        AcceptCase{"lone_cr_inside_text_kept", "a,b\nx\ry,1\n", "str,i64", "\"x\ry\",1"},
        AcceptCase{"empty_field_is_null", "a,b\n1,\n,x\n", "i64,str", "1,null;null,\"x\""},
        AcceptCase{"quoted_empty_text_is_not_null", "a,b\n1,\"\"\n", "i64,str", "1,\"\""},
        AcceptCase{"quoted_comma_quote_and_line_feed", "a,b\n\"x,\"\"y\"\"\nz\",1\n", "str,i64",
                   "\"x,\"y\"\nz\",1"},
        AcceptCase{"quoted_number", "a\n\"12\"\n", "i64", "12"},
        AcceptCase{"short_line_gets_nulls", "a,b,c\n1\n2,3,4\n", "i64,i64,i64",
                   "1,null,null;2,3,4"},
        AcceptCase{"blank_lines_skipped", "a,b\n\n1,2\n\r\n3,4\n\n", "i64,i64", "1,2;3,4"},
        // One column: an empty line is how an absent value is written, so it is a row.
        AcceptCase{"one_column_blank_line_is_absent", "a\n1\n\n3\n\r\n", "i64", "1;null;3;null"},
        AcceptCase{"one_column_text_empty_and_absent", "a\nx\n\"\"\n\n", "str",
                   "\"x\";\"\";null"},
        AcceptCase{"header_only", "a,b\n", "str,str", ""},
        AcceptCase{"header_without_line_feed", "a,b", "str,str", ""},
        AcceptCase{"all_empty_column_is_text", "a,b\n1,\n2,\n", "i64,str", "1,null;2,null"},
        AcceptCase{"ints_and_floats_make_float", "a\n1\n2.5\n", "f64", "1.0;2.5"},
        AcceptCase{"integer_overflow_makes_float", "a\n9223372036854775808\n", "f64", "9.2234e18"},
        AcceptCase{"dates_stay_text", "a\n2024-01-02\n", "str", "\"2024-01-02\""},
        AcceptCase{"nan_and_inf_are_floats", "a\nnan\ninf\n-1.5\n", "f64", "NaN;inf;-1.5"},
        AcceptCase{"byte_order_mark_dropped", "\xEF\xBB\xBFid\n1\n", "i64", "1"},
        AcceptCase{"utf8_text", "a\nn\xC3\xA9\n", "str", "\"n\xC3\xA9\""},
        AcceptCase{"trailing_comma_is_empty_last_field", "a,b\n1,\n", "i64,str", "1,null"},
        AcceptCase{"semicolons_are_not_separators", "a;b\n1;2\n", "str", "\"1;2\""}),
    [](const auto& info) { return info.param.name; });

struct RejectCase {
  const char* name;
  std::string csv;
  std::string error;  // expected start of the error text
};

class Rejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejects, NamesTheLine) {
  const RejectCase& c = GetParam();
  auto f = read(c.csv);
  ASSERT_FALSE(f.has_value()) << dump(*f);
  EXPECT_EQ(f.error().substr(0, c.error.size()), c.error) << f.error();
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Rejects,
    ::testing::Values(
        RejectCase{"more_fields_than_header", "a,b\n1,2\n1,2,3\n",
                   "line 3: found more fields than the 2 of the header"},
        RejectCase{"unterminated_quote", "a\n\"abc\n", "line 2: quoted field is never closed"},
        RejectCase{"text_after_closing_quote", "a\n\"ab\"c\n",
                   "line 2: unexpected character after a closing quote"},
        RejectCase{"quote_inside_unquoted", "a\nab\"c\n",
                   "line 2: quote character inside an unquoted field"},
        RejectCase{"invalid_utf8", "a\nok\nbad\xFF\n", "line 3: invalid UTF-8"},
        RejectCase{"overlong_utf8", "a\n\xC0\xAF\n", "line 2: invalid UTF-8"},
        RejectCase{"surrogate_utf8", "a\n\xED\xA0\x80\n", "line 2: invalid UTF-8"},
        RejectCase{"invalid_utf8_in_header", "\xFE\n1\n", "line 1: invalid UTF-8"}),
    [](const auto& info) { return info.param.name; });

// A header line longer than the limit fails the read, however the rest of the input looks; one
// that ends (with its line feed) within the limit is read as usual.
TEST(Reader, HeaderLongerThanTheLimitFailsTheRead) {
  struct Case {
    const char* name;
    std::string csv;
    bool refused;
  };
  const Case cases[] = {
      {"line_feed_at_the_limit", "abc,def\n1,2\n", false},
      {"shorter_input_without_line_feed", "abcdef", false},
      {"one_byte_longer", "abc,defg\n1,2\n", true},
      {"no_line_feed_at_all", std::string(100, 'x'), true},
      {"line_feed_inside_quotes_beyond_the_limit", "\"ab\ncdefgh\"\n1\n", true},
      {"line_end_cut_between_its_two_bytes", "abc,def\r\n1,2\n", true},
  };
  CsvReadOptions options;
  options.max_header_bytes = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = read(c.csv, options);
    if (!c.refused) {
      EXPECT_TRUE(f.has_value()) << f.error();
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), "line 1: the header line is longer than 8 bytes");
  }
}

// A stop ends a read with its own error, whether asked for before the read or while its passes
// run (on one thread), for a read of every column or of some, from the bytes or with a memory
// file holding them. A stop asked for while the read runs is asked for when the read first
// touches a trapped page in the middle of the text, and the read waits meanwhile: so it is under
// way on every machine, however fast, and however few cores the two sides share. With a memory
// file, the file ends where the trapped page begins: the passes read their pieces through the
// descriptor up to there, and take the bytes where the descriptor cannot give a piece.
TEST(Reader, StopEndsTheReadWithItsError) {
  static const std::string csv = [] {
    std::string text = "id,name,value\n";
    for (std::size_t i = 0; text.size() < (std::size_t{48} << 20); ++i) {
      text += std::to_string(i) + ",name" + std::to_string(i % 1000) + "," +
              std::to_string(i % 7) + ".5\n";
    }
    return text;
  }();
  const Mapping text = velkor::testing::mapped_text(csv);
  ASSERT_TRUE(text.valid());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t trapped_at = csv.size() / 2 / page * page;
  const UniqueFd whole_file = velkor::testing::memfd_with(csv);
  const UniqueFd file_to_the_trap =
      velkor::testing::memfd_with(std::string_view(csv).substr(0, trapped_at));
  ASSERT_TRUE(whole_file && file_to_the_trap);
  oneapi::tbb::task_arena one(1);
  for (const bool while_reading : {false, true}) {
    for (const bool with_file : {false, true}) {
      for (const bool some_columns : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "while reading " << while_reading << ", with file "
                                        << with_file << ", some columns " << some_columns);
        std::stop_source stop;
        CsvReadOptions options;
        options.stop = stop.get_token();
        if (some_columns) options.columns = {"value"};
        std::optional<velkor::testing::PageTrap> trap;
        if (while_reading) {
          trap.emplace(text.bytes().subspan(trapped_at, page), PROT_READ,
                       [&] { stop.request_stop(); });
          ASSERT_TRUE(trap->armed());
        } else {
          stop.request_stop();
        }
        const int descriptor =
            !with_file ? -1 : while_reading ? file_to_the_trap.get() : whole_file.get();
        std::string error;
        one.execute([&] {
          const CsvInput input(text.bytes(), descriptor);
          if (some_columns) {
            auto read = read_csv_columns(input, options);
            error = read ? "read to the end" : read.error();
          } else {
            auto read = read_csv(input, options);
            error = read ? "read to the end" : read.error();
          }
        });
        EXPECT_EQ(error, kCsvReadStopped);
        if (trap) {
          EXPECT_TRUE(trap->touched()) << "the read never came to the trapped page";
        }
      }
    }
  }
}

TEST(Reader, EmptyInputGivesFrameWithoutColumns) {
  auto f = read("");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->columns().empty());
  EXPECT_EQ(f->num_rows(), 0u);
}

// Values after the rows used for inference that the inferred type cannot hold: the column is
// widened as if inference had seen them, and nothing else changes.
struct WidenCase {
  const char* name;
  std::string csv;  // inference sees the first two data rows only
  std::string types;
  std::string values;
};

class Widens : public ::testing::TestWithParam<WidenCase> {};

TEST_P(Widens, LateValueWidensItsColumn) {
  const WidenCase& c = GetParam();
  CsvReadOptions options;
  options.infer_rows = 2;
  auto f = read(c.csv, options);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(types(*f), c.types);
  EXPECT_EQ(dump(*f), c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Widens,
    ::testing::Values(
        WidenCase{"integer_to_float", "a,b\n1,1\n2,2\n2.5,3\n", "f64,i64", "1.0,1;2.0,2;2.5,3"},
        WidenCase{"integer_overflow_to_float", "a\n1\n2\n9223372036854775808\n", "f64",
                  "1.0;2.0;9.2234e18"},
        WidenCase{"integer_to_text", "a,b\n1,1\n2,2\n2.5,3\nhello,4\n", "str,i64",
                  "\"1\",1;\"2\",2;\"2.5\",3;\"hello\",4"},
        WidenCase{"float_to_text", "a\n1.5\n2\nx\n", "str", "\"1.5\";\"2\";\"x\""},
        WidenCase{"boolean_to_text", "a\ntrue\nFALSE\n1\n", "str", "\"true\";\"FALSE\";\"1\""},
        // Read as text, a quoted empty field is an empty text and an unquoted one stays absent.
        WidenCase{"text_keeps_empty_and_absent_apart", "a,b\n1,1\n2,2\n\"\",3\n,4\nx,5\n",
                  "str,i64", "\"1\",1;\"2\",2;\"\",3;null,4;\"x\",5"},
        WidenCase{"escaped_text", "a,b\n1,1\n2,2\n\"say \"\"hi\"\"\",3\n", "str,i64",
                  "\"1\",1;\"2\",2;\"say \"hi\"\",3"},
        WidenCase{"short_line_in_widened_column", "a,b\n1,1\n2,2\n3\n4,x\n", "i64,str",
                  "1,\"1\";2,\"2\";3,null;4,\"x\""},
        WidenCase{"late_absent_values_fit", "a,b\n1,1\n2,2\n,\n", "i64,i64", "1,1;2,2;null,null"}),
    [](const auto& info) { return info.param.name; });

TEST(Reader, DeclaredFloatColumnFailsOnTextOtherColumnsWiden) {
  CsvReadOptions options;
  options.infer_rows = 2;
  options.float_column = "v";
  const std::string csv = "id,v\n1,2\n2,3\n3.5,4\nx,5\n";  // texts borrow it
  auto ok = read(csv, options);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(types(*ok), "str,f64");
  EXPECT_EQ(dump(*ok), "\"1\",2.0;\"2\",3.0;\"3.5\",4.0;\"x\",5.0");
  for (const std::string bad_csv : {"id,v\n1,abc\n", "id,v\n1,2\n2,3\n3,abc\n"}) {
    auto bad = read(bad_csv, options);
    ASSERT_FALSE(bad.has_value()) << bad_csv;
    EXPECT_EQ(bad.error().substr(bad.error().find(':')),
              ": could not parse \"abc\" as f64 in column 'v'");
  }
}

TEST(Reader, RowLimitReadsOnlyThatManyRowsAndIgnoresWhatFollows) {
  std::string csv = "a,b\n";
  for (int i = 0; i < 150; ++i) csv += std::to_string(i) + (i == 119 ? ",\n" : ",1\n");
  csv += "1,2,3,\xFF\n";  // broken, but beyond the limit
  CsvReadOptions opts;
  opts.infer_rows = 100;
  opts.max_rows = 100;
  auto f = read(csv, opts);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->num_rows(), 100u);
  EXPECT_EQ(f->column("b")->null_count(), 0u);
}

// A descriptor that cannot be read (a pipe has no offsets) leaves the bytes to serve.
TEST(Reader, UnreadableDescriptorFallsBackToTheBytes) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd in(ends[0]), out(ends[1]);
  const std::string csv = "a,b\n1,x\n2,\"y\"\"z\"\n";
  auto f = read_csv(CsvInput(bytes(csv), in.get()), {});
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(write_csv(*f), write_csv(*read(csv)));
}

// A large column's buffer outlives its frame, is taken again by the next read of that size, and
// goes back to the system on request.
TEST(Reader, LargeColumnBuffersAreKeptForTheNextRead) {
  release_kept_buffers();
  std::string csv = "v\n";
  for (int i = 0; i < 700000; ++i) csv += "1.5\n";  // 5.6 MB of values
  {
    auto first = read_csv(bytes(csv), {});
    ASSERT_TRUE(first.has_value()) << first.error();
  }
  const std::size_t kept = kept_buffer_bytes();
  EXPECT_GE(kept, 700000 * sizeof(double));
  {
    auto again = read_csv(bytes(csv), {});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->columns()[0].f64()[699999], 1.5);
    EXPECT_LT(kept_buffer_bytes(), kept);
  }
  EXPECT_EQ(kept_buffer_bytes(), kept);
  release_kept_buffers();
  EXPECT_EQ(kept_buffer_bytes(), 0u);
}

TEST(Reader, EscapedTextsOwnTheirStorage) {
  std::string csv = "a\n\"x\"\"y\"\nplain\n";
  auto f = read(csv);
  ASSERT_TRUE(f.has_value());
  csv.assign(csv.size(), '#');  // borrowed texts would change with the input; owned ones not
  EXPECT_EQ(f->columns()[0].text(0), "x\"y");
}

// A large generated input crosses the size at which the reader splits into parallel chunks;
// the result must equal the single-threaded read, with quoted line feeds, escapes and blank
// lines placed near chunk boundaries.
TEST(Reader, ParallelChunksAgreeWithSingleThread) {
  std::string csv = "id,name,value,flag\n";
  std::size_t i = 0;
  while (csv.size() < (std::size_t{9} << 20)) {
    csv += std::to_string(i) + ",";
    switch (i % 7) {
      case 0: csv += "\"multi\nline \"\"q\"\"\""; break;
      case 1: csv += ""; break;
      case 2: csv += "\"a,b\""; break;
      case 3: csv += "na\xC3\xAFve \xE2\x82\xAC\xF0\x9F\x98\x80"; break;  // multibyte across windows
      default: csv += "name" + std::to_string(i); break;
    }
    csv += "," + (i % 11 == 0 ? std::string() : std::to_string(static_cast<double>(i) * 0.25));
    csv += i % 2 == 0 ? ",true\n" : ",false\n";
    if (i % 1000 == 999) csv += "\n";
    ++i;
  }
  oneapi::tbb::task_arena one(1);
  oneapi::tbb::task_arena many(8);
  std::expected<Frame, std::string> a, b;
  one.execute([&] { a = read(csv); });
  many.execute([&] { b = read(csv); });
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->num_rows(), i);
  EXPECT_EQ(b->num_rows(), i);
  EXPECT_EQ(write_csv(*a), write_csv(*b));
  EXPECT_EQ(b->columns()[1].text(7), "multi\nline \"q\"");
  EXPECT_EQ(b->column("value")->null_count(), (i + 10) / 11);
}

// Widening on the parallel path: the widened column's texts (an escaped one among them) must
// land in their rows whichever chunk read them, with blank lines squeezed out around them.
TEST(Reader, WideningAcrossParallelChunksAgreesWithSingleThread) {
  constexpr std::size_t kTextRow = 300000, kFloatRow = 350000;
  std::string csv = "id,code,ratio\n";
  std::size_t i = 0;
  while (csv.size() < (std::size_t{9} << 20)) {
    csv += std::to_string(i) + ",";
    csv += i == kTextRow ? "\"x\"\"y\"" : std::to_string(i % 97);
    csv += "," + std::to_string(i % 5) + (i == kFloatRow ? ".5\n" : "\n");
    if (i % 1000 == 999) csv += "\n";
    ++i;
  }
  ASSERT_GT(i, kFloatRow);
  oneapi::tbb::task_arena one(1);
  oneapi::tbb::task_arena many(8);
  std::expected<Frame, std::string> a, b;
  one.execute([&] { a = read(csv); });
  many.execute([&] { b = read(csv); });
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(types(*b), "i64,str,f64");
  EXPECT_EQ(b->num_rows(), i);
  EXPECT_EQ(write_csv(*a), write_csv(*b));
  const Column& code = b->columns()[1];
  EXPECT_EQ(code.text(kTextRow), "x\"y");
  EXPECT_EQ(code.text(kTextRow - 1), std::to_string((kTextRow - 1) % 97));
  EXPECT_EQ(code.text(i - 1), std::to_string((i - 1) % 97));
  EXPECT_EQ(code.null_count(), 0u);
  EXPECT_EQ(b->columns()[2].f64()[kFloatRow], 0.5);
  EXPECT_EQ(b->columns()[2].f64()[i - 1], static_cast<double>((i - 1) % 5));
}

TEST(Reader, InvalidByteDeepInALargeInputNamesItsLine) {
  std::string csv = "a,b\n";
  for (int i = 0; i < 300000; ++i) csv += "\xC3\xA9t\xC3\xA9,2\n";
  csv += "ok,\xE2\x82\n";  // truncated three-byte sequence
  for (int i = 0; i < 300000; ++i) csv += "x,2\n";
  oneapi::tbb::task_arena many(8);
  std::expected<Frame, std::string> f;
  many.execute([&] { f = read(csv); });
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "line 300002: invalid UTF-8");
}

TEST(Reader, InvalidByteBeforeAStructuralErrorIsReportedFirst) {
  auto f = read("a,b\n\xFF,1,2\n");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "line 2: invalid UTF-8");
}

TEST(Reader, ParallelErrorReportsTheFirstBadLine) {
  std::string csv = "a,b\n";
  for (int i = 0; i < 400000; ++i) csv += "1,2\n";
  csv += "1,2,3\n";
  for (int i = 0; i < 400000; ++i) csv += "1,2\n";
  csv += "1,2,3\n";
  oneapi::tbb::task_arena many(8);
  std::expected<Frame, std::string> f;
  many.execute([&] { f = read(csv); });
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().substr(0, 12), "line 400002:");
}

}  // namespace
}  // namespace velkor::frame
