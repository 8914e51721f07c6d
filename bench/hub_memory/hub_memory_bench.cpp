// The hub's cost of one large graph: the time from an ExecuteDag call to its reply, and the hub's
// memory, for a node whose unused member holds millions of empty objects and for a graph of many
// small nodes. Every case fails at its first node (an Ingest without a path), so the figures are
// those of decoding and parsing the call. Each case runs in a fresh hub, so that the hub's peak
// resident size (VmHWM) belongs to that case alone. First the same bytes go as a call of a member
// the hub does not have, which it refuses as soon as the message is read: the bus's share of the
// time, and what the D-Bus library keeps of a message (its read buffer stays as large as the
// largest message). Then the ExecuteDag call. Resident sizes are read once the hub has answered
// one more call, the empty graph: it gives memory back after a run, before it takes the next
// call. The peak is that of the whole case: when it equals the refused call's, the run added
// nothing to what reading the message took.
//
//   dbus-run-session -- bench_hub_memory [LABEL=HUB_PROGRAM]...   (default: ours=this build's hub)
//   VELKOR_BENCH_ROUNDS (default 3): rounds per case, of which the table gives medians.
//
// It runs on the session bus it is given, which run.sh starts privately with the standard
// session configuration: a test bus made by GLib refuses messages over 32 MiB, a desktop's
// session bus takes them. The graphs are generated in memory at start; nothing goes to disk.
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../common/proc_status.h"
#include "dbus/dbus.h"
#include "support/bus_call.h"
#include "support/program_process.h"

namespace {

using namespace std::chrono_literals;
namespace dbus = velkor::dbus;
using Clock = std::chrono::steady_clock;

constexpr const char* kHub = "org.velkor.VelkorHub1";
constexpr const char* kHubPath = "/org/velkor/VelkorHub1";
// Every case fails here, after the whole graph has been parsed.
constexpr const char* kFirstNode = R"({"type":"Ingest","dataset_path":"")";
constexpr const char* kExpectedReply =
    "Execution failed: GVariant codec error: Node 1: Ingest requires a non-empty 'dataset_path' "
    "parameter";

struct Graph {
  std::string name;
  dbus::Variant dag_bytes;  //!< the `ay` argument
};

struct HubProgram {
  std::string label;
  std::string path;
};

//! The serialisation of `(a(us)a(uu))` from a node builder and an edge builder, as `ay`.
dbus::Variant serialised(GVariantBuilder* nodes, GVariantBuilder* edges) {
  dbus::Variant dag =
      dbus::Variant::take(g_variant_ref_sink(g_variant_new("(a(us)a(uu))", nodes, edges)));
  GBytes* bytes = g_variant_get_data_as_bytes(dag.get());
  GVariant* array = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return dbus::Variant::take(g_variant_ref_sink(array));
}

//! One Ingest node whose member "x" holds `count` empty objects.
Graph one_large_node(std::size_t count) {
  std::string text = std::string(kFirstNode) + R"(,"x":[)";
  text.reserve(text.size() + 3 * count + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  text += "]}";
  GVariantBuilder nodes;
  g_variant_builder_init(&nodes, G_VARIANT_TYPE("a(us)"));
  g_variant_builder_add(&nodes, "(us)", 1u, text.c_str());
  GVariantBuilder edges;
  g_variant_builder_init(&edges, G_VARIANT_TYPE("a(uu)"));
  return {"1 node, " + std::to_string(count / 1'000'000) + "M {} in an unused member",
          serialised(&nodes, &edges)};
}

//! `count` small nodes in a chain: the Ingest, then SqlQuery nodes each fed by the one before.
Graph many_small_nodes(std::uint32_t count) {
  const std::string first = std::string(kFirstNode) + "}";
  const std::string query = R"({"type":"SqlQuery","query":"SELECT id, value FROM dataset"})";
  GVariantBuilder nodes;
  g_variant_builder_init(&nodes, G_VARIANT_TYPE("a(us)"));
  GVariantBuilder edges;
  g_variant_builder_init(&edges, G_VARIANT_TYPE("a(uu)"));
  for (std::uint32_t id = 1; id <= count; ++id) {
    g_variant_builder_add(&nodes, "(us)", id, (id == 1 ? first : query).c_str());
    if (id > 1) g_variant_builder_add(&edges, "(uu)", id - 1, id);
  }
  return {std::to_string(count) + " small nodes in a chain", serialised(&nodes, &edges)};
}

//! VmRSS and VmHWM of a process, in bytes.
struct Memory {
  std::int64_t rss = 0;
  std::int64_t peak = 0;
};

Memory memory_of(pid_t pid) {
  return {velkor::bench::status_bytes(pid, "VmRSS"), velkor::bench::status_bytes(pid, "VmHWM")};
}

struct Measurement {
  double refused_seconds = 0;  //!< the bytes refused as a call of an unknown member
  double reply_seconds = 0;    //!< the ExecuteDag call
  std::int64_t idle = 0;
  std::int64_t refused_peak = 0;  //!< over idle, after the refused call
  std::int64_t refused_kept = 0;  //!< resident over idle, after the refused call
  std::int64_t peak = 0;          //!< over idle, after the run
  std::int64_t kept = 0;          //!< resident over idle, after the run
  std::string reply;
};

//! Waits until the hub's name belongs to the process `pid`: the hub of the case before may
//! still hold it for a moment after it was killed.
bool wait_owned_by(GDBusConnection* connection, pid_t pid) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    dbus::Variant reply = dbus::Variant::take(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", kHub), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    guint32 owner = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &owner);
    if (reply && static_cast<pid_t>(owner) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double seconds_of(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

//! ExecuteDag with `dag_bytes` (borrowed); the reply's text or error.
std::string execute(GDBusConnection* connection, GVariant* dag_bytes, const char* member) {
  velkor::testing::CallReply reply = velkor::testing::send_call(
      connection, kHub, kHubPath, kHub, member, g_variant_new_tuple(&dag_bytes, 1));
  if (!reply.error.empty()) return reply.error;
  const gchar* text = nullptr;
  g_variant_get(reply.body.get(), "(&s)", &text);
  return text;
}

std::optional<Measurement> measure(const HubProgram& hub, const Graph& graph,
                                   const std::string& bus, GDBusConnection* connection) {
  const std::string tag = std::to_string(::getpid());
  const velkor::testing::EnvOverrides env{
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"VELKOR_TEST_ARENA_SERVICE", "vhm_" + tag},
      {"VELKOR_TEST_ARENA_OBJECT", "/velkor_hub_memory_" + tag},
      {"SPDLOG_LEVEL", "error"},
      {"NO_COLOR", "1"}};
  velkor::testing::ProgramProcess process(hub.path, env, {.out = "/dev/null", .err = {}});
  if (!wait_owned_by(connection, process.pid())) {
    std::fprintf(stderr, "%s did not come up\n", hub.path.c_str());
    return std::nullopt;
  }
  // The empty graph, whose reply comes once the hub has given back what the run before left.
  const guint8 empty = 0;
  dbus::Variant empty_graph = dbus::Variant::take(
      g_variant_ref_sink(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &empty, 1, 1)));
  auto memory_once_settled = [&] {
    execute(connection, empty_graph.get(), "ExecuteDag");
    return memory_of(process.pid());
  };

  Measurement m;
  m.idle = memory_once_settled().rss;
  auto start = Clock::now();
  execute(connection, graph.dag_bytes.get(), "NoSuchMethod");
  m.refused_seconds = seconds_of(start);
  const Memory refused = memory_once_settled();
  m.refused_peak = refused.peak - m.idle;
  m.refused_kept = refused.rss - m.idle;

  start = Clock::now();
  m.reply = execute(connection, graph.dag_bytes.get(), "ExecuteDag");
  m.reply_seconds = seconds_of(start);
  const Memory after = memory_once_settled();
  m.peak = after.peak - m.idle;
  m.kept = after.rss - m.idle;
  return m;
}

double mb(std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

//! The median of one figure over the rounds.
template <typename Figure>
Figure median(const std::vector<Measurement>& rounds, Figure Measurement::*figure) {
  std::vector<Figure> values;
  for (const Measurement& m : rounds) values.push_back(m.*figure);
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<HubProgram> hubs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto equals = arg.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "usage: %s [LABEL=HUB_PROGRAM]...\n", argv[0]);
      return 2;
    }
    hubs.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
  }
  if (hubs.empty()) hubs.push_back({"ours", VELKOR_HUB_PROGRAM});

  std::vector<Graph> graphs;
  graphs.push_back(one_large_node(10'000'000));
  graphs.push_back(one_large_node(21'000'000));
  graphs.push_back(many_small_nodes(640'000));

  // The hubs started here take the hub's well-known name: never on a desktop's own bus.
  const char* private_bus = std::getenv("VELKOR_BENCH_PRIVATE_BUS");
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (private_bus == nullptr || address == nullptr || address != std::string_view(private_bus)) {
    std::fprintf(stderr, "run it through bench/hub_memory/run.sh, which starts a private bus\n");
    return 2;
  }
  auto connection = dbus::connect(address);
  if (!connection) {
    std::fprintf(stderr, "no connection to the private bus\n");
    return 1;
  }
  const char* rounds_text = std::getenv("VELKOR_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 3;
  std::printf("Medians of %d rounds, each case in a fresh hub.\n\n", rounds);
  std::printf(
      "| case | call | hub | refused call: reply after, peak, kept | ExecuteDag: reply after | "
      "peak over idle | peak / call | RSS after reply, over idle |\n"
      "|---|---|---|---|---|---|---|---|\n");
  int status = 0;
  for (const Graph& graph : graphs) {
    const auto call_bytes = static_cast<std::int64_t>(g_variant_get_size(graph.dag_bytes.get()));
    // Rounds take the hubs in turn, so that a busy moment of the machine hits all of them.
    std::vector<std::vector<Measurement>> measured(hubs.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t h = 0; h < hubs.size(); ++h) {
        const auto m = measure(hubs[h], graph, address, connection->get());
        if (!m) return 1;
        if (m->reply != std::string("org.freedesktop.DBus.Error.Failed: ") + kExpectedReply) {
          std::fprintf(stderr, "%s, %s: unexpected reply: %.300s\n", graph.name.c_str(),
                       hubs[h].label.c_str(), m->reply.c_str());
          status = 1;
        }
        measured[h].push_back(*m);
      }
    }
    for (std::size_t h = 0; h < hubs.size(); ++h) {
      const auto& runs = measured[h];
      const std::int64_t peak = median(runs, &Measurement::peak);
      std::printf(
          "| %s | %.1f MB | %s, idle %.0f MB | %.3f s, %.0f MB, %+.0f MB | %.3f s | %.0f MB | "
          "%.1fx | %+.0f MB |\n",
          graph.name.c_str(), mb(call_bytes), hubs[h].label.c_str(),
          mb(median(runs, &Measurement::idle)), median(runs, &Measurement::refused_seconds),
          mb(median(runs, &Measurement::refused_peak)),
          mb(median(runs, &Measurement::refused_kept)), median(runs, &Measurement::reply_seconds),
          mb(peak), static_cast<double>(peak) / static_cast<double>(call_bytes),
          mb(median(runs, &Measurement::kept)));
    }
    std::fflush(stdout);
  }
  // A killed hub leaves the data plane's segment behind.
  const std::string tag = std::to_string(::getpid());
  ::shm_unlink(("/velkor_pubsub_vhm_" + tag).c_str());
  return status;
}
