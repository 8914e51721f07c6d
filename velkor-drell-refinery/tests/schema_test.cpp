// Schema inspection through its entry point: what the first 100 rows say, and the descriptor
// that comes back (or is closed).
#include "analyze/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "analyze/entry_points.h"
#include "support/memfd_text.h"
#include "support/fd_count.h"

namespace velkor::refinery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velkor::testing::file_text;
using velkor::testing::memfd_with;
using velkor::testing::open_fd_count;
using velkor::testing::unmappable_fd;

// One pool of two threads, built on the first call and then shared by every test in this file.
const AnalysisPool& pool() {
  static const AnalysisPool shared = *AnalysisPool::with_threads(2);
  return shared;
}

TEST(InspectSchema, SmallTableWithTextAndAbsentValue) {
  // Row "2," leaves `b` empty, which counts as one null. `a` holds only integers and so reads as
  // i64, while `b` holds text.
  auto record = inspect_schema(pool(), memfd_with("a,b\n1,x\n2,\n3,y\n"));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_THAT(record->columns, ElementsAre("a", "b"));
  EXPECT_THAT(record->data_types, ElementsAre("i64", "str"));
  EXPECT_THAT(record->null_counts, ElementsAre(0U, 1U));
  EXPECT_THAT(record->sample_json, HasSubstr("x"));
  EXPECT_THAT(record->sample_json, HasSubstr("y"));
}

TEST(InspectSchema, SeesOnlyTheFirstHundredRows) {
  // 150 rows: row 120 has the only empty field, rows from 110 on hold text in `n`, and `late`
  // is empty for the first 100 rows.
  std::string csv = "n,gap,late\n";
  // Trace for `n`: rows 1 to 109 write their number and rows 110 to 150 write "text". Only rows 1
  // to 100 are inspected, so `n` stays i64.
  for (int row = 1; row <= 150; ++row) {
    csv += row >= 110 ? "text" : std::to_string(row);
    csv += ",";
    // The one gap in `gap` is at row 120, past the first 100 rows, so its null count is 0.
    if (row != 120) csv += "1.5";
    csv += ",";
    // `late` is empty for every inspected row. That gives 100 nulls, and the column reads as str.
    if (row > 100) csv += "9";
    csv += "\n";
  }
  auto record = inspect_schema(pool(), memfd_with(csv));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_THAT(record->columns, ElementsAre("n", "gap", "late"));
  EXPECT_THAT(record->data_types, ElementsAre("i64", "f64", "str"));
  EXPECT_THAT(record->null_counts, ElementsAre(0U, 0U, 100U));
}

TEST(InspectSchema, HeaderOnly) {
  auto record = inspect_schema(pool(), memfd_with("p,q,r\n"));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_THAT(record->columns, ElementsAre("p", "q", "r"));
  // Only the count of the types is checked here, not their names, because there are no rows to
  // infer them from.
  EXPECT_EQ(record->data_types.size(), 3U);
  EXPECT_THAT(record->null_counts, ElementsAre(0U, 0U, 0U));
}

TEST(InspectSchema, RepeatedNameCountsEachColumnByPosition) {
  // Both columns are named `id` and are counted by position. The second is empty in both rows,
  // which gives 2 nulls and the type str.
  auto record = inspect_schema(pool(), memfd_with("id,id\n1,\n2,\n"));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_THAT(record->columns, ElementsAre("id", "id"));
  EXPECT_THAT(record->data_types, ElementsAre("i64", "str"));
  EXPECT_THAT(record->null_counts, ElementsAre(0U, 2U));
}

TEST(InspectSchema, HandleIsTheInspectedFileUnchanged) {
  const std::string csv = "a\n1\n2\n";
  UniqueFd input = memfd_with(csv);
  // The seals are added so that the returned handle can be checked for carrying the same seals.
  ASSERT_EQ(fcntl(input.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  struct stat original {};
  ASSERT_EQ(fstat(input.get(), &original), 0);
  // The number is taken before the move, so the test can check that the same descriptor comes back
  // rather than a new one.
  const int number = input.get();

  auto record = inspect_schema(pool(), std::move(input));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->handle.get(), number);
  struct stat returned {};
  ASSERT_EQ(fstat(record->handle.get(), &returned), 0);
  EXPECT_EQ(returned.st_ino, original.st_ino);
  EXPECT_EQ(file_text(record->handle.get()), csv);
  EXPECT_EQ(fcntl(record->handle.get(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
}

TEST(InspectSchema, FailuresCloseTheDescriptor) {
  (void)inspect_schema(pool(), memfd_with("a\n1\n"));  // warm up pool threads
  // The count is taken after the warm-up call, so descriptors opened by starting pool threads stay
  // out of the comparison.
  const std::size_t before = open_fd_count();

  auto unmapped = inspect_schema(pool(), unmappable_fd());
  ASSERT_FALSE(unmapped);
  EXPECT_THAT(unmapped.error().text(), StartsWith("Mmap failed: "));

  auto unreadable = inspect_schema(pool(), memfd_with("a,b\n1,2,3\n"));  // more fields than names
  ASSERT_FALSE(unreadable);
  // A CSV that cannot be parsed is reported as an Analysis error, unlike the mapping failure
  // above.
  EXPECT_EQ(unreadable.error().kind(), ServiceError::Kind::Analysis);

  {
    // The block scope destroys the record, and with it its handle, before the count is compared.
    auto fine = inspect_schema(pool(), memfd_with("a\n1\n"));
    ASSERT_TRUE(fine);
  }
  // An equal count shows that both failing calls closed the descriptor they were given and that
  // the successful record's handle closed when it was destroyed.
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace velkor::refinery
