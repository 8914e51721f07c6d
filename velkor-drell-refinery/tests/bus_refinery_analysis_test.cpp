// The four textual methods against the real refinery: results published on the arena
// ("SHM_READY" and a record the hub's subscriber reads) or sent inline when the refinery has
// no arena, their failure texts and log lines, and the descriptors they leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/bus_support.h"
#include "shm_subscriber.h"
#include "velkor_protocol/distilled_analytics.h"

namespace velkor::testing::bus {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every arena log line carries this prefix. The Inline suite checks that none appears at all.
constexpr std::string_view kTag = "[ARENA] ";

//! Shared by the tests of one suite: a refinery with (or without) its data plane.
template <bool kWithArena>
class TextualMethods : public ::testing::Test {
 protected:
  // Each instantiation of the template has its own static `refinery_`, so Published and Inline
  // each start a separate refinery that is shared by the tests of that suite.
  static void SetUpTestSuite() {
    EnvOverrides env;
    // An object name with a slash inside cannot be created: the refinery runs without arena.
    if (!kWithArena) env["VELKOR_TEST_ARENA_OBJECT"] = "/no/such/arena";
    refinery_ = new Refinery(env);
  }
  static void TearDownTestSuite() {
    delete refinery_;
    refinery_ = nullptr;
  }
  // The sample CSV is rewritten for every test. Published tests also get a fresh subscriber, which
  // is drained before the test's own call.
  void SetUp() override {
    csv_path_ = refinery_->dir() / "sample.csv";
    write_text(csv_path_, sample_csv());
    if constexpr (kWithArena) {
      auto subscriber = hub::ArenaSubscriber::create(
          arena::ArenaNames{refinery_->arena_service(), refinery_->arena_object()});
      ASSERT_TRUE(subscriber.has_value()) << subscriber.error();
      subscriber_.emplace(std::move(*subscriber));
      // Drop what earlier tests left waiting (the history record among them).
      (void)subscriber_->receive_latest();
    }
  }

  //! The text a hub would use: the reply itself, or the call's arena record behind "SHM_READY".
  std::string result_text(const Client::Result& reply) {
    // The subscriber is null in the Inline suite, where the refinery runs without an arena.
    auto text = hub::ArenaSubscriber::read_ready(subscriber_ ? &*subscriber_ : nullptr,
                                                 reply.text(), reply.call);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
    // On failure an empty string is returned, so later parsing checks fail instead of the test
    // crashing.
    return text ? *text : std::string();
  }

  static Refinery* refinery_;
  fs::path csv_path_;
  std::optional<hub::ArenaSubscriber> subscriber_;
  Client client_;
};
template <bool kWithArena>
Refinery* TextualMethods<kWithArena>::refinery_ = nullptr;

using Published = TextualMethods<true>;
using Inline = TextualMethods<false>;

TEST_F(Published, AnalyzeRepliesShmReadyAndClosesTheAnalysedDescriptor) {
  // The baseline and the output snapshot are taken before the call, so the log slice and the
  // descriptor count cover this call alone.
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const UniqueFd data = memfd_with(sample_csv());
  const std::string before = refinery_->out();

  const auto reply = client_.with_handle("Analyze", data.get(), "temperature");
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.text(), "SHM_READY");
  const std::string json = result_text(reply);
  auto record = distilled_analytics_from_json(json);
  ASSERT_TRUE(record.has_value()) << record.error() << "\n" << json;
  EXPECT_EQ(record->total_rows, 40u);
  EXPECT_DOUBLE_EQ(record->min, 15.0 + 0.25 + 0.1);

  // Request line, the publisher's line, then the published line with the JSON's length.
  const std::string log = refinery_->out().substr(before.size());
  const auto request = log.find("[DBUS] Analyze requested for query: temperature");
  const auto publisher = log.find(std::string(kTag) + "Published seq=");
  const auto published = log.find(std::string(kTag) + "Analyze result published to arena. " +
                                  std::to_string(json.size()) + " bytes. Zero kernel copies.");
  EXPECT_NE(request, std::string::npos) << log;
  EXPECT_NE(publisher, std::string::npos) << log;
  EXPECT_NE(published, std::string::npos) << log;
  // The three log lines must appear in this order: the request, then the publisher's line, then
  // the result line.
  EXPECT_LT(request, publisher);
  EXPECT_LT(publisher, published);
  EXPECT_THAT(log, HasSubstr("len=" + std::to_string(json.size()) + ", type=JsonResult"));

  // The number in the JSON named the refinery's copy, closed before the reply.
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

// The calls run in one test against the shared refinery. Each lambda captures `client_` and `data`
// by reference. Keys are compared in order, which is why the JSON is parsed with ordered_json.
TEST_F(Published, EachTextualMethodPublishesItsRecord) {
  const UniqueFd data = memfd_with(sample_csv());
  struct Case {
    const char* name;
    std::function<Client::Result()> call;
    const char* published_line;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"Correlation",
       [&] { return client_.with_handle("Correlation", data.get(), "temperature,humidity"); },
       "Correlation result published to arena. {} bytes.",
       {"pearson", "spearman"}},
      {"CrunchAndCorrelate",
       [&] {
         // Handle 0 in the "(hss)" tuple is an index into the list of descriptors sent with the
         // call.
         return client_.call("CrunchAndCorrelate",
                             g_variant_new("(hss)", 0, "humidity", "temperature,humidity"),
                             {data.get()});
       },
       "CrunchAndCorrelate result published to arena. {} bytes. Zero kernel copies.",
       {"total_rows", "min", "max", "mean", "std_dev", "variance", "p95", "p99", "skewness",
        "kurtosis", "pearson", "spearman", "anomalies"}},
      {"IngestCrunchCorrelate",
       [&] {
         return client_.call("IngestCrunchCorrelate",
                             g_variant_new("(sssss)", csv_path_.c_str(), ",", "utf-8", "humidity",
                                           "temperature,humidity"));
       },
       "IngestCrunchCorrelate result published to arena. {} bytes. Zero kernel copies.",
       {"total_rows", "min", "max", "mean", "std_dev", "variance", "p95", "p99", "skewness",
        "kurtosis", "pearson", "spearman", "anomalies"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = c.call();
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.text(), "SHM_READY");
    const std::string json = result_text(reply);
    // With exceptions disabled, invalid JSON yields a discarded value instead of throwing.
    const auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys);
    EXPECT_LT(parsed["pearson"].get<double>(), -0.9);  // humidity falls as temperature rises
    std::string line = c.published_line;
    // The "{}" placeholder is replaced with the JSON's byte length. The Correlation line has no
    // "Zero kernel copies." suffix.
    line.replace(line.find("{}"), 2, std::to_string(json.size()));
    const auto lines = lines_with(refinery_->out(), std::string(kTag) + line);
    ASSERT_FALSE(lines.empty()) << refinery_->out();
    // The last matching line is checked because earlier cases or tests may have logged the same
    // text.
    EXPECT_THAT(lines.back(), EndsWith(line));
  }
}

TEST_F(Published, DelimiterAndEncodingOfIngestCrunchCorrelateChangeNothing) {
  std::vector<std::string> results;
  // The third pair sends empty strings. All three replies must be byte-for-byte the same text.
  for (const auto& [delimiter, encoding] :
       {std::pair{",", "utf-8"}, std::pair{";", "latin-1"}, std::pair{"", ""}}) {
    const auto reply = client_.call(
        "IngestCrunchCorrelate", g_variant_new("(sssss)", csv_path_.c_str(), delimiter, encoding,
                                               "temperature", "temperature,humidity"));
    ASSERT_TRUE(reply.ok()) << reply.error;
    results.push_back(result_text(reply));
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

TEST_F(Published, FailuresAreLoggedAndRepliedWithTheDisplayText) {
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const UniqueFd data = memfd_with(sample_csv());
  const std::string missing = (refinery_->dir() / "missing.csv").string();
  // Each case gives a name, the call, the expected log prefix and the expected reply prefix.
  // IngestCrunchCorrelate logs an ingest failure and an analysis failure under different texts.
  const std::vector<FailingCall> cases = {
      {"Analyze of a missing column",
       [&] { return client_.with_handle("Analyze", data.get(), "pressure"); },
       "[DBUS] Analyze failed: ", "Analysis failed: "},
      {"Correlation of a missing column",
       [&] { return client_.with_handle("Correlation", data.get(), "temperature,pressure"); },
       "[DBUS] Correlation failed: ", "Analysis failed: "},
      {"CrunchAndCorrelate of a missing column",
       [&] {
         return client_.call("CrunchAndCorrelate",
                             g_variant_new("(hss)", 0, "pressure", "temperature,humidity"),
                             {data.get()});
       },
       "[DBUS] CrunchAndCorrelate failed: ", "Analysis failed: "},
      {"IngestCrunchCorrelate of a missing file",
       [&] {
         return client_.call("IngestCrunchCorrelate",
                             g_variant_new("(sssss)", missing.c_str(), ",", "utf-8", "temperature",
                                           "temperature,humidity"));
       },
       "[DBUS] IngestCrunchCorrelate ingest failed: ", "Ingestion failed: "},
      {"IngestCrunchCorrelate of a missing column",
       [&] {
         return client_.call("IngestCrunchCorrelate",
                             g_variant_new("(sssss)", csv_path_.c_str(), ",", "utf-8", "pressure",
                                           "temperature,humidity"));
       },
       "[DBUS] IngestCrunchCorrelate analysis failed: ", "Analysis failed: "},
  };
  ASSERT_NO_FATAL_FAILURE(expect_failures_replied_and_logged(*refinery_, cases));
  // The failed calls must leave no descriptor open in the refinery.
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

TEST_F(Published, AValueQuotedInAFailureIsCutBetweenCharacters) {
  // The reader quotes at most 64 bytes of a value that does not parse; here byte 64 is the
  // middle of an "é", and a cut there made the whole message invalid UTF-8 for the bus.
  std::string value = "1";
  std::string kept = "1";
  for (int i = 0; i < 40; ++i) value += "\xC3\xA9";
  for (int i = 0; i < 31; ++i) kept += "\xC3\xA9";
  const UniqueFd data = memfd_with("v\n2.5\n" + value + "\n");
  const auto reply = client_.with_handle("Analyze", data.get(), "v");
  const std::string quoted = "could not parse \"" + kept + "\" as f64 in column 'v'";
  // The reply carries the D-Bus error name in front of the display text.
  EXPECT_THAT(reply.error, StartsWith("org.freedesktop.DBus.Error.Failed: Analysis failed: "));
  EXPECT_THAT(reply.error, EndsWith(quoted));
  EXPECT_THAT(refinery_->out(), HasSubstr(" ERROR velkor_drell_refinery::dbus_service: [DBUS] "
                                          "Analyze failed: Analysis failed: "));
  EXPECT_THAT(refinery_->out(), HasSubstr(quoted + "\n"));
}

TEST_F(Published, OnlyCorrelationsOfMappedDataAddATelemetryLine) {
  const fs::path telemetry = refinery_->dir() / "automation_telemetry.log";  // HOME is the dir
  const auto lines = [&] { return lines_with(read_text(telemetry), "[DENSITY_AUDIT] ").size(); };
  // The order of calls matters: the failed ingestion and the successful Analyze must add no line,
  // and only then does the failed Correlation add one.
  const std::size_t before = lines();
  const std::string missing = (refinery_->dir() / "missing.csv").string();
  const UniqueFd data = memfd_with(sample_csv());

  EXPECT_FALSE(client_
                   .call("IngestCrunchCorrelate",
                         g_variant_new("(sssss)", missing.c_str(), ",", "utf-8", "temperature",
                                       "temperature,humidity"))
                   .ok());
  EXPECT_EQ(lines(), before) << "an ingestion that failed ran no analysis";
  EXPECT_TRUE(client_.with_handle("Analyze", data.get(), "temperature").ok());
  EXPECT_EQ(lines(), before) << "Analyze is no correlation";
  EXPECT_FALSE(client_.with_handle("Correlation", data.get(), "temperature,pressure").ok());
  EXPECT_EQ(lines(), before + 1) << "a failed correlation of mapped data still counts";
}

TEST_F(Inline, WithoutArenaEveryResultIsTheJsonTextItself) {
  // This startup warning shows the Inline refinery fell back to the bus data plane because the
  // arena object name could not be created.
  EXPECT_THAT(refinery_->out(),
              HasSubstr("WARN velkor_drell_refinery::dbus_service: [WARNING] Arena initialization "
                        "failed: "));
  EXPECT_THAT(refinery_->out(), HasSubstr(". Falling back to D-Bus GVariant data plane. Check "
                                          "/dev/shm permissions and OS shared memory limits."));
  const UniqueFd data = memfd_with(sample_csv());

  const auto analyze = client_.with_handle("Analyze", data.get(), "humidity");
  ASSERT_TRUE(analyze.ok()) << analyze.error;
  auto record = distilled_analytics_from_json(analyze.text());
  ASSERT_TRUE(record.has_value()) << record.error() << "\n" << analyze.text();
  EXPECT_EQ(record->total_rows, 40u);

  const auto correlation = client_.with_handle("Correlation", data.get(), "temperature,humidity");
  ASSERT_TRUE(correlation.ok()) << correlation.error;
  // Without an arena the replies are the JSON itself, so their leading keys can be checked
  // directly: "pearson" for Correlation and total_rows 40 for the fused call.
  EXPECT_THAT(correlation.text(), StartsWith("{\"pearson\":"));

  const auto fused = client_.call(
      "IngestCrunchCorrelate", g_variant_new("(sssss)", csv_path_.c_str(), ",", "utf-8",
                                             "humidity", "temperature,humidity"));
  ASSERT_TRUE(fused.ok()) << fused.error;
  EXPECT_THAT(fused.text(), StartsWith("{\"total_rows\":40,"));

  // No line tagged with the arena prefix may appear anywhere in this refinery's output.
  EXPECT_THAT(refinery_->out(), ::testing::Not(HasSubstr(kTag)));
}

}  // namespace
}  // namespace velkor::testing::bus
