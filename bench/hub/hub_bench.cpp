// The hub's cost on top of the refinery: the pipeline Ingest -> SqlQuery -> TavrenCrunch run as
// one ExecuteDag call through the hub, against the same three refinery calls made directly by a
// client (reading the result from the arena as the hub does), alternately in one run, on a
// generated 1 GiB CSV and on a 1 KB one. The hub's split by node comes from the time stamps of
// its "Node {}: ... completed" lines; the direct client times each call itself.
// Data is generated under /dev/shm at start and removed at the end.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/sensor_csv.h"
#include "dbus/dbus.h"
#include "log/log.h"
#include "shm_subscriber.h"
#include "support/bus_call.h"
#include "support/program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::UniqueFd;
namespace dbus = velkor::dbus;
using Clock = std::chrono::system_clock;  // comparable with the hub's log time stamps

constexpr const char* kColumn = "temperature";
constexpr const char* kQuery = "SELECT temperature FROM dataset";
// On the large set every tenth row, so that the query stays within the refinery's SQL time limit.
constexpr const char* kLargeQuery = "SELECT temperature FROM dataset WHERE id % 10 = 0";

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

//! A service program on the bench's bus with the data plane `names`; killed at the end.
velkor::testing::ProgramProcess start_program(const char* path, const std::string& bus,
                                              const velkor::arena::ArenaNames& names,
                                              const char* log_level, const fs::path& out) {
  return velkor::testing::ProgramProcess(path,
                                         {{"DBUS_SESSION_BUS_ADDRESS", bus},
                                          {"VELKOR_TEST_ARENA_SERVICE", names.service},
                                          {"VELKOR_TEST_ARENA_OBJECT", names.arena},
                                          {"SPDLOG_LEVEL", log_level},
                                          {"NO_COLOR", "1"}},
                                         {.out = out, .err = {}});
}

class Client {
 public:
  explicit Client(const std::string& bus) : connection_(std::move(*dbus::connect(bus))) {}

  bool wait_owned(const char* name) {
    return velkor::testing::wait_name_owned(connection_.get(), name, 20s);
  }

  //! Calls `member` of `name`; the reply body (null on error, with `error` set) and its
  //! descriptors. The message is sent by hand, as the hub sends it, so that `tag` can name the
  //! call the way the refinery tags its result on the arena.
  dbus::Variant call(const char* name, const char* path, const char* member, GVariant* args, int fd,
                     std::vector<UniqueFd>& fds, std::string& error,
                     const char* interface = nullptr, velkor::arena::CallTag* tag = nullptr) {
    const std::vector<int> fd_list = fd >= 0 ? std::vector<int>{fd} : std::vector<int>{};
    velkor::testing::CallReply reply = velkor::testing::send_call(
        connection_.get(), name, path, interface != nullptr ? interface : name, member, args,
        fd_list);
    if (tag != nullptr) *tag = reply.call;
    std::ranges::move(reply.fds, std::back_inserter(fds));
    if (!reply.error.empty()) error = std::move(reply.error);
    return std::move(reply.body);
  }

 private:
  dbus::Connection connection_;
};

constexpr const char* kRefinery = "org.velkor.VelkorDrellRefinery1";
constexpr const char* kRefineryPath = "/org/velkor/VelkorDrellRefinery1";
constexpr const char* kHub = "org.velkor.VelkorHub1";
constexpr const char* kHubPath = "/org/velkor/VelkorHub1";

//! Seconds of one pipeline: total, then its three nodes.
struct Timing {
  double total = 0;
  std::array<double, 3> nodes{};
};

std::optional<Timing> direct_run(Client& client, velkor::hub::ArenaSubscriber& subscriber,
                                 const fs::path& csv, const char* query) {
  Timing timing;
  std::string error;
  const auto start = Clock::now();
  std::vector<UniqueFd> ingested;
  client.call(kRefinery, kRefineryPath, "Ingest", g_variant_new("(sss)", csv.c_str(), ",", "utf-8"),
              -1, ingested, error);
  const auto t1 = Clock::now();
  if (ingested.size() != 1)
    return std::fprintf(stderr, "Ingest: %s\n", error.c_str()), std::nullopt;
  std::vector<UniqueFd> selected;
  client.call(kRefinery, kRefineryPath, "SqlQuery", g_variant_new("(hs)", 0, query),
              ingested[0].get(), selected, error);
  const auto t2 = Clock::now();
  if (selected.size() != 1)
    return std::fprintf(stderr, "SqlQuery: %s\n", error.c_str()), std::nullopt;
  std::vector<UniqueFd> none;
  velkor::arena::CallTag tag;
  dbus::Variant body =
      client.call(kRefinery, kRefineryPath, "Analyze", g_variant_new("(hs)", 0, kColumn),
                  selected[0].get(), none, error, nullptr, &tag);
  if (!body) return std::fprintf(stderr, "Analyze: %s\n", error.c_str()), std::nullopt;
  const gchar* reply = nullptr;
  g_variant_get(body.get(), "(&s)", &reply);
  auto text = velkor::hub::ArenaSubscriber::read_ready(&subscriber, reply, tag);
  const auto t3 = Clock::now();
  if (!text)
    return std::fprintf(stderr, "arena: %s\n", text.error().display().c_str()), std::nullopt;
  // Like the hub at the end of a run: the last descriptors of the data sets go, and with them
  // their pages.
  ingested.clear();
  selected.clear();
  const auto end = Clock::now();
  timing.nodes = {seconds_since(start, t1), seconds_since(t1, t2), seconds_since(t2, t3)};
  timing.total = seconds_since(start, end);
  return timing;
}

//! Seconds since midnight of a hub log line's time stamp ("2026-01-01T12:34:56.789012Z ...").
std::optional<double> stamp_of(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 16) return std::nullopt;
  const double h = std::stod(line.substr(t + 1, 2));
  const double m = std::stod(line.substr(t + 4, 2));
  const double s = std::stod(line.substr(t + 7, 9));
  return h * 3600 + m * 60 + s;
}

double seconds_of_day(Clock::time_point when) {
  const auto since_epoch = std::chrono::duration<double>(when.time_since_epoch()).count();
  return since_epoch - 86400.0 * static_cast<double>(static_cast<long long>(since_epoch / 86400));
}

std::optional<Timing> hub_run(Client& client, const fs::path& csv, const char* query,
                              const fs::path& hub_log, std::uint32_t base) {
  auto node = [](std::uint32_t id, const std::string& json) { return std::make_pair(id, json); };
  const std::string ingest = "{\"type\":\"Ingest\",\"dataset_path\":\"" + csv.string() + "\"}";
  const std::string select = std::string("{\"type\":\"SqlQuery\",\"query\":\"") + query + "\"}";
  const std::string crunch =
      std::string("{\"type\":\"TavrenCrunch\",\"column\":\"") + kColumn + "\"}";
  GVariantBuilder nodes;
  g_variant_builder_init(&nodes, G_VARIANT_TYPE("a(us)"));
  for (const auto& [id, json] :
       {node(base + 1, ingest), node(base + 2, select), node(base + 3, crunch)}) {
    g_variant_builder_add(&nodes, "(us)", id, json.c_str());
  }
  GVariantBuilder edges;
  g_variant_builder_init(&edges, G_VARIANT_TYPE("a(uu)"));
  g_variant_builder_add(&edges, "(uu)", base + 1, base + 2);
  g_variant_builder_add(&edges, "(uu)", base + 2, base + 3);
  dbus::Variant dag = dbus::Variant::take(g_variant_new("(a(us)a(uu))", &nodes, &edges));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, g_variant_get_data(dag.get()),
                                              g_variant_get_size(dag.get()), 1);

  std::string error;
  std::vector<UniqueFd> none;
  const auto start = Clock::now();
  dbus::Variant reply =
      client.call(kHub, kHubPath, "ExecuteDag", g_variant_new_tuple(&bytes, 1), -1, none, error);
  const auto end = Clock::now();
  if (!reply) return std::fprintf(stderr, "ExecuteDag: %s\n", error.c_str()), std::nullopt;

  // The node lines were written before the reply; read their time stamps.
  std::array<double, 3> done{};
  std::ifstream in(hub_log);
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (line.find("Node " + std::to_string(base + 1 + i) + ": ") != std::string::npos) {
        if (auto stamp = stamp_of(line)) {
          done[i] = *stamp;
          ++found;
        }
      }
    }
  }
  if (found != 3) return std::fprintf(stderr, "hub log lacks node lines\n"), std::nullopt;
  const double started = seconds_of_day(start);
  Timing timing;
  timing.total = seconds_since(start, end);
  timing.nodes = {done[0] - started, done[1] - done[0], done[2] - done[1]};
  return timing;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* label, const char* query, const std::vector<Timing>& hub,
            const std::vector<Timing>& direct, double unit, const char* unit_name) {
  auto total = [](const std::vector<Timing>& runs) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.total);
    return median(v);
  };
  auto node = [](const std::vector<Timing>& runs, std::size_t i) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.nodes[i]);
    return median(v);
  };
  const double h = total(hub), d = total(direct);
  std::printf("%s, query \"%s\" (median of %zu runs each)\n", label, query, hub.size());
  std::printf(
      "  through the hub: %10.3f %s   direct: %10.3f %s   hub adds %+.3f %s (%+.2f%%, "
      "%+.3f %s per node)\n",
      h * unit, unit_name, d * unit, unit_name, (h - d) * unit, unit_name,
      d > 0 ? 100.0 * (h - d) / d : 0.0, (h - d) * unit / 3, unit_name);
  const char* names[] = {"Ingest", "SqlQuery", "TavrenCrunch/Analyze"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::printf("  %-22s hub %10.3f %s   direct %10.3f %s\n", names[i], node(hub, i) * unit,
                unit_name, node(direct, i) * unit, unit_name);
  }
  auto tail = [&](const std::vector<Timing>& runs) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.total - r.nodes[0] - r.nodes[1] - r.nodes[2]);
    return median(v);
  };
  std::printf("  %-22s hub %10.3f %s   direct %10.3f %s\n", "closing and reply", tail(hub) * unit,
              unit_name, tail(direct) * unit, unit_name);
}

bool measure(const char* label, Client& client, velkor::hub::ArenaSubscriber& subscriber,
             const fs::path& csv, const char* query, const fs::path& hub_log, int runs, double unit,
             const char* unit_name, std::uint32_t& base) {
  std::vector<Timing> hub, direct;
  for (int i = -1; i < runs; ++i) {  // the first round warms up and is not counted
    // Alternate which side goes first, so that neither always finds the other's caches.
    for (int side = 0; side < 2; ++side) {
      const bool through_hub = (side == 0) == (i % 2 == 0);
      base += 10;
      auto timing = through_hub ? hub_run(client, csv, query, hub_log, base)
                                : direct_run(client, subscriber, csv, query);
      if (!timing) return false;
      if (i >= 0) (through_hub ? hub : direct).push_back(*timing);
    }
  }
  report(label, query, hub, direct, unit, unit_name);
  return true;
}

//! The hub's fixed cost of a call: ExecuteDag of the empty DAG against a Ping of the refinery,
//! both one round trip through the bus.
void measure_empty(Client& client, int runs) {
  std::vector<double> empty, ping;
  std::string error;
  std::vector<UniqueFd> none;
  for (int i = 0; i < runs; ++i) {
    const guint8 zero = 0;
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &zero, 1, 1);
    auto start = Clock::now();
    client.call(kHub, kHubPath, "ExecuteDag", g_variant_new_tuple(&bytes, 1), -1, none, error);
    empty.push_back(seconds_since(start, Clock::now()));
    start = Clock::now();
    dbus::Variant pong = client.call(kRefinery, kRefineryPath, "Ping", nullptr, -1, none, error,
                                     "org.freedesktop.DBus.Peer");
    ping.push_back(seconds_since(start, Clock::now()));
  }
  std::printf(
      "One call (median of %d): ExecuteDag of the empty DAG %.3f ms, refinery Ping %.3f ms\n", runs,
      median(empty) * 1e3, median(ping) * 1e3);
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

}  // namespace

int main() {
  velkor::log::install();
  const std::string tag = std::to_string(::getpid());
  const fs::path dir = fs::path("/dev/shm") / ("velkor-hub-bench-" + tag);
  fs::create_directories(dir);
  const fs::path small_csv = dir / "small.csv";
  const fs::path big_csv = dir / "big.csv";
  velkor::bench::generate_csv(small_csv, 1000);
  const char* size = std::getenv("VELKOR_BENCH_CSV_BYTES");  // default 1 GiB
  velkor::bench::generate_csv(big_csv,
                              size != nullptr ? std::stoull(size) : (std::uint64_t{1} << 30));

  std::optional<velkor::testing::PrivateSessionBus> bus(std::in_place);
  const std::string address = bus->address();
  const velkor::arena::ArenaNames names{"vbh_" + tag, "/velkor_bench_hub_arena_" + tag};
  int status = 1;
  {
    const auto refinery = start_program(VELKOR_REFINERY_PROGRAM, address, names,
                                        "velkor_drell_refinery=error", "/dev/null");
    Client client(address);
    if (client.wait_owned(kRefinery)) {
      const fs::path hub_log = dir / "hub.log";
      const auto hub =
          start_program(VELKOR_HUB_PROGRAM, address, names, "velkor_hub::executor=info", hub_log);
      auto subscriber = velkor::hub::ArenaSubscriber::create(names);
      if (client.wait_owned(kHub) && subscriber) {
        std::uint32_t base = 0;
        measure_empty(client, env_int("VELKOR_BENCH_SMALL_RUNS", 200));
        std::printf("Ingest -> SqlQuery -> TavrenCrunch (%s)\n", kColumn);
        const bool ok =
            measure("1 KB data set", client, *subscriber, small_csv, kQuery, hub_log,
                    env_int("VELKOR_BENCH_SMALL_RUNS", 200), 1e3, "ms", base) &&
            measure((std::to_string(fs::file_size(big_csv) >> 20) + " MiB data set").c_str(),
                    client, *subscriber, big_csv, kLargeQuery, hub_log,
                    env_int("VELKOR_BENCH_LARGE_RUNS", 3), 1.0, "s", base);
        status = ok ? 0 : 1;
      } else {
        std::fprintf(stderr, "the hub or the arena did not come up\n");
      }
    }
  }
  ::shm_unlink(names.arena.c_str());
  ::shm_unlink(("/velkor_pubsub_" + names.service).c_str());
  bus.reset();
  fs::remove_all(dir);
  return status;
}
