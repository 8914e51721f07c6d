// The SQL bridge end to end: frames offered as "dataset", results as CSV text, the lock-down,
// errors by stage, and stopping a query from another thread.
#include "sql/query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "support/hang_guard.h"
#include "support/page_trap.h"

namespace velkor::sql {
namespace {

using frame::Column;
using frame::Frame;

struct Outcome {
  std::expected<void, QueryError> status;
  std::string csv;
};

Outcome run(const Frame& frame, std::string_view query, std::size_t threads = 2,
            QueryInterrupter* interrupter = nullptr) {
  Outcome out;
  out.status = query_to_csv(
      frame, query, QuerySettings{.threads = threads},
      [&](std::string_view text) -> SinkResult {
        out.csv += text;
        return {};
      },
      interrupter);
  return out;
}

//! id, name, value, flag: three rows with an absent value in every column but one.
Frame small_frame() {
  const std::vector<std::int64_t> ids{1, 2, 3};
  const std::vector<std::uint8_t> id_valid{1, 1, 0};
  const std::vector<std::optional<std::string_view>> names{"alpha", std::nullopt,
                                                           "a longer name, with a comma"};
  const std::vector<double> values{1.5, -0.25, 0};
  const std::vector<std::uint8_t> value_valid{1, 1, 0};
  const std::vector<std::uint8_t> flags{1, 0, 1};
  const std::vector<std::uint8_t> flag_valid{1, 0, 1};
  auto frame =
      Frame::from_columns({Column::from_i64("id", ids, id_valid), Column::from_texts("name", names),
                           Column::from_f64("value", values, value_valid),
                           Column::from_bools("flag", flags, flag_valid)});
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}

//! `rows` rows: n = row number, text "t<n>" (absent every 7th row), half = n / 2.0 (absent
//! every 5th row). Enough rows for many scan blocks.
Frame numbered_frame(std::size_t rows) {
  std::vector<std::int64_t> n(rows);
  std::vector<std::string> texts(rows);
  std::vector<std::optional<std::string_view>> text_views(rows);
  std::vector<double> half(rows);
  std::vector<std::uint8_t> half_valid(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    n[i] = static_cast<std::int64_t>(i);
    texts[i] = "t" + std::to_string(i);
    if (i % 7 != 0) text_views[i] = texts[i];
    half[i] = static_cast<double>(i) / 2.0;
    half_valid[i] = i % 5 != 0;
  }
  auto frame =
      Frame::from_columns({Column::from_i64("n", n), Column::from_texts("text", text_views),
                           Column::from_f64("half", half, half_valid)});
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}

TEST(SqlQuery, SelectStarWritesHeaderAndRowsInOrderWithAbsentValuesEmpty) {
  const Outcome out = run(small_frame(), "SELECT * FROM dataset");
  ASSERT_TRUE(out.status.has_value()) << out.status.error().text;
  EXPECT_EQ(out.csv,
            "id,name,value,flag\n"
            "1,alpha,1.5,true\n"
            "2,,-0.25,\n"
            ",\"a longer name, with a comma\",,true\n");
}

struct QueryCase {
  const char* name;
  const char* query;
  const char* csv;
};

class SqlQueryResults : public ::testing::TestWithParam<QueryCase> {};

TEST_P(SqlQueryResults, WritesExpectedCsv) {
  const Outcome out = run(small_frame(), GetParam().query);
  ASSERT_TRUE(out.status.has_value()) << out.status.error().text;
  EXPECT_EQ(out.csv, GetParam().csv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlQueryResults,
    ::testing::Values(
        QueryCase{"no_rows_gives_header_only", "SELECT id, name FROM dataset WHERE id > 100",
                  "id,name\n"},
        QueryCase{"projection_of_one_column", "SELECT flag FROM dataset", "flag\ntrue\n\ntrue\n"},
        QueryCase{
            "with_clause",
            "WITH t AS (SELECT id FROM dataset WHERE id IS NOT NULL) SELECT count(*) AS c FROM t",
            "c\n2\n"},
        QueryCase{"from_first_form", "FROM dataset SELECT name WHERE id = 1", "name\nalpha\n"},
        QueryCase{"quoting_of_texts",
                  "SELECT 'a,b' AS comma, 'say \"hi\"' AS quote, 'two' || chr(10) || 'lines' AS "
                  "lf, '' AS empty, "
                  "NULL AS absent, 'cr' || chr(13) AS cr",
                  "comma,quote,lf,empty,absent,cr\n\"a,b\",\"say "
                  "\"\"hi\"\"\",\"two\nlines\",\"\",,\"cr\r\"\n"},
        QueryCase{"header_names_are_escaped", "SELECT 1 AS \"a,b\", 2 AS \"\"\"q\"\"\"",
                  "\"a,b\",\"\"\"q\"\"\"\n1,2\n"},
        QueryCase{"integer_widths",
                  "SELECT 1::TINYINT AS a, -2::SMALLINT AS b, 3::INTEGER AS c, 255::UTINYINT AS d, "
                  "18446744073709551615::UBIGINT AS e",
                  "a,b,c,d,e\n1,-2,3,255,18446744073709551615\n"},
        QueryCase{"hugeint_sum_and_extremes",
                  "SELECT sum(id) AS s, 170141183460469231731687303715884105727::HUGEINT AS big, "
                  "(-170141183460469231731687303715884105727 - 1)::HUGEINT AS small FROM dataset",
                  "s,big,small\n3,170141183460469231731687303715884105727,-"
                  "170141183460469231731687303715884105728\n"},
        QueryCase{"float_in_its_own_precision", "SELECT 0.1::FLOAT AS f", "f\n0.1\n"},
        QueryCase{"other_types_in_duckdb_text_form",
                  "SELECT DATE '2024-02-29' AS d, 1.50::DECIMAL(5,2) AS dec, [1, 2] AS list, "
                  "INTERVAL 3 DAY AS i, NULL::DATE AS absent_date",
                  "d,dec,list,i,absent_date\n2024-02-29,1.50,\"[1, 2]\",3 days,\n"},
        QueryCase{"times_of_day_have_nine_fractional_digits",
                  "SELECT TIME '12:34:56' AS t, TIME '00:00:00.000001' AS micro, "
                  "TIME '24:00:00' AS end_of_day, '01:02:03.123456789'::TIME_NS::TIME AS nano, "
                  "'01:02:03+05:30'::TIMETZ AS east, '01:02:03-08'::TIMETZ AS west, "
                  "[TIME '01:02:03'] AS in_list",
                  "t,micro,end_of_day,nano,east,west,in_list\n12:34:56.000000000,00:00:00.000001000,"
                  "24:00:00.000000000,01:02:03.123457000,01:02:03.000000000+05:30,"
                  "01:02:03.000000000-08,['01:02:03.000000000']\n"},
        QueryCase{"floats_like_doubles_in_their_own_precision",
                  "SELECT 1e20::FLOAT AS big, 1::FLOAT AS whole, 'nan'::FLOAT AS nan, "
                  "'-inf'::FLOAT AS ninf, [0.1::FLOAT] AS in_list",
                  "big,whole,nan,ninf,in_list\n1e+20,1.0,NaN,-inf,[0.1]\n"},
        QueryCase{"converted_columns_keep_order_and_duplicate_names",
                  "SELECT id, DATE '2020-01-01' + id::INTEGER AS id FROM dataset WHERE id IS NOT "
                  "NULL ORDER BY id DESC;",
                  "id,id\n2,2020-01-03\n1,2020-01-02\n"},
        QueryCase{"trailing_line_comment_with_a_date_column",
                  "SELECT DATE '2020-01-01' AS d -- the day", "d\n2020-01-01\n"},
        QueryCase{"semicolon_then_comment_with_a_date_column",
                  "SELECT DATE '2020-01-01' AS d; -- the day", "d\n2020-01-01\n"},
        QueryCase{"semicolon_then_block_comment_with_a_list_column",
                  "SELECT [1] AS l; /* done */", "l\n[1]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

//! One row whose value in column j is j, under the given names.
Frame frame_named(const std::vector<std::string>& names) {
  std::vector<Column> columns;
  for (std::size_t j = 0; j < names.size(); ++j) {
    columns.push_back(Column::from_i64(names[j], std::vector<std::int64_t>{std::int64_t(j)}));
  }
  auto frame = Frame::from_columns(std::move(columns));
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}

TEST(SqlQuery, ColumnNamesEqualButForCaseAreRenamedAndQueriesKeepWorking) {
  struct Case {
    std::vector<std::string> names;
    const char* header;
  };
  const std::vector<Case> cases = {
      {{"id", "ID"}, "id,ID_2"},
      {{"a", "a", "a"}, "a,a_2,a_3"},
      // A suffix another column already carries is skipped; that column keeps its name.
      {{"a", "A", "a_2"}, "a,A_3,a_2"},
      {{"id", "ID", "id"}, "id,ID_2,id_3"},
      // Empty names are named by position; DuckDB's own choice could repeat another name.
      {{"C1", ""}, "C1,column_2"},
      {{"", "", "column_2"}, "column_1,column_2_2,column_2"},
      // DuckDB folds ASCII letters only.
      {{"\xc3\x89", "\xc3\xa9"}, "\xc3\x89,\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const Frame frame = frame_named(c.names);
    const Outcome constant = run(frame, "SELECT 1 AS one");
    ASSERT_TRUE(constant.status.has_value()) << c.header << ": " << constant.status.error().text;
    const Outcome all = run(frame, "SELECT * FROM dataset");
    ASSERT_TRUE(all.status.has_value()) << c.header << ": " << all.status.error().text;
    std::string row;
    for (std::size_t j = 0; j < c.names.size(); ++j) row += (j == 0 ? "" : ",") + std::to_string(j);
    EXPECT_EQ(all.csv, std::string(c.header) + "\n" + row + "\n");
  }
  const Outcome renamed = run(frame_named({"id", "ID"}), "SELECT ID_2 + 1 AS next FROM dataset");
  ASSERT_TRUE(renamed.status.has_value()) << renamed.status.error().text;
  EXPECT_EQ(renamed.csv, "next\n2\n");
}

// Types whose written form is DuckDB's own text form: each value must come out exactly as
// DuckDB's cast to VARCHAR gives it. Every query selects `v` and `v::VARCHAR`.
TEST(SqlQuery, ValuesWithoutADirectWriterMatchDuckDbsTextForm) {
  const std::vector<std::string> values = {
      "DATE '2024-02-29'", "DATE '0001-01-01'", "'-0044-03-15'::DATE", "DATE '1969-12-31'",
      "'5877642-06-25 (BC)'::DATE", "'infinity'::DATE", "'-infinity'::DATE",
      "TIMESTAMP '2024-01-02 03:04:05'", "TIMESTAMP '2024-01-02 03:04:05.120'",
      "TIMESTAMP '1969-12-31 23:59:59.999999'", "'-infinity'::TIMESTAMP",
      "'1900-01-01 00:00:00.000000001'::TIMESTAMP_NS", "'2024-01-02 03:04:05'::TIMESTAMP_S",
      "'1960-01-02 03:04:05.1'::TIMESTAMP_MS", "'2024-01-02 03:04:05.5+02'::TIMESTAMPTZ",
      "INTERVAL '1 year 2 months 3 days 04:05:06.7'", "INTERVAL 0 DAY", "-INTERVAL '90 minutes'",
      "INTERVAL '-2 years -1 months'", "INTERVAL '1 day -1 microsecond'", "INTERVAL '100 hours'",
      "INTERVAL '1 month 1 day'", "1.50::DECIMAL(5,2)", "(-0.05)::DECIMAL(3,2)",
      "7::DECIMAL(4,0)", "(-123456.789)::DECIMAL(18,3)",
      "-123456789012345678901234.5::DECIMAL(38,1)", "0.000001::DECIMAL(10,6)",
      "'550e8400-e29b-41d4-a716-446655440000'::UUID", "'00000000-0000-0000-0000-000000000000'::UUID",
      "'ffffffff-ffff-ffff-ffff-ffffffffffff'::UUID", "'ab\\x00\\x7F''\"\\x5C'::BLOB",
      "'0101'::BIT", "'1'::BIT", "'101010101'::BIT", "'0'::BIGNUM", "'-1'::BIGNUM",
      "'-256'::BIGNUM", "'123456789012345678901234567890'::BIGNUM",
      "'-98765432109876543210987654321'::BIGNUM",
      "340282366920938463463374607431768211455::UHUGEINT", "'b'::ENUM('a', 'b')",
      "[1, NULL, 3]", "[]::INTEGER[]", "[[1], [], NULL]",
      "['a', 'b c', '', NULL, 'x,y', 'q''r', 'dq\"', ' lead', 'NULL', '[x]', 'a=b', 'c:d']",
      "{'a': 1, 'b': 'x y', 'my key': NULL}", "MAP {'k': [1], 'j': NULL}", "[1, 2]::INTEGER[2]",
      "union_value(num := 2)::UNION(num INTEGER, str VARCHAR)", "[DATE '2024-01-01']",
      "[TIMESTAMP '2024-01-01 10:00:00']", "[1.5::DECIMAL(3,1)]", "[true]",
      "{'i': INTERVAL 1 DAY}", "[1e300, -0.5]"};
  for (const std::string& value : values) {
    const Outcome out =
        run(small_frame(), "SELECT v, v::VARCHAR FROM (SELECT " + value + " AS v) t");
    if (!out.status.has_value()) {
      ADD_FAILURE() << value << ": " << out.status.error().text;
      continue;
    }
    const std::size_t line = out.csv.find('\n');
    const std::string row = out.csv.substr(line + 1, out.csv.size() - line - 2);
    // The two cells are written alike, so the row is one text twice.
    const std::string ours = row.substr(0, row.size() / 2);
    const std::string theirs = row.substr(row.size() / 2 + 1);
    EXPECT_EQ(ours, theirs) << value;
  }
}

TEST(SqlQuery, ParallelScanKeepsFileOrderAndBlockBoundaries) {
  constexpr std::size_t kRows = 50'000;  // 25 scan blocks, the last one partial
  const Frame frame = numbered_frame(kRows);
  const Outcome all = run(frame, "SELECT * FROM dataset", 4);
  ASSERT_TRUE(all.status.has_value()) << all.status.error().text;
  std::string expected = "n,text,half\n";
  for (std::size_t i = 0; i < kRows; ++i) {
    expected += std::to_string(i) + ",";
    if (i % 7 != 0) expected += "t" + std::to_string(i);
    expected += ",";
    if (i % 5 != 0)
      expected += (i % 2 == 0 ? std::to_string(i / 2) + ".0" : std::to_string(i / 2) + ".5");
    expected += "\n";
  }
  EXPECT_EQ(all.csv, expected);

  // Aggregates run on every thread; each row must be seen exactly once.
  const Outcome sums =
      run(frame,
          "SELECT count(*) AS c, sum(n) AS s, count(text) AS t, count(half) AS h FROM dataset", 4);
  ASSERT_TRUE(sums.status.has_value()) << sums.status.error().text;
  EXPECT_EQ(sums.csv, "c,s,t,h\n50000,1249975000,42857,40000\n");
}

// A query that computes row by row runs over ranges of rows at once when it has threads and
// rows enough; any query must give what it gives on one thread, where everything runs in one
// stream. The others are there to show they keep giving it when they are run whole.
class SameOnOneThread : public ::testing::TestWithParam<const char*> {};

TEST_P(SameOnOneThread, ResultAndFailureAreTheSame) {
  static const Frame frame = numbered_frame(300'000);  // five ranges of 65,536 rows
  const Outcome one = run(frame, GetParam(), 1);
  const Outcome many = run(frame, GetParam(), 4);
  ASSERT_EQ(one.status.has_value(), many.status.has_value())
      << (one.status ? many.status.error().text : one.status.error().text);
  if (!one.status) {
    EXPECT_EQ(many.status.error().stage, one.status.error().stage);
    EXPECT_EQ(many.status.error().text, one.status.error().text);
    return;
  }
  EXPECT_GT(many.csv.size(), 0u);
  EXPECT_EQ(many.csv, one.csv);
}

INSTANTIATE_TEST_SUITE_P(
    SqlQuery, SameOnOneThread,
    ::testing::Values(
        // Row by row: filters and computed columns, rows leaving every range.
        "SELECT * FROM dataset WHERE half > 1000.5 OR text LIKE '%7'",
        "SELECT n * 2 AS twice, upper(text) AS loud, half IS NULL AS gap FROM dataset",
        "SELECT text FROM dataset WHERE n % 65536 < 3 OR n = 299999",
        "SELECT n FROM dataset WHERE n < 0",
        // The first of two failing rows, in different ranges, names the error.
        "SELECT n, CASE WHEN n IN (70000, 250000) THEN error('row ' || n) END FROM dataset",
        // Not row by row: order, limits, aggregates, windows, the time of the transaction.
        "SELECT n FROM dataset ORDER BY n DESC LIMIT 5",
        "SELECT * FROM dataset LIMIT 3 OFFSET 200000",
        "SELECT count(*), sum(half) FROM dataset WHERE n > 1000",
        "SELECT n, row_number() OVER () AS r FROM dataset WHERE n % 50000 = 0",
        "SELECT n, now() = now() AS same FROM dataset WHERE n % 70000 = 0",
        "SELECT DISTINCT n % 3 AS r FROM dataset ORDER BY r",
        "SELECT a.n FROM dataset a WHERE a.n > (SELECT max(n) - 3 FROM dataset)",
        "SELECT count(*) FROM dataset_row_range(2048, 4096)"));

// The scan of a range is reachable from any query: it refuses rows the table does not have and
// a first row that does not start a scan block.
TEST(SqlQuery, RangeScanRefusesRowsOutsideTheTable) {
  const Frame frame = numbered_frame(5'000);
  for (const char* bounds : {"0, 5001", "5, 100", "NULL, 100", "100, 0", "-2048, 10"}) {
    const Outcome out =
        run(frame, std::string("SELECT count(*) FROM dataset_row_range(") + bounds + ")");
    ASSERT_FALSE(out.status.has_value()) << bounds;
    EXPECT_EQ(out.status.error().stage, QueryError::Stage::Compile) << bounds;
    EXPECT_NE(out.status.error().text.find("rows out of range"), std::string::npos)
        << bounds << ": " << out.status.error().text;
  }
  EXPECT_EQ(run(frame, "SELECT count(*) AS c FROM dataset_row_range(2048, 5000)").csv,
            "c\n2952\n");
}

TEST(SqlQuery, RowByRowQueryStopsAtTheFirstSinkFailure) {
  int calls = 0;
  const auto status =
      query_to_csv(numbered_frame(300'000), "SELECT * FROM dataset WHERE n >= 0",
                   QuerySettings{.threads = 4}, [&](std::string_view) -> SinkResult {
                     ++calls;
                     return std::unexpected(std::string("disk full"));
                   });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().stage, QueryError::Stage::Output);
  EXPECT_EQ(status.error().text, "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(SqlQuery, LongTextsSurviveGroupingAndSorting) {
  // Texts over 12 bytes are handed to DuckDB by pointer, shorter ones inline.
  const std::vector<std::optional<std::string_view>> words{
      "short", "a text well over twelve bytes", "short", "a text well over twelve bytes", "tiny"};
  auto frame = Frame::from_columns({Column::from_texts("w", words)});
  ASSERT_TRUE(frame.has_value());
  const Outcome out = run(*frame, "SELECT w, count(*) AS c FROM dataset GROUP BY w ORDER BY w");
  ASSERT_TRUE(out.status.has_value()) << out.status.error().text;
  EXPECT_EQ(out.csv, "w,c\na text well over twelve bytes,2\nshort,2\ntiny,1\n");
}

struct RefusedCase {
  const char* name;
  const char* query;
  const char* text_part;
};

class SqlQueryRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SqlQueryRefused, FailsAtCompilationWithoutOutput) {
  const Outcome out = run(small_frame(), GetParam().query);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().stage, QueryError::Stage::Compile);
  EXPECT_NE(out.status.error().text.find(GetParam().text_part), std::string::npos)
      << out.status.error().text;
  EXPECT_EQ(out.csv, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlQueryRefused,
    ::testing::Values(
        RefusedCase{"unknown_table", "SELECT * FROM other", "other"},
        RefusedCase{"syntax_error", "SELEC 1", "syntax error"},
        RefusedCase{"read_csv_of_a_file", "SELECT * FROM read_csv('/etc/passwd')", "disabled"},
        RefusedCase{"file_name_as_table", "SELECT * FROM '/etc/passwd'", "/etc/passwd"},
        RefusedCase{"glob_of_the_file_system", "SELECT * FROM glob('/etc/*')", "disabled"},
        RefusedCase{"copy_to_a_file", "COPY (SELECT 1) TO '/tmp/velkor-sql-test-copy.csv'",
                    "disabled"},
        RefusedCase{"install_extension", "INSTALL httpfs", "LOAD"},
        RefusedCase{"load_extension", "LOAD httpfs", "LOAD"},
        RefusedCase{"attach_database", "ATTACH '/tmp/velkor-sql-test.db'", "ATTACH"},
        RefusedCase{"change_setting", "SET enable_external_access = true", "SET"},
        RefusedCase{"create_table", "CREATE TABLE t AS SELECT * FROM dataset", "CREATE"},
        RefusedCase{"drop_the_view", "DROP VIEW dataset", "DROP"},
        RefusedCase{"explain", "EXPLAIN SELECT * FROM dataset", "EXPLAIN"},
        RefusedCase{"two_statements", "SELECT 1; SELECT 2", "multiple statements"},
        RefusedCase{"empty_text", "", "statement"},
        // The C API gives no way to read this type's values; a cast is the way out.
        RefusedCase{"result_type_without_a_reader", "SELECT '01:02:03'::TIME_NS AS t",
                    "result column 1 \"t\": its type cannot be written as CSV; cast it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqlQuery, TextWithNulIsRefusedWhole) {
  // Read up to the NUL, the text would be a harmless SELECT; the rest must not be ignored.
  using namespace std::string_view_literals;
  const Outcome out = run(small_frame(), "SELECT 1\0; DROP VIEW dataset"sv);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().stage, QueryError::Stage::Compile);
}

TEST(SqlQuery, RefusedFileStatementsLeaveNoFile) {
  const char* path = "/tmp/velkor-sql-test-copy.csv";
  ::unlink(path);
  (void)run(small_frame(), "COPY (SELECT 1) TO '/tmp/velkor-sql-test-copy.csv'");
  struct stat st {};
  EXPECT_NE(::stat(path, &st), 0);
}

TEST(SqlQuery, RunTimeFailureIsAnExecutionError) {
  // The failing row sits far into the table, after many chunks have been produced.
  const Outcome out = run(numbered_frame(30'000),
                          "SELECT n, CASE WHEN n = 29000 THEN error('row 29000') END FROM dataset");
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().stage, QueryError::Stage::Execute);
  EXPECT_NE(out.status.error().text.find("row 29000"), std::string::npos)
      << out.status.error().text;
}

TEST(SqlQuery, SinkFailureStopsTheQuery) {
  int calls = 0;
  const auto status =
      query_to_csv(numbered_frame(100'000), "SELECT * FROM dataset", QuerySettings{.threads = 2},
                   [&](std::string_view) -> SinkResult {
                     ++calls;
                     return std::unexpected(std::string("disk full"));
                   });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().stage, QueryError::Stage::Output);
  EXPECT_EQ(status.error().text, "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(SqlQuery, FrameWithoutColumnsHasNoTable) {
  const Frame empty;
  const Outcome missing = run(empty, "SELECT * FROM dataset");
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().stage, QueryError::Stage::Compile);
  const Outcome constant = run(empty, "SELECT 42 AS answer");
  ASSERT_TRUE(constant.status.has_value()) << constant.status.error().text;
  EXPECT_EQ(constant.csv, "answer\n42\n");
}

TEST(SqlQuery, DuckDbWorkersFollowTheSettings) {
  const Outcome out = run(small_frame(), "SELECT current_setting('threads') AS t", 3);
  ASSERT_TRUE(out.status.has_value()) << out.status.error().text;
  EXPECT_EQ(out.csv, "t\n3\n");
}

TEST(SqlQuery, InterruptRequestedBeforeStartFailsAtOnce) {
  QueryInterrupter interrupter;
  interrupter.interrupt();
  const Outcome out = run(small_frame(), "SELECT * FROM dataset", 2, &interrupter);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().stage, QueryError::Stage::Execute);
  EXPECT_EQ(out.csv, "");
}

struct InterruptCase {
  const char* name;
  std::size_t rows;
  const char* query;  // long work unless the interrupt ends it
  std::size_t threads;
  const char* scanned;                          // a column the query reads
  std::size_t trap_first, trap_end;             // rows of it that the first scan reaches (their
                                                // values must span a whole page wherever they lie)
  std::size_t never_from = SIZE_MAX;            // rows of it that no scan may reach once stopped
};

//! The bytes of rows [first, end) of a column's values: those of the numbers, or of the texts
//! (which a frame keeps one after another).
std::span<const std::byte> values_of(const Column& column, std::size_t first, std::size_t end) {
  if (column.type() == frame::DataType::Int64) {
    return std::as_bytes(column.i64().subspan(first, end - first));
  }
  const char* from = column.text(first).data();
  const char* to = end < column.size() ? column.text(end).data()
                                       : column.text(end - 1).data() + column.text(end - 1).size();
  if (column.type() != frame::DataType::Utf8 || to <= from) return {};
  return std::as_bytes(std::span<const char>(from, static_cast<std::size_t>(to - from)));
}

class InterruptStops : public ::testing::TestWithParam<InterruptCase> {};

// The interrupt is asked for when the query first scans some rows of its table (a trap on their
// values holds the scan until it has been asked for), and then repeated from another thread until
// the query returns, as the service does: so the query is running when it comes, on any machine.
// Over ranges, the rows of the last range, which cannot start before the first one has ended,
// must then never be scanned.
TEST_P(InterruptStops, ARunningQuery) {
  const InterruptCase& c = GetParam();
  const Frame frame = numbered_frame(c.rows);
  const Column* scanned = frame.column(c.scanned);
  ASSERT_NE(scanned, nullptr);
  QueryInterrupter interrupter;
  std::mutex mutex;
  std::condition_variable changed;
  bool scanning = false;
  bool returned = false;
  std::thread repeater([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return scanning || returned; });
    while (!returned) {
      interrupter.interrupt();
      changed.wait_for(lock, std::chrono::milliseconds(10));
    }
  });
  const auto tell = [&](bool& what) {
    const std::lock_guard lock(mutex);
    what = true;
    changed.notify_all();
  };
  Outcome out;
  {
    velkor::testing::PageTrap first(values_of(*scanned, c.trap_first, c.trap_end),
                                    PROT_READ | PROT_WRITE, [&] {
                                      interrupter.interrupt();
                                      tell(scanning);
                                    });
    EXPECT_TRUE(first.armed());
    std::optional<velkor::testing::PageTrap> never;
    if (c.never_from < c.rows) {
      never.emplace(values_of(*scanned, c.never_from, c.rows), PROT_READ | PROT_WRITE, [] {});
      EXPECT_TRUE(never->armed());
    }
    if (first.armed()) {
      // Unless the interrupt stops it, the one stream runs on for hours: the watch then ends the
      // program with word of it rather than leave it to hang until the runner's time limit.
      const velkor::testing::HangWatch watch("the interrupt did not stop the query " +
                                             std::string(c.name));
      out = run(frame, c.query, c.threads, &interrupter);
    }
    tell(returned);
    repeater.join();
    EXPECT_TRUE(first.touched()) << "the query never scanned its table";
    if (never) {
      EXPECT_FALSE(never->touched()) << "a range started after the interrupt";
    }
  }
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().stage, QueryError::Stage::Execute) << out.status.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    SqlQuery, InterruptStops,
    ::testing::Values(
        // 2,000^4 = 1.6e13 joined rows in one stream: a day of work.
        InterruptCase{"one_stream", 2'000,
                      "SELECT count(*) FROM dataset a, dataset b, dataset c, dataset d "
                      "WHERE a.n + b.n + c.n + d.n = -1",
                      2, "n", 0, 2'000},
        // About 6 GB of text built row by row over ranges of at least 64 Ki rows, one range per
        // lane at once: the interrupt must reach every connection, and ranges not yet started
        // must not start.
        InterruptCase{"over_ranges", 300'000,
                      "SELECT length(repeat(text, 20000)) AS l FROM dataset", 4, "text", 10'000,
                      40'000, 270'000}),
    [](const auto& info) { return info.param.name; });

// An interrupt asked for once the sink has had the first text: nothing more reaches the sink,
// whether the result comes as one stream (batches fetched and written ahead) or over ranges
// (ranges under way on other connections), and the query ends as interrupted.
TEST(SqlQuery, InterruptStopsTheResultOnItsWayToTheSink) {
  struct Case {
    const char* name;
    const char* query;
  };
  const Case cases[] = {
      {"one_stream", "SELECT n, text FROM dataset ORDER BY n DESC"},
      {"over_ranges", "SELECT n, text, half * 2 AS whole FROM dataset WHERE n >= 0"},
  };
  const Frame frame = numbered_frame(600'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryInterrupter interrupter;
    int calls = 0;
    const auto status = query_to_csv(
        frame, c.query, QuerySettings{.threads = 4},
        [&](std::string_view) -> SinkResult {
          if (++calls == 1) interrupter.interrupt();
          return {};
        },
        &interrupter);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().stage, QueryError::Stage::Execute);
    EXPECT_EQ(status.error().text, kInterruptedText);
    EXPECT_EQ(calls, 1);
  }
}

// Work that DuckDB would do in one piece, deaf to an interrupt, is refused before it starts: a
// value that one call of a building function would make larger than the bound from constant
// arguments (a text it is not given as a constant counting as a byte), and a table with too
// many columns or too long names. Calls whose size the text does not tell, table functions
// (which hand out rows a chunk at a time) and values within the bound run as usual.
TEST(SqlQuery, WorkDuckDbCannotInterruptIsRefusedBeforeItStarts) {
  const std::string most_name_bytes(kMostColumnNameBytes, 'n');
  const auto frame_named = [](std::vector<std::string> names) {
    std::vector<Column> columns;
    const std::vector<std::int64_t> one{1};
    for (std::string& name : names) columns.push_back(Column::from_i64(std::move(name), one));
    auto frame = Frame::from_columns(std::move(columns));
    EXPECT_TRUE(frame.has_value());
    return std::move(*frame);
  };
  const auto numbered_names = [](std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("c" + std::to_string(i));
    return names;
  };
  struct Case {
    const char* name;
    Frame frame;
    std::string query;
    std::string outcome;  // the refusal, or the CSV of a query that runs
  };
  const std::string value_refusal = " bytes, more than the 262144 that one call may build";
  const Case cases[] = {
      {"repeat", small_frame(), "SELECT repeat('x', 2000000000)",
       "repeat() would build a value of 2000000000" + value_refusal},
      {"repeat_by_a_cast_float_count", small_frame(), "SELECT REPEAT('ab', 4e7::BIGINT) AS r",
       "repeat() would build a value of 80000000" + value_refusal},
      {"left_pad", small_frame(), "SELECT lpad('a', 100000000, 'b')",
       "lpad() would build a value of 100000000" + value_refusal},
      {"list_of_a_range", small_frame(), "SELECT len(range(10000000)) AS n",
       "range() would build a value of 80000000" + value_refusal},
      {"list_of_a_series_in_a_subquery", small_frame(),
       "SELECT count(*) FROM dataset WHERE id IN (SELECT unnest(generate_series(1, 9000000)))",
       "generate_series() would build a value of 72000000" + value_refusal},
      {"repeat_of_a_column_by_a_constant_count", small_frame(),
       "SELECT repeat(name, 1000000000) AS r FROM dataset WHERE id > 5",
       "repeat() would build a value of 1000000000" + value_refusal},
      {"repeat_of_a_built_value", small_frame(), "SELECT repeat(repeat('x', 1000), 1000)",
       "repeat() would build a value of 1000000" + value_refusal},
      {"repeat_within_the_bound", small_frame(), "SELECT length(repeat('ab', 1000)) AS n",
       "n\n2000\n"},
      {"count_from_the_data", small_frame(),
       "SELECT length(repeat(name, id::INTEGER)) AS n FROM dataset WHERE id = 1", "n\n5\n"},
      {"range_as_a_table", small_frame(), "SELECT count(*) AS n FROM range(10000000)",
       "n\n10000000\n"},
      {"name_in_a_text", small_frame(), "SELECT 'repeat(x 2000000000)' AS s",
       "s\nrepeat(x 2000000000)\n"},
      {"too_many_columns", frame_named(numbered_names(kMostColumns + 1)), "SELECT 1 AS one",
       "the table has 10001 columns, more than the 10000 that a query can be run over"},
      {"names_too_long", frame_named({most_name_bytes, "x"}), "SELECT 1 AS one",
       "the table's column names take 1048577 bytes together, more than the 1048576 that a "
       "query can be run over"},
      {"most_columns", frame_named(numbered_names(kMostColumns)), "SELECT c9999 FROM dataset",
       "c9999\n1\n"},
      {"longest_names", frame_named({most_name_bytes}), "SELECT count(*) AS n FROM dataset",
       "n\n1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run(c.frame, c.query);
    if (out.status.has_value()) {
      EXPECT_EQ(out.csv, c.outcome);
      continue;
    }
    EXPECT_EQ(out.status.error().stage, QueryError::Stage::Compile);
    EXPECT_EQ(out.status.error().text, c.outcome);
    EXPECT_EQ(out.csv, "");
  }
}

}  // namespace
}  // namespace velkor::sql

namespace velkor::sql {
namespace {

struct ReferenceCase {
  const char* name;
  const char* query;
  std::optional<std::vector<std::size_t>> columns;
};

class ReferencedColumns : public ::testing::TestWithParam<ReferenceCase> {};

// Columns id, name, value, flag, ID_2 (as DuckDB knows the second "id").
TEST_P(ReferencedColumns, FromTheQueryText) {
  const std::vector<std::string> names{"id", "name", "value", "flag", "ID"};
  EXPECT_EQ(referenced_columns(GetParam().query, names), GetParam().columns);
}

using Columns = std::vector<std::size_t>;

INSTANTIATE_TEST_SUITE_P(
    Query, ReferencedColumns,
    ::testing::Values(
        ReferenceCase{"select_list_where_and_group",
                      "SELECT flag, avg(value) FROM dataset WHERE id > 3 GROUP BY flag",
                      Columns{0, 2, 3}},
        ReferenceCase{"qualified_and_any_case", "SELECT d.VALUE FROM dataset d", Columns{2}},
        ReferenceCase{"renamed_duplicate", "SELECT id_2 FROM dataset", Columns{4}},
        ReferenceCase{"subquery_and_window",
                      "SELECT (SELECT max(name) FROM dataset), rank() OVER (ORDER BY value) "
                      "FROM dataset",
                      Columns{1, 2}},
        ReferenceCase{"no_column", "SELECT count(*) FROM dataset", Columns{}},
        ReferenceCase{"star", "SELECT * FROM dataset", std::nullopt},
        ReferenceCase{"star_in_a_subquery", "SELECT count(*) FROM (SELECT * FROM dataset)",
                      std::nullopt},
        ReferenceCase{"columns_expression", "SELECT COLUMNS('va.*') FROM dataset", std::nullopt},
        ReferenceCase{"positional", "SELECT #1 FROM dataset", std::nullopt},
        ReferenceCase{"whole_row", "SELECT d FROM dataset d", std::nullopt},
        ReferenceCase{"alias", "SELECT value AS v FROM dataset ORDER BY v", std::nullopt},
        ReferenceCase{"syntax_error", "SELEC value FROM dataset", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkor::sql

namespace velkor::sql {
namespace {

// A source over small_frame() that records what it was asked to load; a partial load keeps
// only the asked columns.
struct RecordingSource {
  Frame whole = small_frame();
  Frame partial;
  std::vector<std::string> loads;  // "all" or the positions asked for
  int drops = 0;
  std::string csv;
  bool named_columns_only = true;

  TableSource source(bool fail_to_load = false) {
    TableSource s;
    for (const Column& c : whole.columns()) s.names.push_back(c.name());
    s.named_columns_only = named_columns_only;
    s.load = [this, fail_to_load](const std::optional<std::vector<std::size_t>>& positions)
        -> std::expected<TableColumns, std::string> {
      if (fail_to_load) return std::unexpected(std::string("cannot read"));
      TableColumns table = whole_table(whole);
      if (!positions) {
        loads.push_back("all");
        return table;
      }
      std::string asked;
      std::vector<Column> kept;
      table.is_loaded.assign(table.names.size(), 0);
      for (const std::size_t j : *positions) {
        asked += std::to_string(j);
        kept.push_back(whole.columns()[j]);
        table.is_loaded[j] = 1;
      }
      loads.push_back(asked);
      partial = *Frame::from_columns(std::move(kept));
      table.loaded = &partial;
      return table;
    };
    s.drop_output = [this] {
      ++drops;
      csv.clear();
    };
    return s;
  }
  std::expected<void, QueryError> run(std::string_view query, bool fail_to_load = false) {
    return query_to_csv(source(fail_to_load), query, QuerySettings{.threads = 2},
                        [&](std::string_view text) -> SinkResult {
                          csv += text;
                          return {};
                        });
  }
};

TEST(QueryOverSource, LoadsOnlyNamedColumnsAndAgainAllWhenTheQueryReadsAnother) {
  struct Case {
    const char* query;
    std::vector<std::string> loads;
    int drops;
  };
  const std::vector<Case> cases = {
      {"SELECT max(value) AS m FROM dataset WHERE flag", {"23"}, 0},
      {"SELECT * FROM dataset", {"all"}, 0},
      // The join reads id, which the query does not name as a column.
      {"SELECT count(*) AS n FROM dataset a JOIN dataset b USING (id) WHERE a.flag", {"3", "all"},
       1},
  };
  for (const Case& c : cases) {
    RecordingSource recorder;
    auto done = recorder.run(c.query);
    ASSERT_TRUE(done.has_value()) << c.query << ": " << done.error().text;
    EXPECT_EQ(recorder.loads, c.loads) << c.query;
    EXPECT_EQ(recorder.drops, c.drops) << c.query;
    EXPECT_EQ(recorder.csv, run(small_frame(), c.query).csv) << c.query;
  }
}

TEST(QueryOverSource, EveryColumnAtOnceWhenAsked) {
  RecordingSource recorder;
  recorder.named_columns_only = false;
  ASSERT_TRUE(recorder.run("SELECT max(value) AS m FROM dataset").has_value());
  EXPECT_EQ(recorder.loads, std::vector<std::string>{"all"});
}

// A table too wide for a query is refused without being loaded; a load that an interrupt ended
// (the reader stopped) fails the query as interrupted, not as a failed read.
TEST(QueryOverSource, RefusalAndInterruptComeBeforeTheLoadsOwnFailure) {
  QueryInterrupter interrupter;
  int loads = 0;
  TableSource source;
  source.load = [&](const std::optional<std::vector<std::size_t>>&)
      -> std::expected<TableColumns, std::string> {
    ++loads;
    interrupter.interrupt();
    return std::unexpected(std::string("the read was stopped"));
  };
  const auto run_over_source = [&] {
    return query_to_csv(
        source, "SELECT 1 AS one", QuerySettings{.threads = 2},
        [](std::string_view) -> SinkResult { return {}; }, &interrupter);
  };
  for (std::size_t i = 0; i <= kMostColumns; ++i) source.names.push_back("c" + std::to_string(i));
  auto refused = run_over_source();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, QueryError::Stage::Compile);
  EXPECT_EQ(loads, 0);

  source.names = {"a", "b"};
  auto stopped = run_over_source();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().stage, QueryError::Stage::Execute);
  EXPECT_EQ(stopped.error().text, kInterruptedText);
  EXPECT_EQ(loads, 1);
}

TEST(QueryOverSource, LoadFailureComesBeforeCompiling) {
  RecordingSource recorder;
  auto done = recorder.run("SELECT nonsense FROM elsewhere", true);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().stage, QueryError::Stage::Load);
  EXPECT_EQ(done.error().text, "cannot read");
}

}  // namespace
}  // namespace velkor::sql
