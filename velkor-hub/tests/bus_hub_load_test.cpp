// Load: 8 clients each send 100 DAG runs of mixed kinds, as fast as their replies come, to one
// hub in front of one refinery. Every call gets its own expected answer, no two runs overlap,
// and both services end with the descriptors and memory they had after warming up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "hub_bus_support.h"
#include "support/arena_names.h"

namespace velkor::testing::bus {
namespace {

using ::testing::StartsWith;

constexpr int kClients = 8;
constexpr int kRunsPerClient = 100;
// Allowed growth of resident memory: allocator caches, not leaks (the sanitizer build's leak
// check finds those). The refinery's caches grow more under the sanitizer, as in its own load test.
constexpr std::size_t kHubSlackKib = 16 * 1024;
constexpr std::size_t kRefinerySlackKib = 64 * 1024;

struct Kind {
  const char* name;
  std::function<std::vector<std::uint8_t>(std::uint32_t base)> dag;
  std::string reply;     // the success text, or the start of the failure text
  std::size_t logged;    // the run's node lines: one per node that completed
};

TEST(HubLoad, EveryRunIsAnsweredAloneAndNothingIsLeftBehind) {
  const arena::ArenaNames names = unique_arena_names("hubload");
  Refinery refinery(without_quarantine(), true, names);
  EnvOverrides hub_env = without_quarantine();
  hub_env["SPDLOG_LEVEL"] = "velkor_hub::executor=info";
  Hub hub(names, hub_env);
  const std::string csv = (refinery.dir() / "sensors.csv").string();
  write_text(csv, sample_csv(200));

  // Node ids carry the run: run r of client c uses ids (c * kRunsPerClient + r) * 10 + 1.. .
  const std::string failed = "org.freedesktop.DBus.Error.Failed: Execution failed: ";
  auto ingest_then = [&](std::uint32_t base, const std::string& node) {
    return encode_dag({{base + 1, ingest_node(csv)}, {base + 2, node}}, {{base + 1, base + 2}});
  };
  // SQL calls are the refinery's slowest by far, so one kind in ten makes them.
  const std::vector<Kind> kinds = {
      {"pipeline", [&](std::uint32_t base) { return pipeline_dag(csv, "temperature", base); },
       kSucceeded, 3},
      {"ingest and crunch",
       [&](std::uint32_t base) { return ingest_then(base, crunch_node("humidity")); }, kSucceeded,
       2},
      {"unknown column",
       [&](std::uint32_t base) { return ingest_then(base, crunch_node("pressure")); },
       failed + "CRITICAL: Systemic seizure: Brask Engine is offline during analyze: ", 1},
      {"ingest",
       [&](std::uint32_t base) {
         return encode_dag({{base + 1, ingest_node(csv)}});
       },
       kSucceeded, 1},
      {"missing input",
       [&](std::uint32_t base) {
         return encode_dag({{base + 1, crunch_node("temperature")}});
       },
       failed + "CRITICAL: Systemic seizure: Node ", 0},
      {"ingest and crunch",
       [&](std::uint32_t base) { return ingest_then(base, crunch_node("temperature")); },
       kSucceeded, 2},
      {"missing file",
       [&](std::uint32_t base) {
         return encode_dag({{base + 1, ingest_node(csv + ".gone")}});
       },
       failed + "CRITICAL: Systemic seizure: Brask Engine is offline during ingest: ", 0},
      {"empty", [](std::uint32_t) { return encode_dag({}); }, kSucceeded, 0},
      {"not a graph",
       [](std::uint32_t) {
         return std::vector<std::uint8_t>{1, 2, 3};
       },
       failed + "GVariant codec error: Failed to parse DAG: ", 0},
      {"ingest and crunch",
       [&](std::uint32_t base) { return ingest_then(base, crunch_node("id")); }, kSucceeded, 2},
  };
  const auto kind_of = [&](int client_id, int r) -> const Kind& {
    return kinds[static_cast<std::size_t>(r + client_id) % kinds.size()];
  };
  // The node lines that `runs` runs of a client log.
  const auto lines_of = [&](int client_id, int runs) {
    std::size_t lines = 0;
    for (int r = 0; r < runs; ++r) lines += kind_of(client_id, r).logged;
    return lines;
  };
  auto run_client = [&](int client_id, int runs, std::vector<std::string>& wrong) {
    const Client client;
    for (int r = 0; r < runs; ++r) {
      const auto& kind = kind_of(client_id, r);
      const auto base = static_cast<std::uint32_t>((client_id * kRunsPerClient + r) * 10);
      const auto reply = execute_dag(client, kind.dag(base));
      const std::string got = reply.ok() ? reply.text() : reply.error;
      if (!got.starts_with(kind.reply) && wrong.size() < 5) {
        wrong.push_back(std::string(kind.name) + ": " + got);
      }
    }
  };

  std::vector<std::string> warm_up_wrong;
  run_client(kClients, 20, warm_up_wrong);
  ASSERT_THAT(warm_up_wrong, ::testing::IsEmpty());
  pass_a_call_through_both_services();
  const std::size_t hub_fds = hub.fd_count_stable();
  const std::size_t refinery_fds = refinery.fd_count_stable();
  const std::size_t hub_rss = hub.rss_kib();
  const std::size_t refinery_rss = refinery.rss_kib();

  std::vector<std::vector<std::string>> wrong(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] { run_client(c, kRunsPerClient, wrong[c]); });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_THAT(wrong[c], ::testing::IsEmpty()) << "client " << c;
  }

  // The node lines of one run stand together: once another run has logged, a run never
  // logs again.
  std::set<std::uint32_t> finished;
  std::uint32_t current = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::uint32_t> ids = node_ids_logged(hub.out());
  for (const std::uint32_t id : ids) {
    const std::uint32_t run = id / 10;
    if (run != current) {
      ASSERT_TRUE(finished.insert(run).second) << "run " << run << " logged again";
      current = run;
    }
  }
  // Every node that completed logged its line: none was lost or doubled under the load.
  std::size_t expected_lines = lines_of(kClients, 20);
  for (int c = 0; c < kClients; ++c) expected_lines += lines_of(c, kRunsPerClient);
  EXPECT_EQ(ids.size(), expected_lines);

  pass_a_call_through_both_services();
  EXPECT_EQ(hub.fd_count_settled(hub_fds), hub_fds);
  EXPECT_EQ(refinery.fd_count_settled(refinery_fds), refinery_fds);
  EXPECT_LE(hub.rss_kib(), hub_rss + kHubSlackKib);
  EXPECT_LE(refinery.rss_kib(), refinery_rss + kRefinerySlackKib);
  std::printf("RSS KiB: hub %zu -> %zu, refinery %zu -> %zu\n", hub_rss, hub.rss_kib(),
              refinery_rss, refinery.rss_kib());
}

}  // namespace
}  // namespace velkor::testing::bus
