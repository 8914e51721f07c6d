// The SqlQuery operation from a received memory file to the result memory file: the CSV text,
// the result file's properties, failures by stage, the time limit and descriptor ownership.
#include "analyze/sql.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "analyze/frame_read.h"
#include "analyze/pool.h"
#include "frame/frame.h"
#include "sql/query.h"
#include "support/fd_count.h"
#include "support/hang_guard.h"
#include "support/page_trap.h"

namespace velkor::refinery {
namespace {

using namespace std::chrono_literals;
using velkor::testing::kHangGuard;
using velkor::testing::open_memfd_count;
using velkor::testing::PageTrap;

//! A sealed memory file holding `text`, as Ingest hands it over.
UniqueFd sealed_input(std::string_view text) {
  UniqueFd fd(::memfd_create("test_input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  return fd;
}

//! The whole file, read at explicit offsets (the file position is left alone).
std::string contents(const UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string link_target(int fd) {
  char target[PATH_MAX] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

//! Waits until every task given up at its limit has ended.
bool abandoned_tasks_ended() {
  return velkor::testing::eventually([] { return abandoned_sql_tasks() == 0; });
}

class SqlOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = AnalysisPool::with_threads(2);
    ASSERT_TRUE(built.has_value());
    pool_.emplace(std::move(*built));
    // The operation's own descriptors are memory files: the input it is handed and the result
    // it creates. A task closes its input before its caller is answered, and a task given up at
    // its limit closes everything before it is counted out, so the counts are exact once the
    // caller has its answer and the abandoned tasks have ended.
    memfds_before_ = open_memfd_count();
  }
  void TearDown() override {
    EXPECT_TRUE(abandoned_tasks_ended());
    EXPECT_EQ(open_memfd_count(), memfds_before_) << "a descriptor was left open";
  }

  std::optional<AnalysisPool> pool_;
  std::size_t memfds_before_ = 0;
};

constexpr std::string_view kPeople =
    "id,name,score\n"
    "1,ann,2.5\n"
    "2,,\n"
    "3,bob,-1.25\n";

TEST_F(SqlOperation, SelectStarGivesAnUnsealedFileAtItsEndHoldingTheCsv) {
  auto result = execute_sql(*pool_, sealed_input(kPeople), "SELECT * FROM dataset");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const UniqueFd& out = *result;
  EXPECT_EQ(contents(out), kPeople);

  EXPECT_EQ(link_target(out.get()), "/memfd:sql_result.csv (deleted)");
  EXPECT_EQ(::fcntl(out.get(), F_GET_SEALS), 0);
  EXPECT_NE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC, 0);
  // The position is at the end: a plain read gets nothing.
  char byte = 0;
  EXPECT_EQ(::read(out.get(), &byte, 1), 0);
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(kPeople.size()));
  // Unsealed: its holder can still write to it.
  EXPECT_EQ(::pwrite(out.get(), "X", 1, 0), 1);
  // The input was closed by the operation; only the result is new.
  EXPECT_EQ(open_memfd_count(), memfds_before_ + 1);
}

struct ResultCase {
  const char* name;
  std::string_view input;
  const char* query;
  const char* csv;
};

class SqlOperationResults : public SqlOperation,
                            public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SqlOperationResults, WritesExpectedCsv) {
  auto result = execute_sql(*pool_, sealed_input(GetParam().input), GetParam().query);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(contents(*result), GetParam().csv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlOperationResults,
    ::testing::Values(
        ResultCase{"no_rows_gives_the_header_only", kPeople,
                   "SELECT name, score FROM dataset WHERE id > 10", "name,score\n"},
        ResultCase{"header_only_input", "id,name\n", "SELECT * FROM dataset", "id,name\n"},
        ResultCase{
            "quoting_comes_back", "t\n\"a,b\"\n\"say \"\"hi\"\"\"\n\"two\nlines\"\n",
            "SELECT t, '' AS empty, NULL AS absent FROM dataset",
            "t,empty,absent\n\"a,b\",\"\",\n\"say \"\"hi\"\"\",\"\",\n\"two\nlines\",\"\",\n"},
        ResultCase{"aggregate_over_typed_columns", kPeople,
                   "SELECT count(*) AS n, count(name) AS named, sum(id) AS ids, max(score) AS top "
                   "FROM dataset",
                   "n,named,ids,top\n3,2,6,2.5\n"},
        // DuckDB matches names regardless of case; the second one is renamed.
        ResultCase{"header_names_equal_but_for_case", "id,ID\n1,2\n", "SELECT * FROM dataset",
                   "id,ID_2\n1,2\n"},
        ResultCase{"repeated_header_name_leaves_constant_queries_alone", "a,a\n1,2\n",
                   "SELECT 1 AS one", "one\n1\n"},
        // Whatever the result types, the query text runs as it was given.
        ResultCase{"temporal_result_with_a_trailing_comment", kPeople,
                   "SELECT DATE '2024-01-01' + id::INTEGER AS day, TIME '12:34:56' AS at "
                   "FROM dataset WHERE id = 1; -- first day",
                   "day,at\n2024-01-02,12:34:56.000000000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::string_view input;
  const char* query;
  const char* prefix;
};

class SqlOperationFailures : public SqlOperation,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SqlOperationFailures, FailWithTheStageTextAndLeaveNoFile) {
  auto result = execute_sql(*pool_, sealed_input(GetParam().input), GetParam().query);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ServiceError::Kind::Analysis);
  EXPECT_TRUE(result.error().text().starts_with(GetParam().prefix)) << result.error().text();
  // TearDown checks that neither the input nor a result file stayed open.
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlOperationFailures,
    ::testing::Values(
        FailureCase{"unknown_table", kPeople, "SELECT * FROM people",
                    "SQL compilation failed: Catalog Error"},
        FailureCase{"file_reading_query", kPeople, "SELECT * FROM read_csv('/etc/passwd')",
                    "SQL compilation failed: Permission Error"},
        FailureCase{"extension_install", kPeople, "INSTALL httpfs", "SQL compilation failed: "},
        FailureCase{"writing_statement", kPeople, "CREATE TABLE copy AS SELECT * FROM dataset",
                    "SQL compilation failed: "},
        FailureCase{"run_time_error", kPeople, "SELECT error('boom') FROM dataset",
                    "SQL execution failed: "},
        FailureCase{"unreadable_csv", "a,b\n1,2,3\n", "SELECT * FROM dataset",
                    "Failed to read CSV data: "},
        // Only column a is read, but the whole text is still checked.
        FailureCase{"fault_in_a_column_the_query_does_not_name", "a,b\n1,x\n2,y\xFF\n",
                    "SELECT a FROM dataset", "Failed to read CSV data: line 3: invalid UTF-8"},
        FailureCase{"read_failure_before_unknown_table", "a,b\n1,x,3\n", "SELECT a FROM people",
                    "Failed to read CSV data: line 2: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A query reads only the columns it names; whatever it names or how, the result must be the one
// over the whole table. Over 1000 rows, so that a late value widens `id` (to floats) and `code`
// (to text) after their types were inferred.
TEST_F(SqlOperation, QueriesOverNamedColumnsGiveWhatTheWholeTableGives) {
  std::string csv = "id,name,value,flag,code\n";
  for (int i = 0; i < 4000; ++i) {
    csv += (i == 1050 ? std::string("7.5") : std::to_string(i)) + ",";
    csv += i % 7 == 0 ? "\"n,\"\"" + std::to_string(i % 13) + "\"\"\"" : "n" + std::to_string(i % 13);
    csv += "," + std::to_string(i % 100) + "." + std::to_string(i % 10);
    csv += i % 3 == 0 ? ",true" : ",false";
    csv += "," + (i == 1070 ? std::string("x") : std::to_string(i % 5)) + "\n";
  }
  ASSERT_GE(csv.size(), kNamedColumnsMinBytes);
  const auto whole = run_and_wait(*pool_, [&] {
    return read_frame(std::as_bytes(std::span<const char>(csv.data(), csv.size())),
                      wide_read_options());
  });
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  const char* queries[] = {
      "SELECT flag, count(*) AS n, avg(value) AS mean FROM dataset GROUP BY flag ORDER BY flag",
      "SELECT count(*) AS n FROM dataset",
      "SELECT id, code FROM dataset WHERE value > 98 ORDER BY id",
      "SELECT max(\"VALUE\") AS m, min(Name) AS first FROM dataset",
      "SELECT sum(t.id) AS s FROM (SELECT id, value FROM dataset) t WHERE t.value > 50",
      // Names the query does not spell as columns: a join's USING column, a whole-row
      // reference, a position, a lambda's parameter, an alias, a star.
      "SELECT count(*) AS n FROM dataset a JOIN dataset b USING (id)",
      "SELECT d FROM dataset d WHERE d.value > 99",
      "SELECT #2 FROM dataset WHERE value > 99",
      "SELECT list_transform([value], x -> x + 1) AS l FROM dataset WHERE value > 99",
      "SELECT flag AS f, count(*) AS n FROM dataset GROUP BY f ORDER BY f",
      "SELECT * FROM dataset WHERE value > 99",
  };
  for (const char* query : queries) {
    std::string expected;
    auto done = sql::query_to_csv(*whole, query, sql::QuerySettings{.threads = 2},
                                  [&](std::string_view text) -> sql::SinkResult {
                                    expected += text;
                                    return {};
                                  });
    ASSERT_TRUE(done.has_value()) << query << ": " << done.error().text;
    auto result = execute_sql(*pool_, sealed_input(csv), query);
    ASSERT_TRUE(result.has_value()) << query << ": " << result.error().display();
    EXPECT_EQ(contents(*result), expected) << query;
  }
}

TEST_F(SqlOperation, ResultFileThatCannotBeCreatedIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own for its checks and fails without them.
  GTEST_SKIP() << "descriptor exhaustion is not simulated under the sanitizers";
#endif
  // A limit of zero leaves memfd_create no descriptor number to use, whatever other threads
  // of the process close meanwhile.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto result = run_and_wait(*pool_, [&] {
    return sql_job(std::span<const std::byte>(reinterpret_cast<const std::byte*>(kPeople.data()),
                                              kPeople.size()),
                   "SELECT * FROM dataset", 2);
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Failed to create memfd: cannot create a memfd");
}

// A result file lives in memory: one that would grow past its bound fails the job instead, and
// no file is left (TearDown checks); a result of just the bound is written whole.
TEST_F(SqlOperation, ResultLargerThanItsBoundFailsTheJob) {
  const auto run = [&](std::size_t most_result_bytes) {
    return run_and_wait(*pool_, [&] {
      return sql_job(std::as_bytes(std::span<const char>(kPeople.data(), kPeople.size())),
                     "SELECT * FROM dataset", 2, nullptr, most_result_bytes);
    });
  };
  auto whole = run(kPeople.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(contents(*whole), kPeople);
  auto refused = run(kPeople.size() - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Failed to write CSV: the result is larger than " + std::to_string(kPeople.size() - 1) +
                " bytes, the most it may be");
}

//! SIGPIPE held back from the calling thread while it lives, so that a write to a pipe nobody
//! reads fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is taken.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

// The input is closed on the way out of a failed mapping too. Its read end is the pipe's only
// one, so once it is closed a write to the write end fails with EPIPE, whatever other threads
// open or close meanwhile; while it is open, the write goes into the pipe.
TEST_F(SqlOperation, UnmappableInputFailsAndIsClosed) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd write_end(ends[1]);
  auto result = execute_sql(*pool_, UniqueFd(ends[0]), "SELECT 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("Mmap failed: ")) << result.error().text();
  const SigpipeBlocked no_sigpipe;
  const ssize_t written = ::write(write_end.get(), "x", 1);
  const int error = errno;
  EXPECT_TRUE(written == -1 && error == EPIPE)
      << (written == 1 ? "the input's read end is still open"
                       : "the write failed otherwise: " + std::string(std::strerror(error)));
}

TEST_F(SqlOperation, TimeLimitAnswersAtOnceWhileTheTaskKeepsItsInputUntilItEnds) {
  // The task is held after mapping its input until the caller has been answered.
  std::promise<void> release;
  struct Releaser {
    std::promise<void>& promise;
    ~Releaser() { promise.set_value(); }
  };
  std::optional<Releaser> releaser(std::in_place, release);
  std::shared_future<void> released = release.get_future().share();

  auto result = execute_sql(*pool_, sealed_input(kPeople), "SELECT * FROM dataset",
                            {.time_limit = 50ms, .before_job = [released] { released.wait(); }});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ServiceError::Kind::SystemicSeizure);
  EXPECT_EQ(result.error().text(), "SQL Query Timeout: Complexity limit exceeded");
  EXPECT_EQ(abandoned_sql_tasks(), 1u);
  EXPECT_EQ(open_memfd_count(), memfds_before_ + 1) << "the task still holds the input";

  releaser.reset();
  // The query then finds its interrupt already requested, stops at once, its task closes the
  // input and discards the outcome; TearDown checks that it ended and nothing stayed open.
}

// Call options laid across a page boundary in a mapping of their own, the time limit alone on the
// first page and the rest on the second, so that a trap on the first page holds the caller where
// it reads the limit.
class OptionsAcrossPages {
 public:
  explicit OptionsAcrossPages(SqlCallOptions options) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* at = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    pages_ = Mapping(at, 2 * page, 2 * page);
    const auto* start = reinterpret_cast<const char*>(&options);
    const auto limit_at = reinterpret_cast<const char*>(&options.time_limit) - start;
    const auto job_at = reinterpret_cast<const char*>(&options.before_job) - start;
    if (limit_at + static_cast<std::ptrdiff_t>(sizeof options.time_limit) > job_at) return;
    char* second_page = static_cast<char*>(at) + page;
    options_ = new (second_page - job_at) SqlCallOptions(std::move(options));
  }
  ~OptionsAcrossPages() {
    if (options_ != nullptr) options_->~SqlCallOptions();
  }
  OptionsAcrossPages(const OptionsAcrossPages&) = delete;
  OptionsAcrossPages& operator=(const OptionsAcrossPages&) = delete;

  [[nodiscard]] const SqlCallOptions* get() const noexcept { return options_; }
  //! The page that holds the time limit and nothing else of the options.
  [[nodiscard]] std::span<const std::byte> limit_page() const noexcept {
    return pages_.bytes().first(pages_.size() / 2);
  }

 private:
  Mapping pages_;
  SqlCallOptions* options_ = nullptr;
};

// A query still running when its time is up: the caller is answered while the query runs, and
// the interrupt that follows stops it. Two traps order the events on any machine. The time limit
// counts from the hand-over of the task, where the caller reads it: a trap on the limit holds the
// caller there until the query runs. The query runs once it reads the text of its table (its text
// values point into the input's mapping): a trap on those pages holds it there until the caller
// has its answer, so it is certainly running then, and an answer that waited for it never comes.
TEST_F(SqlOperation, QueryRunningPastTheLimitIsInterrupted) {
  std::string csv = "n,t\n";
  for (int i = 0; i < 2000; ++i) csv += std::to_string(i) + ",t" + std::to_string(i % 10) + "\n";
  UniqueFd input = sealed_input(csv);
  struct stat file {};
  ASSERT_EQ(::fstat(input.get(), &file), 0);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GT(csv.size(), 2 * page);

  std::promise<void> running;
  const std::shared_future<void> query_running = running.get_future().share();
  std::promise<void> answered;
  const std::shared_future<void> caller_answered = answered.get_future().share();
  std::atomic<bool> limit_read_once_running{false};
  std::atomic<bool> held_until_answered{false};
  std::promise<void> armed;
  std::future<void> scan_trap_set = armed.get_future();
  std::optional<PageTrap> scan_trap;
  const auto set_scan_trap = [&] {
    // The header and the rows that choose the types lie on the first page; the rest of the text
    // is read through the descriptor, so the query's scan is the first to touch it.
    if (const auto mapped = velkor::testing::mapping_of_file(file.st_ino)) {
      scan_trap.emplace(mapped->bytes.subspan(page), mapped->protection, [&] {
        running.set_value();
        held_until_answered = caller_answered.wait_for(kHangGuard) == std::future_status::ready;
      });
    }
    armed.set_value();
  };
  const OptionsAcrossPages options({.time_limit = 300ms, .before_job = set_scan_trap});
  ASSERT_NE(options.get(), nullptr);
  PageTrap limit_trap(options.limit_page(), PROT_READ | PROT_WRITE, [&] {
    limit_read_once_running = query_running.wait_for(kHangGuard) == std::future_status::ready;
  });
  ASSERT_TRUE(limit_trap.armed());

  // 1.6e13 joined rows: a day of work unless the interrupt stops it, so the query cannot end by
  // itself within the hang guard.
  auto result = execute_sql(*pool_, std::move(input),
                            "SELECT count(*) FROM dataset a, dataset b, dataset c, dataset d "
                            "WHERE a.n + b.n + d.n + length(c.t) < 0",
                            *options.get());
  const std::size_t tasks_at_answer = abandoned_sql_tasks();
  answered.set_value();
  ASSERT_EQ(scan_trap_set.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_TRUE(scan_trap && scan_trap->armed());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ServiceError::Kind::SystemicSeizure);
  EXPECT_TRUE(limit_trap.touched() && limit_read_once_running)
      << "the caller did not wait for its limit until the query ran";
  EXPECT_TRUE(scan_trap->touched()) << "the query had not read its table";
  EXPECT_EQ(tasks_at_answer, 1u) << "the caller waited for the query";
  const bool ended = abandoned_tasks_ended();
  EXPECT_TRUE(ended) << "the interrupt did not stop the query: it still ran "
                     << velkor::testing::kHangGuard.count() << " s after the caller's answer";
  // The query went on only once its trap had let it go.
  EXPECT_TRUE(held_until_answered) << "the caller was answered only once the query was let go";
  // Pages nobody touched went away with the task's mapping: there is nothing to give back.
  if (ended && !scan_trap->touched()) scan_trap->forget();
}

// The read of the data set is part of the query's work: an interrupt asked for while it runs
// ends the job as an interrupted query, not as a failed read. The interrupt is asked for when the
// read first touches a trapped page in the middle of the text, and the read waits meanwhile:
// from the bytes alone (an input that was copied), and with a sealed file that holds the text up
// to that page (the passes read their pieces through the descriptor up to there, and take the
// bytes where the descriptor cannot give a piece).
TEST_F(SqlOperation, InterruptDuringTheReadEndsTheJob) {
  std::string csv = "id,name,value\n";
  for (std::size_t i = 0; csv.size() < (std::size_t{48} << 20); ++i) {
    csv += std::to_string(i) + ",name" + std::to_string(i % 1000) + "," + std::to_string(i % 7) +
           ".5\n";
  }
  const Mapping text = velkor::testing::mapped_text(csv);
  ASSERT_TRUE(text.valid());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t trapped_at = csv.size() / 2 / page * page;
  const UniqueFd file_to_the_trap = sealed_input(std::string_view(csv).substr(0, trapped_at));
  for (const int descriptor : {-1, file_to_the_trap.get()}) {
    SCOPED_TRACE(descriptor < 0 ? "the bytes alone" : "with a sealed file");
    sql::QueryInterrupter interrupter;
    PageTrap trap(text.bytes().subspan(trapped_at, page), PROT_READ,
                  [&] { interrupter.interrupt(); });
    ASSERT_TRUE(trap.armed());
    auto result = run_and_wait(*pool_, [&] {
      return sql_job(frame::CsvInput(text.bytes(), descriptor), "SELECT count(*) FROM dataset", 2,
                     &interrupter);
    });
    EXPECT_TRUE(trap.touched()) << "the read never came to the trapped page";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "SQL execution failed: INTERRUPT Error: Interrupted!");
  }
}

// Memory kept for later jobs (column buffers, result texts) that an abandoned query left goes
// back as soon as its task has ended, not once the service has been idle a while.
TEST_F(SqlOperation, AbandonedQueryLeavesNoKeptMemory) {
  frame::release_kept_buffers();
  std::string csv = "n\n";
  for (int i = 0; i < 600'000; ++i) csv += std::to_string(i) + "\n";  // a 4.8 MB column
  auto result = execute_sql(*pool_, sealed_input(csv),
                            "SELECT count(*) FROM dataset a, dataset b WHERE a.n + b.n < 0",
                            {.time_limit = 300ms, .before_job = {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ServiceError::Kind::SystemicSeizure);
  ASSERT_TRUE(abandoned_tasks_ended());
  EXPECT_EQ(frame::kept_buffer_bytes(), 0u);
}

}  // namespace
}  // namespace velkor::refinery
