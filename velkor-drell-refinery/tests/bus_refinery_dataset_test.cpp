// InspectSchema, CleanData and SqlQuery against the real refinery: replies with descriptors,
// the SQL time limit (shortened through the test-only setting), failures, and one call at a
// time across clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/bus_support.h"

namespace velkor::testing::bus {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kSqlLimitMs = 1500;
// Runs far longer than the limit (the refinery interrupts it once the limit has passed).
constexpr const char* kSlowQuery = "SELECT sum(r) FROM range(50000000000) t(r)";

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
  const std::size_t baseline = refinery_->fd_count_stable();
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
  EXPECT_EQ(refinery_->fd_count_settled(baseline), baseline);
  EXPECT_THAT(refinery_->out(), HasSubstr("INFO velkor_drell_refinery::dbus_service: [DBUS] "
                                          "Inspect Schema requested\n"));
}

TEST_F(DataSetMethods, CleanDataRepliesANewMemoryFile) {
  const std::size_t baseline = refinery_->fd_count_stable();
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
  EXPECT_EQ(refinery_->fd_count_settled(baseline), baseline);
}

TEST_F(DataSetMethods, SqlQueryRepliesTheResultAsCsv) {
  const std::size_t baseline = refinery_->fd_count_stable();
  const UniqueFd data = memfd_with(sample_csv());
  const auto reply = client_.with_handle(
      "SqlQuery", data.get(), "SELECT station, count(*) AS n FROM dataset GROUP BY station ORDER BY station");
  ASSERT_TRUE(reply.ok()) << reply.error;
  ASSERT_EQ(reply.fds.size(), 1u);
  EXPECT_EQ(file_text(reply.fds[0].get()), "station,n\nnorth,20\nsouth,20\n");
  EXPECT_THAT(refinery_->out(), HasSubstr("[DBUS] SQL Query requested: SELECT station, count(*)"));
  EXPECT_EQ(refinery_->fd_count_settled(baseline), baseline);
}

TEST_F(DataSetMethods, FailuresCarryTheOperationsText) {
  const std::size_t baseline = refinery_->fd_count_stable();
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
  EXPECT_EQ(refinery_->fd_count_settled(baseline), baseline);
}

// A refinery of its own with a short limit (the suite above has stopped its one by now), so that
// the other tests keep the usual limit and the abandoned query burdens only this refinery.
TEST(SqlTimeLimit, SqlQueryGivesUpAtTheTimeLimitAndServesTheNextCallAfterIt) {
  Refinery limited({{"VELKOR_TEST_SQL_TIME_LIMIT_MS", std::to_string(kSqlLimitMs)}});
  const UniqueFd data = memfd_with(sample_csv());
  const fs::path csv = limited.dir() / "other.csv";
  write_text(csv, "a\n1\n");

  Client::Result slow;
  std::chrono::steady_clock::duration slow_took{};
  std::thread first([&] {
    Client own;
    const auto start = std::chrono::steady_clock::now();
    slow = own.with_handle("SqlQuery", data.get(), kSlowQuery);
    slow_took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(limited.wait_for_output(std::string("[DBUS] SQL Query requested: ") + kSlowQuery));
  // A second client calls while the query runs: its call waits for the first one's reply.
  Client::Result ingest;
  std::thread second([&] {
    Client own;
    ingest = own.ingest(csv.string());
  });
  first.join();
  second.join();

  EXPECT_EQ(slow.error,
            "org.freedesktop.DBus.Error.Failed: CRITICAL: Systemic seizure: SQL Query Timeout: "
            "Complexity limit exceeded");
  EXPECT_GE(slow_took, std::chrono::milliseconds(kSqlLimitMs));
  ASSERT_TRUE(ingest.ok()) << ingest.error;
  const std::string log = limited.out();
  const auto failure = log.find(
      "[DBUS] SQL Query failed: CRITICAL: Systemic seizure: SQL Query Timeout: Complexity limit "
      "exceeded\n");
  const auto second_request = log.find("[DBUS] Ingest requested for: " + csv.string());
  ASSERT_NE(failure, std::string::npos) << log;
  ASSERT_NE(second_request, std::string::npos) << log;
  EXPECT_LT(failure, second_request);
}

}  // namespace
}  // namespace velkor::testing::bus
