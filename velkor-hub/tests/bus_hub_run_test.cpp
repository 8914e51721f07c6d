// DAG runs through the real hub against the real refinery on a private bus, with the data plane
// in use: results, the rules for a node's input, parameter checks, failure texts, and the
// descriptors the hub holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_bus_support.h"

namespace velkor::testing::bus {
namespace {

// Concatenates `text` `times` times, so zero gives an empty string. The long-failure test uses it
// to build 50,000 copies of a two-byte UTF-8 character.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only the start of the failure text for a failed SqlQuery call; the refinery's own detail
// follows, so cases match with StartsWith.
constexpr const char* kSqlFailed =
    "CRITICAL: Systemic seizure: Brask Engine is offline during sql_query: "
    "org.freedesktop.DBus.Error.Failed: ";

// One refinery and one hub serve every test in the suite, so their logs build up across tests.
// Checks therefore look for substrings, or compare counts taken before and after a run.
class HubRuns : public ::testing::Test {
 protected:
  // The refinery starts first because the hub is given the refinery's arena names. The data files
  // live in the refinery's directory.
  static void SetUpTestSuite() {
    refinery_ = new Refinery();
    hub_ = new Hub(refinery_->arena_names(), {{"SPDLOG_LEVEL", "velkor_hub=info"}});
    sensors_ = (refinery_->dir() / "sensors.csv").string();
    write_text(sensors_, sample_csv());
    // Two data sets told apart by their only column.
    only_a_ = (refinery_->dir() / "only_a.csv").string();
    write_text(only_a_, "a\n1\n2\n3\n");
    only_b_ = (refinery_->dir() / "only_b.csv").string();
    write_text(only_b_, "b\n4\n5\n6\n");
  }
  // The hub is deleted before the refinery, the reverse of the order they were created in.
  static void TearDownTestSuite() {
    delete hub_;
    delete refinery_;
  }

  static Refinery* refinery_;
  static Hub* hub_;
  static std::string sensors_, only_a_, only_b_;
};
// The static members need these definitions. The pointers stay null until SetUpTestSuite and are
// owned by the fixture until TearDownTestSuite.
Refinery* HubRuns::refinery_ = nullptr;
Hub* HubRuns::hub_ = nullptr;
std::string HubRuns::sensors_, HubRuns::only_a_, HubRuns::only_b_;

// With base 10 the pipeline's nodes get ids 11, 12 and 13, as the log lines show. The refinery's
// line shows that the analysis result travelled through the arena.
TEST_F(HubRuns, PipelineReadsTheAnalyticsFromTheArena) {
  const auto reply = execute_dag(pipeline_dag(sensors_, "temperature", 10));
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.text(), kSucceeded);
  const std::string log = hub_->out();
  EXPECT_THAT(log, HasSubstr(" INFO velkor_hub::executor: Node 11: Ingest completed\n"));
  EXPECT_THAT(log, HasSubstr(" INFO velkor_hub::executor: Node 12: SqlQuery completed\n"));
  EXPECT_THAT(log, HasSubstr(" INFO velkor_hub::executor: Node 13: TavrenCrunch completed ("));
  EXPECT_THAT(refinery_->out(), HasSubstr("Analyze result published to arena."));
}

// Nodes are pairs of id and JSON text; edges are pairs of source id and target id.
struct RunCase {
  const char* name;
  std::vector<DagNode> nodes;
  std::vector<DagEdge> edges;
  std::string failure;  // empty: the run succeeds; else the start of the failure text
};

// How a node's input is chosen. With edges {1,3},{2,3}, node 3 reads only_a, so "SELECT a" works;
// reversed, it reads only_b and the query fails. A second node with id 1 replaces the first one's
// output. Nodes run in listed order, so a consumer listed first finds no input. A missing input is
// reported before a missing parameter. An edge from id 9, which no node has, fails the lookup. An
// Ingest node with an incoming edge still reads its own file.
TEST_F(HubRuns, NodeInputsFollowTheFirstEdgeAndTheLatestOutput) {
  const std::string select_a = sql_node("SELECT a FROM dataset");
  const std::string select_b = sql_node("SELECT b FROM dataset");
  const std::vector<RunCase> cases = {
      {"first incoming edge counts",
       {{1, ingest_node(only_a_)}, {2, ingest_node(only_b_)}, {3, select_a}},
       {{1, 3}, {2, 3}},
       ""},
      {"first incoming edge counts, reversed",
       {{1, ingest_node(only_a_)}, {2, ingest_node(only_b_)}, {3, select_a}},
       {{2, 3}, {1, 3}},
       kSqlFailed},
      {"a repeated id replaces the output",
       {{1, ingest_node(only_a_)}, {1, ingest_node(only_b_)}, {2, select_b}},
       {{1, 2}},
       ""},
      {"the replaced output is gone",
       {{1, ingest_node(only_a_)}, {1, ingest_node(only_b_)}, {2, select_a}},
       {{1, 2}},
       kSqlFailed},
      {"consumer before its producer",
       {{2, select_a}, {1, ingest_node(only_a_)}},
       {{1, 2}},
       "CRITICAL: Systemic seizure: Node 2: Missing input handle from node 1"},
      {"input checked before the parameter",
       {{4, R"({"type":"SqlQuery"})"}},
       {},
       "CRITICAL: Systemic seizure: Node 4: SqlQuery requires input"},
      {"producer that stores nothing",
       {{1, ingest_node(only_a_)}, {2, crunch_node("a")}, {3, select_a}},
       {{1, 2}, {9, 3}},
       "CRITICAL: Systemic seizure: Node 3: Missing input handle from node 9"},
      {"ingest ignores incoming edges",
       {{1, ingest_node(only_a_)}, {2, ingest_node(only_b_)}, {3, select_b}},
       {{1, 2}, {2, 3}},
       ""},
  };
  // SCOPED_TRACE tags any failure with the case name. Failing cases match only the start of the
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = execute_dag(encode_dag(c.nodes, c.edges));
    if (c.failure.empty()) {
      EXPECT_EQ(reply.text(), kSucceeded) << reply.error;
    } else {
      EXPECT_THAT(failure_of(reply), StartsWith(c.failure));
    }
  }
}

// Each node type is tried with its required key in four forms: absent, empty, the number 7, and an
// array. Every form must give the same codec error naming node 2. Node 1 feeds node 2, so the
// input check passes and the parameter check is what gets reached.
TEST_F(HubRuns, ParametersMustBeNonEmptyStrings) {
  struct Case {
    const char* type;
    const char* key;
  };
  for (const auto& c : {Case{"Ingest", "dataset_path"}, Case{"SqlQuery", "query"},
                        Case{"TavrenCrunch", "column"}}) {
    const std::string expected = std::string("GVariant codec error: Node 2: ") + c.type +
                                 " requires a non-empty '" + c.key + "' parameter";
    for (const nlohmann::json& value :
         {nlohmann::json(), nlohmann::json(""), nlohmann::json(7), nlohmann::json::array({"x"})}) {
      nlohmann::json params = {{"type", c.type}};
      // Assigning a JSON null would add the key with a null value, so the key is left out instead.
      if (!value.is_null()) params[c.key] = value;  // null: the key is missing
      SCOPED_TRACE(params.dump());
      const auto reply =
          execute_dag(encode_dag({{1, ingest_node(only_a_)}, {2, params.dump()}}, {{1, 2}}));
      EXPECT_EQ(failure_of(reply), expected);
    }
  }
}

TEST_F(HubRuns, ParametersHoldingANulAreRefusedBeforeAnythingIsCalled) {
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    nlohmann::json node;
    std::string failure;
  };
  const auto refused = [](const char* type, const char* key, std::size_t at) {
    return std::string("GVariant codec error: Node 2: ") + type + " parameter '" + key +
           "' holds a NUL character (\\u0000) at byte " + std::to_string(at) +
           ", which cannot be passed on";
  };
  const Case cases[] = {
      {"query with more text after it",
       {{"type", "SqlQuery"}, {"query", "SELECT count(*) FROM dataset" + nul + " WHERE bogus"}},
       refused("SqlQuery", "query", 28)},
      {"column", {{"type", "TavrenCrunch"}, {"column", "a" + nul + "zzz"}},
       refused("TavrenCrunch", "column", 1)},
      {"path with more after it", {{"type", "Ingest"}, {"dataset_path", only_a_ + nul + "x"}},
       refused("Ingest", "dataset_path", only_a_.size())},
      {"path that is a NUL alone", {{"type", "Ingest"}, {"dataset_path", nul}},
       refused("Ingest", "dataset_path", 0)},
      {"plot format", {{"type", "PimraPlot"}, {"format", "png" + nul + "x"}},
       refused("PimraPlot", "format", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refinery is shared, so its " requested" lines are counted before and after each case.
    // Exactly one more means node 1's Ingest was called and node 2 was refused before any call.
    const std::size_t requests_before = lines_with(refinery_->out(), " requested").size();

    const auto reply =
        execute_dag(encode_dag({{1, ingest_node(only_a_)}, {2, c.node.dump()}}, {{1, 2}}));

    EXPECT_EQ(failure_of(reply), c.failure);
    // Only node 1 reached the refinery.
    EXPECT_EQ(lines_with(refinery_->out(), " requested").size(), requests_before + 1);
  }
}

TEST_F(HubRuns, ParametersArePassedOnUnchanged) {
  // The path keeps its leading blank all the way to the refinery's log line, and the ingest of
  // that missing file fails.
  const std::string spaced = " " + only_a_;  // a leading blank names another file
  const auto reply = execute_dag(encode_dag({{1, ingest_node(spaced)}}));
  EXPECT_THAT(failure_of(reply),
              StartsWith("CRITICAL: Systemic seizure: Brask Engine is offline during ingest: "
                         "org.freedesktop.DBus.Error.Failed: "));
  EXPECT_THAT(refinery_->out(), HasSubstr("[DBUS] Ingest requested for: " + spaced +
                                          " (delimiter: ,, encoding: utf-8)"));
}

// "pressure" is asked for as a column that the sample data lacks, "SELEC 1" is a query with a
// misspelled keyword, and a node without "type" fails while the DAG is decoded, before any node
// runs.
TEST_F(HubRuns, FailuresCarryTheirLayersTexts) {
  const std::vector<RunCase> cases = {
      {"unknown column",
       {{1, ingest_node(sensors_)}, {2, crunch_node("pressure")}},
       {{1, 2}},
       "CRITICAL: Systemic seizure: Brask Engine is offline during analyze: "
       "org.freedesktop.DBus.Error.Failed: Analysis failed: "},
      {"invalid query",
       {{1, ingest_node(sensors_)}, {2, sql_node("SELEC 1")}},
       {{1, 2}},
       kSqlFailed},
      {"node without a type",
       {{1, "{}"}},
       {},
       "GVariant codec error: Failed to parse DAG: Unknown node type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(failure_of(execute_dag(encode_dag(c.nodes, c.edges))), StartsWith(c.failure));
  }
  // The empty graph is the single byte 00.
  const auto empty = execute_dag({0x00});
  EXPECT_EQ(empty.text(), kSucceeded) << empty.error;
}

TEST_F(HubRuns, ALongFailureTextIsCutAtACharacterBoundary) {
  // The JSON reader quotes the unterminated string it read: 100,000 bytes of it.
  const std::string unterminated = R"({"type":"Ingest","dataset_path":")" + repeat("\u00e9", 50000);
  const auto reply = execute_dag(encode_dag({{1, unterminated}}));

  EXPECT_THAT(failure_of(reply),
              StartsWith("GVariant codec error: Failed to parse DAG: JSON payload parsing failed: "
                         "Invalid JSON payload: "));
  // The hub's message is the failure text prefixed with "Execution failed: ". It may hold at most
  // 8192 bytes plus the three-byte "..." marker. On failure, the last 40 bytes are printed to show
  // where the cut fell.
  const std::string message = "Execution failed: " + failure_of(reply);
  EXPECT_LE(message.size(), 8192u + 3u);
  EXPECT_TRUE(message.ends_with("...")) << message.substr(message.size() - 40);
}

TEST_F(HubRuns, NoDescriptorIsLeftAfterSuccessfulAndFailedRuns) {
  // Warm up: the first run opens what the hub keeps for its life.
  ASSERT_TRUE(execute_dag(pipeline_dag(sensors_, "temperature")).ok());
  pass_a_call_through_both_services();
  // A call is passed through both services before each count, so the baseline and the final count
  // are taken at the same point in their work.
  const std::size_t hub_baseline = hub_->fd_count_stable();
  const std::size_t refinery_baseline = refinery_->fd_count_stable();
  const std::vector<std::vector<std::uint8_t>> runs = {
      pipeline_dag(sensors_, "humidity"),
      // Fails in the last node, with two outputs stored.
      pipeline_dag(sensors_, "station"),
      // Fails after a duplicate was made for the call.
      encode_dag({{1, ingest_node(sensors_)}, {2, sql_node("SELECT nothing FROM dataset")}},
                 {{1, 2}}),
      encode_dag({{1, ingest_node(sensors_)}, {2, R"({"type":"TavrenCrunch"})"}}, {{1, 2}}),
  };
  // Replies are ignored here; whether each run succeeds or fails is not checked. Only the
  // descriptor counts afterwards are compared with the baselines.
  for (const auto& dag : runs) execute_dag(dag);
  pass_a_call_through_both_services();
  EXPECT_EQ(hub_->fd_count_settled(hub_baseline), hub_baseline);
  EXPECT_EQ(refinery_->fd_count_settled(refinery_baseline), refinery_baseline);
}

}  // namespace
}  // namespace velkor::testing::bus
