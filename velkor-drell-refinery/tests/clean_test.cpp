// Data cleaning through its entry point: each keyword's effect and failure, skipped steps, the
// result file's name, position, seals and text, and that text read again without loss.
#include "analyze/clean.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "analyze/entry_points.h"
#include "analyze/sql.h"
#include "support/memfd_text.h"
#include "support/fd_count.h"

namespace velkor::refinery {
namespace {

using ::testing::StartsWith;
using velkor::testing::file_text;
using velkor::testing::memfd_with;
using velkor::testing::open_fd_count;
using velkor::testing::unmappable_fd;

const AnalysisPool& pool() {
  static const AnalysisPool shared = *AnalysisPool::with_threads(2);
  return shared;
}

constexpr const char* kScores = "id,score\n1,10\n2,\n3,30\n";

Result<std::string> clean_text(std::string_view csv, std::vector<CleanDataStrategy> steps) {
  auto output = clean_data(pool(), memfd_with(csv), std::move(steps));
  if (!output) return fail(std::move(output.error()));
  return file_text(output->get());
}

TEST(CleanData, StepsAppliedInOrder) {
  struct Case {
    const char* what;
    std::string csv;
    std::vector<CleanDataStrategy> steps;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no steps", kScores, {}, kScores},
      {"fill_zero", kScores, {{"score", "fill_zero", ""}}, "id,score\n1,10\n2,0\n3,30\n"},
      {"fill value unused", kScores, {{"score", "fill_zero", "7"}}, "id,score\n1,10\n2,0\n3,30\n"},
      {"fill_zero floats and booleans",
       "f,b\n1.5,true\n,\n",
       {{"f", "fill_zero", ""}, {"b", "fill_zero", ""}},
       "f,b\n1.5,true\n0.0,false\n"},
      {"fill_zero keeps position and name",
       "a,score,z\n1,,x\n2,5,y\n",
       {{"score", "fill_zero", ""}},
       "a,score,z\n1,0,x\n2,5,y\n"},
      // A column with no value at all is read as text, which has no zero.
      {"fill_zero on an all-empty column",
       "a,score\n1,\n",
       {{"score", "fill_zero", ""}},
       "a,score\n1,\n"},
      {"fill_zero on text keeps the gap",
       "id,name\n1,a\n2,\n",
       {{"name", "fill_zero", ""}},
       "id,name\n1,a\n2,\n"},
      {"fill_zero on a missing column", kScores, {{"nope", "fill_zero", ""}}, kScores},
      {"drop_row", kScores, {{"score", "drop_row", ""}}, "id,score\n1,10\n3,30\n"},
      {"drop_column", kScores, {{"score", "drop_column", ""}}, "id\n1\n2\n3\n"},
      {"drop_column of the first of two equal names",
       "k,k\n1,2\n",
       {{"k", "drop_column", ""}},
       "k\n2\n"},
      {"missing column skipped, next step applies",
       kScores,
       {{"nope", "drop_column", ""}, {"score", "drop_row", ""}},
       "id,score\n1,10\n3,30\n"},
      {"later steps see earlier ones",
       kScores,
       {{"score", "fill_zero", ""}, {"score", "drop_row", ""}},
       "id,score\n1,10\n2,0\n3,30\n"},
      // Unquoted, a CR before the line feed would be read as part of the line end.
      {"text ending in CR", "id,name\n1,\"x\r\"\n", {}, "id,name\n1,\"x\r\"\n"},
      {"unknown keywords",
       kScores,
       {{"score", "Fill_Zero", ""},
        {"score", " drop_row", ""},
        {"score", "drop_column ", ""},
        {"score", "", ""}},
       kScores},
  };
  for (const Case& c : cases) {
    auto text = clean_text(c.csv, c.steps);
    ASSERT_TRUE(text) << c.what << ": " << text.error().display();
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

Result<std::string> sql_text(std::string_view csv, std::string_view query) {
  auto output = sql_job(std::as_bytes(std::span<const char>(csv.data(), csv.size())), query, 1);
  if (!output) return fail(std::move(output.error()));
  return file_text(output->get());
}

// Values after the 1000 rows used for inference that the inferred type cannot hold (data row
// 1,101 here) widen their columns: no value is lost, whether cleaned or queried.
TEST(CleanData, LateMisfitsWidenTheirColumnsAndKeepEveryValue) {
  std::string csv = "a,b\n";
  std::string expected = "a,b\n";
  for (int i = 0; i < 1200; ++i) {
    const std::string n = std::to_string(i);
    csv += i == 1100 ? "2.5,hello\n" : n + "," + n + "\n";
    expected += i == 1100 ? "2.5,hello\n" : n + ".0," + n + "\n";
  }
  auto text = clean_text(csv, {});
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, expected);
  auto counted = sql_text(csv, "SELECT count(a) AS a, count(b) AS b FROM dataset");
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, "a,b\n1200,1200\n");
}

// Cleaned down to one column, an absent value is written as an empty line; whatever reads the
// result next must still see that row.
TEST(CleanData, OneColumnResultKeepsItsAbsentRowWhenReadAgain) {
  auto one_column = clean_text(kScores, {{"id", "drop_column", ""}});
  ASSERT_TRUE(one_column) << one_column.error().display();
  EXPECT_EQ(*one_column, "score\n10\n\n30\n");
  auto counted = sql_text(*one_column, "SELECT count(*) AS n, count(score) AS v FROM dataset");
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, "n,v\n3,2\n");
  auto filled = clean_text(*one_column, {{"score", "fill_zero", ""}});
  ASSERT_TRUE(filled) << filled.error().display();
  EXPECT_EQ(*filled, "score\n10\n0\n30\n");
}

TEST(CleanData, LargeTableIsWrittenWhole) {
  // Several megabytes: the text reaches the file in more than one write.
  std::string csv = "id,name,score\n";
  for (int i = 0; i < 200'000; ++i) {
    csv +=
        std::to_string(i) + ",\"n, " + std::to_string(i % 7) + "\"," + std::to_string(i * 3) + "\n";
  }
  auto text = clean_text(csv, {});
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->size(), csv.size());
  EXPECT_TRUE(*text == csv);
}

// Limits that make the result file fail, restored afterwards.
class ResultFileFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_fsize_), 0);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_nofile_), 0);
    saved_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    (void)clean_text(kScores, {});                // warm up pool threads
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &saved_fsize_);
    setrlimit(RLIMIT_NOFILE, &saved_nofile_);
    std::signal(SIGXFSZ, saved_xfsz_);
  }
  rlimit saved_fsize_{};
  rlimit saved_nofile_{};
  void (*saved_xfsz_)(int) = SIG_DFL;
};

TEST_F(ResultFileFailure, WriteFailureClosesTheResultFile) {
  UniqueFd input = memfd_with(kScores);
  const std::size_t before = open_fd_count();
  rlimit tiny = saved_fsize_;
  tiny.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto output = clean_data(pool(), std::move(input), {});
  setrlimit(RLIMIT_FSIZE, &saved_fsize_);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), ServiceError::Kind::Analysis);
  EXPECT_THAT(output.error().text(), StartsWith("Failed to write CSV: "));
  EXPECT_EQ(open_fd_count(), before - 1);  // the input is gone too
}

TEST_F(ResultFileFailure, NoDescriptorLeftForTheResultFile) {
  UniqueFd input = memfd_with(kScores);
  // The lowest free descriptor number becomes the limit, so no new descriptor can be made.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none_left = saved_nofile_;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  auto output = clean_data(pool(), std::move(input), {});
  setrlimit(RLIMIT_NOFILE, &saved_nofile_);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(), "Failed to create memfd: cannot create a memfd");
}

TEST(CleanData, DropRowOnMissingColumnFailsWithoutResultFile) {
  (void)clean_text(kScores, {});  // warm up pool threads
  const std::size_t before = open_fd_count();
  auto output = clean_data(pool(), memfd_with(kScores),
                           {{"score", "fill_zero", ""}, {"nope", "drop_row", ""}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), ServiceError::Kind::Analysis);
  EXPECT_THAT(output.error().text(), StartsWith("Drop nulls failed: "));
  EXPECT_EQ(open_fd_count(), before);
}

TEST(CleanData, ResultFileIsANewUnsealedMemoryFilePositionedAtItsEnd) {
  UniqueFd input = memfd_with(kScores);
  const int input_number = input.get();
  auto output = clean_data(pool(), std::move(input), {});
  ASSERT_TRUE(output) << output.error().display();
  const int fd = output->get();

  char link[PATH_MAX] = {};
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), "/memfd:cleaned_data.csv (deleted)");
  EXPECT_EQ(fcntl(fd, F_GET_SEALS), 0);  // sealing allowed, nothing sealed
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(std::string(kScores).size()));
  // The input descriptor was closed (its number may be reused by the result only).
  if (input_number != fd) {
    EXPECT_EQ(fcntl(input_number, F_GETFD), -1);
  }
}

TEST(CleanData, InputClosedOnEveryPath) {
  (void)clean_text(kScores, {});
  const std::size_t before = open_fd_count();
  auto unmapped = clean_data(pool(), unmappable_fd(), {{"score", "drop_row", ""}});
  ASSERT_FALSE(unmapped);
  EXPECT_THAT(unmapped.error().text(), StartsWith("Mmap failed: "));
  auto unreadable = clean_data(pool(), memfd_with("a\n1,2\n"), {});
  ASSERT_FALSE(unreadable);
  {
    auto fine = clean_data(pool(), memfd_with(kScores), {});
    ASSERT_TRUE(fine);
  }
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace velkor::refinery
