// InspectSchema, CleanData and SqlQuery against the real refinery: replies with descriptors,
// the SQL time limit (shortened through the test-only setting), failures, and one call at a
// time across clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "analyze/sql.h"
#include "support/bus_support.h"

namespace velkor::testing::bus {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Outlasts the limit on any machine: the sum of 2^63 - 1 numbers (the refinery interrupts it once
// the limit has passed).
constexpr const char* kSlowQuery = "SELECT sum(r) FROM range(9223372036854775807) t(r)";
// A plain query over sample_csv() and its result.
constexpr const char* kStationsQuery =
    "SELECT station, count(*) AS n FROM dataset GROUP BY station ORDER BY station";
constexpr const char* kStationsCsv = "station,n\nnorth,20\nsouth,20\n";

class DataSetMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The usual time limit: a loaded machine or a sanitizer build must not time out plain queries.
    refinery_ = new Refinery();
  }
  static void TearDownTestSuite() {
    delete refinery_;
    refinery_ = nullptr;
  }
  static Refinery* refinery_;
  Client client_;
};
Refinery* DataSetMethods::refinery_ = nullptr;

TEST_F(DataSetMethods, InspectSchemaRepliesFiveValuesAndTheSameMemoryFile) {
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const UniqueFd data = memfd_with(sample_csv());
  const auto reply = client_.call("InspectSchema", g_variant_new("(h)", 0), {data.get()});
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.signature(), "(asasatsh)");
  ASSERT_EQ(reply.fds.size(), 1u);

  const gchar** columns = nullptr;
  const gchar** types = nullptr;
  GVariant* nulls = nullptr;
  const gchar* sample = nullptr;
  gint32 index = -1;
  g_variant_get(reply.body.get(), "(^a&s^a&s@at&sh)", &columns, &types, &nulls, &sample, &index);
  EXPECT_EQ(index, 0);
  ASSERT_NE(columns, nullptr);
  std::vector<std::string> names(columns, columns + g_strv_length(const_cast<gchar**>(columns)));
  EXPECT_THAT(names, ::testing::ElementsAre("id", "temperature", "humidity", "station"));
  EXPECT_EQ(g_strv_length(const_cast<gchar**>(types)), 4u);
  EXPECT_EQ(g_variant_n_children(nulls), 4u);
  EXPECT_THAT(sample, HasSubstr("north"));
  g_free(columns);
  g_free(types);
  g_variant_unref(nulls);

  struct stat sent {}, received {};
  ASSERT_EQ(::fstat(data.get(), &sent), 0);
  ASSERT_EQ(::fstat(reply.fds[0].get(), &received), 0);
  EXPECT_EQ(sent.st_ino, received.st_ino);
  EXPECT_EQ(sent.st_dev, received.st_dev);
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
  EXPECT_THAT(refinery_->out(), HasSubstr("INFO velkor_drell_refinery::dbus_service: [DBUS] "
                                          "Inspect Schema requested\n"));
}

TEST_F(DataSetMethods, CleanDataRepliesANewMemoryFile) {
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const UniqueFd data = memfd_with("id,score,note\n1,,a\n2,5,\n3,7,c\n");
  struct Case {
    std::vector<std::array<const char*, 3>> strategies;
    const char* expected_csv;
  };
  const Case cases[] = {
      {{}, "id,score,note\n1,,a\n2,5,\n3,7,c\n"},
      {{{"note", "drop_column", ""}, {"score", "fill_zero", "ignored"}},
       "id,score\n1,0\n2,5\n3,7\n"},
  };
  for (const auto& c : cases) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sss)"));
    for (const auto& s : c.strategies) g_variant_builder_add(&list, "(sss)", s[0], s[1], s[2]);
    const auto reply =
        client_.call("CleanData", g_variant_new("(ha(sss))", 0, &list), {data.get()});
    ASSERT_TRUE(reply.ok()) << reply.error;
    ASSERT_EQ(reply.fds.size(), 1u);
    EXPECT_EQ(file_text(reply.fds[0].get()), c.expected_csv);
    EXPECT_THAT(refinery_->out(),
                HasSubstr("[DBUS] Clean Data requested with " +
                          std::to_string(c.strategies.size()) + " strategies\n"));
  }
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

TEST_F(DataSetMethods, SqlQueryRepliesTheResultAsCsv) {
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const UniqueFd data = memfd_with(sample_csv());
  const auto reply = client_.with_handle("SqlQuery", data.get(), kStationsQuery);
  ASSERT_TRUE(reply.ok()) << reply.error;
  ASSERT_EQ(reply.fds.size(), 1u);
  EXPECT_EQ(file_text(reply.fds[0].get()), kStationsCsv);
  EXPECT_THAT(refinery_->out(), HasSubstr("[DBUS] SQL Query requested: SELECT station, count(*)"));
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

TEST_F(DataSetMethods, FailuresCarryTheOperationsText) {
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const UniqueFd data = memfd_with(sample_csv());
  const UniqueFd not_text = memfd_with(std::string("\xff\xfe\x00\x01", 4));
  const std::vector<FailingCall> cases = {
      {"SQL that does not compile",
       [&] { return client_.with_handle("SqlQuery", data.get(), "SELEC nonsense"); },
       "[DBUS] SQL Query failed: ", "Analysis failed: "},
      {"InspectSchema of bytes that are not CSV text",
       [&] { return client_.call("InspectSchema", g_variant_new("(h)", 0), {not_text.get()}); },
       "[DBUS] Inspect Schema failed: ", ""},
      {"CleanData of bytes that are not CSV text",
       [&] {
         return client_.call("CleanData", g_variant_new("(h@a(sss))", 0,
                                                        g_variant_new_array(G_VARIANT_TYPE("(sss)"),
                                                                            nullptr, 0)),
                             {not_text.get()});
       },
       "[DBUS] Clean Data failed: ", ""},
  };
  ASSERT_NO_FATAL_FAILURE(expect_failures_replied_and_logged(*refinery_, cases));
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

// A refinery of its own (the suite above has stopped its one by now), so that the abandoned
// query burdens only this refinery. It keeps the usual limit: the plain query that follows the
// abandoned one must not meet the limit on a loaded machine or in a sanitizer build.
TEST(SqlTimeLimit, SqlQueryGivesUpAtTheTimeLimitAndServesTheNextCallAfterIt) {
  Refinery limited;
  const UniqueFd data = memfd_with(sample_csv());
  const fs::path csv = limited.dir() / "other.csv";
  write_text(csv, "a\n1\n");

  Client::Result slow;
  std::chrono::steady_clock::duration slow_took{};
  std::jthread first([&] {
    Client own;
    const auto start = std::chrono::steady_clock::now();
    slow = own.with_handle("SqlQuery", data.get(), kSlowQuery);
    slow_took = std::chrono::steady_clock::now() - start;
  });
  // The refinery serves one call at a time, in order: a call made once the query is being
  // served is served after its reply, whenever it arrives.
  ASSERT_TRUE(limited.wait_for_output(std::string("[DBUS] SQL Query requested: ") + kSlowQuery));
  Client::Result ingest;
  std::jthread second([&] {
    Client own;
    ingest = own.ingest(csv.string());
  });
  first.join();
  second.join();

  EXPECT_EQ(slow.error,
            "org.freedesktop.DBus.Error.Failed: CRITICAL: Systemic seizure: SQL Query Timeout: "
            "Complexity limit exceeded");
  // Not a speed: the refinery counts the limit on the same clock from after the call was sent,
  // so no machine, however fast or slow, can see the reply earlier.
  EXPECT_GE(slow_took, refinery::kSqlTimeLimit);
  ASSERT_TRUE(ingest.ok()) << ingest.error;
  const std::string log = limited.out();
  const auto failure = log.find(
      "[DBUS] SQL Query failed: CRITICAL: Systemic seizure: SQL Query Timeout: Complexity limit "
      "exceeded\n");
  const auto second_request = log.find("[DBUS] Ingest requested for: " + csv.string());
  ASSERT_NE(failure, std::string::npos) << log;
  ASSERT_NE(second_request, std::string::npos) << log;
  EXPECT_LT(failure, second_request);

  // The SQL that comes after the abandoned query runs as usual.
  Client client;
  const auto plain = client.with_handle("SqlQuery", data.get(), kStationsQuery);
  ASSERT_TRUE(plain.ok()) << plain.error;
  ASSERT_EQ(plain.fds.size(), 1u);
  EXPECT_EQ(file_text(plain.fds[0].get()), kStationsCsv);
}

// CPU time the process has used, its threads that have ended included.
std::chrono::nanoseconds cpu_time(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
    ADD_FAILURE() << "no CPU clock for process " << pid;
    return {};
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The threads of the process, by id.
std::set<std::string> thread_ids(pid_t pid) {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Waits until every thread of the process that is not among `before` has ended: the work that
// a call started in threads of its own is over. The limit only ends the wait for work that
// never ends.
bool threads_ended(pid_t pid, const std::set<std::string>& before) {
  return eventually([&] { return std::ranges::includes(before, thread_ids(pid)); });
}

// A sealed memory file holding `text`, as Ingest hands them over.
UniqueFd sealed_memfd_with(std::string_view text) {
  UniqueFd fd = memfd_with(text);
  EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  return fd;
}

// Sends `query` over `input` twice (the first time takes what a first call of its kind keeps
// for good) and checks what the second leaves behind. Its reply holds `reply_part`; the work it
// started ends, and costs less CPU after the reply than the call had before it (or than
// `whole_query`, what a plain query costs from start to end); its memory goes back.
void expect_work_ends_with_the_call(const Refinery& refinery, std::string_view input,
                                    const std::string& query, std::string_view reply_part,
                                    std::chrono::nanoseconds whole_query) {
  const UniqueFd data = sealed_memfd_with(input);
  Client client;
  for (const bool measured : {false, true}) {
    SCOPED_TRACE(measured ? "measured call" : "first call");
    const auto threads_before = thread_ids(refinery.pid());
    const std::size_t rss_before = refinery.rss_kib();
    const auto sent = cpu_time(refinery.pid());
    const auto reply = client.with_handle("SqlQuery", data.get(), query);
    const auto replied = cpu_time(refinery.pid());
    EXPECT_THAT(reply.error, HasSubstr(reply_part));
    ASSERT_TRUE(threads_ended(refinery.pid(), threads_before)) << "the call's work goes on";
    if (!measured) continue;
    const auto after = cpu_time(refinery.pid()) - replied;
    EXPECT_LE(after, std::max(replied - sent, whole_query))
        << "CPU after the reply " << after.count() << " ns, before it " << (replied - sent).count()
        << " ns, a plain query " << whole_query.count() << " ns";
    const std::size_t rss_after = refinery.rss_kib();
    EXPECT_LT(rss_after, rss_before + 64 * 1024)
        << "RSS before " << rss_before << " KiB, after " << rss_after << " KiB";
  }
}

// Whatever a query makes the refinery do, it ends with the call: once the reply is out, the
// call's threads end without working on for long, its memory is given back, and the next call
// is answered as usual. A value built by one call and a huge header (DuckDB would work on them
// for many seconds, deaf to the interrupt) are refused at once; a query past the time limit is
// stopped with the memory it held.
TEST(SqlTimeLimit, WorkOfAQueryEndsWithItsCall) {
  const UniqueFd small = sealed_memfd_with("id,value\n1,2\n3,4\n");
  const auto small_query_answers = [&] {
    Client client;
    const auto reply =
        client.with_handle("SqlQuery", small.get(), "SELECT sum(value) AS s FROM dataset");
    EXPECT_TRUE(reply.ok()) << reply.error;
    return reply.ok() && reply.fds.size() == 1 && file_text(reply.fds[0].get()) == "s\n6\n";
  };
  std::chrono::nanoseconds whole_query{};
  {
    // The usual time limit: these are refused long before it, and a plain query on a loaded
    // machine or a sanitizer build does not reach it.
    const Refinery refinery(without_quarantine());
    const auto start = cpu_time(refinery.pid());
    ASSERT_TRUE(small_query_answers());
    whole_query = cpu_time(refinery.pid()) - start;
    struct Case {
      const char* name;
      std::string input;
      const char* query;
      const char* reply_part;
    };
    const Case cases[] = {
        {"one_value_built_by_one_call", "id,value\n1,2\n", "SELECT repeat('x', 400000000) AS v",
         "repeat() would build a value of 400000000 bytes"},
        {"header_without_a_line_end", std::string(std::size_t{32} << 20, 'x'),
         "SELECT count(*) FROM dataset", "the header line is longer than"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      expect_work_ends_with_the_call(refinery, c.input, c.query, c.reply_part, whole_query);
      EXPECT_TRUE(small_query_answers());
    }
  }
  {
    SCOPED_TRACE("memory_held_at_the_limit");
    EnvOverrides env = without_quarantine();
    env["VELKOR_TEST_SQL_TIME_LIMIT_MS"] = "1000";
    const Refinery limited(env);
    expect_work_ends_with_the_call(limited, "id,value\n1,2\n",
                                   "SELECT count(DISTINCT r) FROM range(100000000000) t(r)",
                                   "SQL Query Timeout: Complexity limit exceeded", whole_query);
    // A query of its own could meet the short limit on a loaded machine: the pool that the
    // stopped query ran on serves the next call instead.
    Client client;
    const UniqueFd data = memfd_with(sample_csv());
    const auto analyzed = client.with_handle("Analyze", data.get(), "temperature");
    EXPECT_TRUE(analyzed.ok()) << analyzed.error;
  }
}

}  // namespace
}  // namespace velkor::testing::bus
