// The hub as a service: its interface as clients see it, the execution lock (order, refusals
// during a run), start-up and shutdown, and a refinery that comes late, has no arena or dies
// during a run. Each test starts the programs it needs on the private bus. A run is held in
// progress by pausing the refinery, which then answers nothing until the test lets it go on,
// and a monitor of the bus tells when a call has reached the refinery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <optional>

#include "hub_bus_support.h"
#include "support/arena_names.h"

namespace velkor::testing::bus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kOffline = "CRITICAL: Systemic seizure: Brask Engine is offline during ";
constexpr const char* kShuttingDown = "CRITICAL: Systemic seizure: The hub is shutting down: ";

arena::ArenaNames unique_names() { return unique_arena_names("hub"); }

class HubService : public ::testing::Test {
 protected:
  void SetUp() override { names_ = unique_names(); }
  void TearDown() override { unlink_arena_objects(names_); }

  std::string data_set(const Refinery& refinery) const {
    const std::string csv = (refinery.dir() / "sensors.csv").string();
    write_text(csv, sample_csv());
    return csv;
  }

  arena::ArenaNames names_;
};

TEST_F(HubService, IntrospectionShowsTheOneMethod) {
  Hub hub(names_);
  const auto reply = Client().call_to(kHubName, kHubPath, "org.freedesktop.DBus.Introspectable",
                                      "Introspect", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.error;
  const std::string xml = reply.text();
  const std::string fragment =
      "  <interface name=\"org.velkor.VelkorHub1\">\n"
      "    <method name=\"ExecuteDag\">\n"
      "      <arg name=\"dag_bytes\" type=\"ay\" direction=\"in\"/>\n"
      "      <arg type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n";
  EXPECT_THAT(xml, HasSubstr(fragment));
  EXPECT_THAT(xml, StartsWith("<!DOCTYPE node"));
  EXPECT_EQ(xml.find("org.velkor.VelkorHub1"), xml.rfind("org.velkor.VelkorHub1"));
}

TEST_F(HubService, WhileARunHoldsTheLockOtherRequestsAreAnsweredAtOnce) {
  Refinery refinery({}, true, names_);
  Hub hub(names_, {{"SPDLOG_LEVEL", "velkor_hub=info"}});
  const std::string csv = data_set(refinery);
  RefineryTraffic traffic;
  std::optional<Paused> paused(std::in_place, refinery);
  PendingRun run(pipeline_dag(csv, "temperature"));
  // The run holds the lock: its first call has reached the refinery, which answers nothing
  // while it is paused.
  ASSERT_TRUE(traffic.call("Ingest"));

  const Client client;
  auto hub_call = [&](const char* interface, const char* member, GVariant* args) {
    return client.call_to(kHubName, kHubPath, interface, member, args);
  };
  struct Case {
    const char* name;
    std::function<Client::Result()> call;
    std::string error;  // empty: succeeds; else the start of the error text
  };
  const std::vector<Case> cases = {
      {"string argument",
       [&] { return hub_call(kHubInterface, "ExecuteDag", g_variant_new("(s)", "x")); },
       "org.freedesktop.DBus.Error.InvalidArgs: "},
      {"no argument", [&] { return hub_call(kHubInterface, "ExecuteDag", nullptr); },
       "org.freedesktop.DBus.Error.InvalidArgs: "},
      {"member in another case",
       [&] { return hub_call(kHubInterface, "executeDag", g_variant_new("(ay)", nullptr)); },
       "org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'executeDag'"},
      {"property read",
       [&] {
         return hub_call("org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kHubInterface, "Speed"));
       },
       "org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Speed'"},
      {"property write",
       [&] {
         return hub_call("org.freedesktop.DBus.Properties", "Set",
                         g_variant_new("(ssv)", kHubInterface, "Speed", g_variant_new_uint32(1)));
       },
       "org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'Speed'"},
      {"all properties",
       [&] {
         return hub_call("org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kHubInterface));
       },
       ""},
      {"introspection",
       [&] { return hub_call("org.freedesktop.DBus.Introspectable", "Introspect", nullptr); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = c.call();
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error;
    } else {
      EXPECT_THAT(reply.error, StartsWith(c.error));
    }
  }
  const auto all =
      hub_call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kHubInterface));
  ASSERT_EQ(all.signature(), "(a{sv})");
  dbus::Variant dictionary = dbus::Variant::take(g_variant_get_child_value(all.body.get(), 0));
  EXPECT_EQ(g_variant_n_children(dictionary.get()), 0u);
  // All of it was answered while the run went on.
  EXPECT_FALSE(run.done());
  paused.reset();
  EXPECT_EQ(run.reply().text(), kSucceeded) << run.reply().error;
  // Nothing of the refused calls ran: the nodes logged are the run's own.
  EXPECT_THAT(node_ids_logged(hub.out()), ElementsAre(1, 2, 3));
}

TEST_F(HubService, RunsNeverOverlapAndAreServedInRequestOrder) {
  Refinery refinery({}, true, names_);
  Hub hub(names_, {{"SPDLOG_LEVEL", "velkor_hub=info"}});
  const std::string csv = data_set(refinery);
  RefineryTraffic traffic;
  std::vector<std::unique_ptr<PendingRun>> runs;
  {
    const Paused paused(refinery);
    // The first run fails in its second node: a failed run gives up the lock as well.
    runs.push_back(std::make_unique<PendingRun>(encode_dag(
        {{1, ingest_node(csv)}, {2, sql_node("SELECT pressure FROM dataset")}}, {{1, 2}})));
    ASSERT_TRUE(traffic.call("Ingest"));  // it holds the lock
    // Each run is queued by the hub before the next one is sent.
    for (std::uint32_t base : {20, 30, 40}) {
      runs.push_back(std::make_unique<PendingRun>(pipeline_dag(csv, "temperature", base)));
    }
    for (auto& run : runs) EXPECT_FALSE(run->done());
  }
  EXPECT_THAT(failure_of(runs.front()->reply()), StartsWith(std::string(kOffline) + "sql_query: "));
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i]->reply().text(), kSucceeded) << runs[i]->reply().error;
  }

  // Each run's lines stand together, the runs in the order they were asked for.
  EXPECT_THAT(node_ids_logged(hub.out()), ElementsAre(1, 21, 22, 23, 31, 32, 33, 41, 42, 43));
  // The refinery had one call of the hub's at a time: each was answered before the next one
  // was sent, the next run's first only after the failed run's last.
  std::vector<std::string> one_at_a_time = {"Ingest", "reply", "SqlQuery",
                                            "org.freedesktop.DBus.Error.Failed"};
  for (int run = 0; run < 3; ++run) {
    for (const char* member : {"Ingest", "SqlQuery", "Analyze"}) {
      one_at_a_time.insert(one_at_a_time.end(), {member, "reply"});
    }
  }
  EXPECT_EQ(traffic.calls_and_answers(), one_at_a_time);
}

TEST_F(HubService, SigintEndsTheHubWithStatusZero) {
  Refinery refinery({}, true, names_);
  const std::string csv = data_set(refinery);
  struct Case {
    const char* name;
    bool during_run;
  };
  for (const auto& c : {Case{"idle", false}, Case{"during a run", true}}) {
    SCOPED_TRACE(c.name);
    Hub hub(names_, {{"SPDLOG_LEVEL", "info"}});
    RefineryTraffic traffic;
    std::optional<Paused> paused;
    std::unique_ptr<PendingRun> running, queued;
    if (c.during_run) {
      paused.emplace(refinery);
      running = std::make_unique<PendingRun>(pipeline_dag(csv, "temperature"));
      // The run holds the lock, its call to the paused refinery unanswered; the next waits.
      ASSERT_TRUE(traffic.call("Ingest"));
      queued = std::make_unique<PendingRun>(encode_dag({}));
    }
    hub.signal(SIGINT);
    // The refinery stays paused: the hub ends only if it abandons the call in flight rather
    // than waiting for its answer.
    EXPECT_EQ(hub.wait_exit(), 0) << hub.err();
    EXPECT_THAT(hub.out(), HasSubstr("[ARENA] Subscriber shut down. Arena unmapped.\n"));
    EXPECT_EQ(hub.err(), "");
    if (c.during_run) {
      paused.reset();  // lets a hub that is still waiting for the refinery end the run
      EXPECT_EQ(failure_of(running->reply()), std::string(kShuttingDown) + "the run was cancelled");
      EXPECT_EQ(failure_of(queued->reply()),
                std::string(kShuttingDown) + "the run was not started");
    }
  }
}

TEST_F(HubService, StartUpFailuresEndWithStatusOne) {
  Hub first(names_);
  struct Case {
    const char* name;
    EnvOverrides env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name taken", {}, "Error: SystemicSeizure(\"Failed to build D-Bus connection: "},
      {"no session bus",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-bus"}},
       "Error: SystemicSeizure(\"Failed to initialize executor: CRITICAL: Systemic seizure: "
       "Brask Engine is offline (Session bus error): "},
      {"data plane name refused", {{"VELKOR_TEST_ARENA_OBJECT", "no_slash"}},
       "Error: SystemicSeizure(\"VELKOR_TEST_ARENA_OBJECT must be '/' followed by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub second(names_, c.env, /*expect_live=*/false);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_THAT(second.err(), StartsWith(c.error));
  }
  // The first hub keeps its name and serves.
  EXPECT_EQ(execute_dag({0x00}).text(), kSucceeded);
}

TEST_F(HubService, WritesNothingUnlessTheFilterAsks) {
  {
    Hub quiet(names_);
    EXPECT_EQ(execute_dag({0x00}).text(), kSucceeded);
    EXPECT_EQ(quiet.out(), "");
  }
  Hub warning(names_, {{"SPDLOG_LEVEL", "velkor_hub=warn"}});
  EXPECT_THAT(warning.out(),
              HasSubstr(" WARN velkor_hub::client: [WARNING] Arena subscriber initialization "
                        "failed: shm_open (RO) failed: "));
  EXPECT_THAT(warning.out(), Not(HasSubstr("is live")));
}

TEST_F(HubService, ALostBusConnectionEndsTheHub) {
  GTestDBus* other = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(other);
  const std::string address = g_test_dbus_get_bus_address(other);
  Hub hub(names_, {{"DBUS_SESSION_BUS_ADDRESS", address}, {"SPDLOG_LEVEL", "info"}},
          /*expect_live=*/false);
  EXPECT_TRUE(hub.wait_for_output("Velkor Hub is live on D-Bus at org.velkor.VelkorHub1\n"));
  g_test_dbus_down(other);
  g_object_unref(other);
  EXPECT_EQ(hub.wait_exit(), 1);
  EXPECT_THAT(hub.out(), HasSubstr(" ERROR velkor_hub: D-Bus connection lost: "));
}

TEST_F(HubService, ARefineryStartedAfterTheHubIsReachedWithoutTheArena) {
  Hub hub(names_);
  const auto early = execute_dag(encode_dag({{1, ingest_node("/tmp/none.csv")}}));
  EXPECT_THAT(failure_of(early), StartsWith(std::string(kOffline) +
                                            "ingest: org.freedesktop.DBus.Error.ServiceUnknown: "));

  Refinery refinery({}, true, names_);
  const std::string csv = data_set(refinery);
  const auto ingest_and_query = execute_dag(
      encode_dag({{1, ingest_node(csv)}, {2, sql_node("SELECT humidity FROM dataset")}}, {{1, 2}}));
  EXPECT_EQ(ingest_and_query.text(), kSucceeded) << ingest_and_query.error;
  // The subscriber was decided at start, when the arena did not exist yet.
  EXPECT_EQ(failure_of(execute_dag(pipeline_dag(csv, "humidity"))),
            "CRITICAL: Systemic seizure: SHM_READY received but no Arena subscriber available");
}

//! A graph of `count` Ingest nodes of `csv` with ids from 1: the run holds one descriptor each.
std::vector<std::uint8_t> ingests(const std::string& csv, std::uint32_t count) {
  std::vector<DagNode> nodes;
  for (std::uint32_t id = 1; id <= count; ++id) nodes.push_back({id, ingest_node(csv)});
  return encode_dag(nodes);
}

TEST_F(HubService, ItsDescriptorLimitIsRaisedAndRunningOutIsSaidPlainly) {
  Refinery refinery({}, true, names_);
  Hub hub(names_);
  const std::string csv = data_set(refinery);
  rlimit limit{};
  ASSERT_EQ(::prlimit(hub.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  if (limit.rlim_cur > 2048) {
    // More nodes than the usual soft limit of 1024 allows descriptors.
    const auto reply = execute_dag(ingests(csv, 1100));
    EXPECT_EQ(reply.text(), kSucceeded) << reply.error;
  }

  // A hard limit a little above what the idle hub holds: the run's descriptors run out, and
  // the node that would take the last ones fails before it calls anything.
  pass_a_call_through_both_services();
  const std::size_t idle = hub.fd_count_stable();
  const rlimit low{idle + 48, idle + 48};
  ASSERT_EQ(::prlimit(hub.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  const auto reply = execute_dag(ingests(csv, 64));

  EXPECT_THAT(failure_of(reply),
              MatchesRegex("CRITICAL: Systemic seizure: Node [0-9]+: Too many open files \\(os "
                           "error 24\\): fewer than 32 descriptors are free to run it"))
      << reply.error;
  EXPECT_EQ(hub.fd_count_settled(idle), idle);
  EXPECT_EQ(execute_dag(ingests(csv, 4)).text(), kSucceeded);
}

TEST_F(HubService, ARefineryWithoutArenaAnswersInline) {
  Refinery refinery({{"VELKOR_TEST_ARENA_OBJECT", "/no/arena"}}, true, names_);
  Hub hub(names_, {{"SPDLOG_LEVEL", "velkor_hub=info"}});
  const auto reply = execute_dag(pipeline_dag(data_set(refinery), "temperature"));
  EXPECT_EQ(reply.text(), kSucceeded) << reply.error;
  EXPECT_THAT(hub.out(), HasSubstr("Node 3: TavrenCrunch completed ("));
}

TEST_F(HubService, ARefineryKilledDuringARunFailsOnlyThatRun) {
  Refinery refinery({}, true, names_);
  Hub hub(names_);
  const std::string csv = data_set(refinery);
  ASSERT_TRUE(execute_dag(pipeline_dag(csv, "temperature")).ok());
  pass_a_call_through_both_services();
  const std::size_t baseline = hub.fd_count_stable();

  // The refinery dies with the run's query unanswered, while the hub holds the data set's
  // descriptor and has sent a copy along with the query. Each step waits for the one before:
  RefineryTraffic traffic;
  std::optional<Paused> refinery_paused(std::in_place, refinery);
  PendingRun run(
      encode_dag({{1, ingest_node(csv)}, {2, sql_node("SELECT temperature FROM dataset")}}, {{1, 2}}));
  const auto ingest = traffic.call("Ingest");
  ASSERT_TRUE(ingest);
  {
    // The refinery answers the Ingest call, and is paused again before the hub, paused
    // meanwhile, can send the query...
    const Paused hub_paused(hub);
    refinery_paused.reset();
    ASSERT_TRUE(traffic.answered(ingest->first));
    refinery_paused.emplace(refinery);
  }
  // ...which then reaches the paused refinery.
  ASSERT_TRUE(traffic.call("SqlQuery", ingest->second));
  refinery.kill_now();
  EXPECT_THAT(failure_of(run.reply()),
              StartsWith(std::string(kOffline) + "sql_query: org.freedesktop.DBus.Error.NoReply: "));
  EXPECT_EQ(hub.fd_count_settled(baseline), baseline);

  // The hub serves on, and reaches the next refinery, which takes up the data plane that the
  // killed one left behind.
  EXPECT_EQ(execute_dag({0x00}).text(), kSucceeded);
  Refinery next({}, true, names_);
  const auto reply = execute_dag(pipeline_dag(data_set(next), "temperature"));
  EXPECT_EQ(reply.text(), kSucceeded) << reply.error;
}

}  // namespace
}  // namespace velkor::testing::bus
