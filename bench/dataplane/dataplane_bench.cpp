// Hand-over latency of one analysis result: ArenaPublisher::publish followed by
// ArenaSubscriber::receive_latest, against a D-Bus method whose reply carries the same bytes as a
// string, over a private bus started for the run (dbus-daemon via GTestDBus). Sizes: a 200-byte
// JSON text and a 1 MiB result. The data plane's per-record log lines are switched off so that
// the figures show the transport, not the terminal.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log/log.h"
#include "shm_publisher.h"
#include "shm_subscriber.h"

namespace {

constexpr std::int64_t kJsonSize = 200;
constexpr std::int64_t kLargeSize = 1 << 20;

//! A result-like text of `size` bytes: a JSON object padded with an ASCII payload.
std::string make_result(std::size_t size) {
  std::string text = R"({"total_rows":1000000,"mean":0.5,"anomalies":[")";
  text.append(size - text.size() - 3, 'x');
  text += "\"]}";
  return text;
}

// ---- shared-memory arena ----------------------------------------------------------------------

//! Every result of the benchmark answers the same pretend call.
const velkor::arena::CallTag kCall = velkor::arena::CallTag::of(":1.1", 1);

struct ArenaPair {
  velkor::arena::ArenaNames names;
  std::optional<velkor::refinery::ArenaPublisher> publisher;
  std::optional<velkor::hub::ArenaSubscriber> subscriber;

  explicit ArenaPair(bool warm = true) {
    const std::string tag = std::to_string(::getpid());
    names = {"bench_dataplane_" + tag, "/bench_dataplane_arena_" + tag};
    for (const char* target : {"velkor_drell_refinery::shm_publisher", "velkor_hub::shm_subscriber"})
      velkor::log::get(target)->set_level(spdlog::level::off);
    auto created = velkor::refinery::ArenaPublisher::create(names);
    if (!created) {
      std::fprintf(stderr, "publisher: %s\n", created.error().c_str());
      std::exit(1);
    }
    publisher.emplace(std::move(*created));
    auto opened = velkor::hub::ArenaSubscriber::create(names);
    if (!opened) {
      std::fprintf(stderr, "subscriber: %s\n", opened.error().c_str());
      std::exit(1);
    }
    subscriber.emplace(std::move(*opened));
    if (!warm) return;
    // One full lap first: a long-running refinery has long since faulted in every page of the
    // arena in both mappings; the first lap after a start costs page faults on top.
    const std::string lap(velkor::arena::kArenaSize, ' ');
    if (!publisher->publish(lap, velkor::arena::PayloadType::JsonResult, kCall) ||
        !subscriber->receive_latest()) {
      std::fprintf(stderr, "warm-up failed\n");
      std::exit(1);
    }
  }
};

void BM_ArenaPublishReceiveLatest(benchmark::State& state) {
  ArenaPair pair;  // dropping it unlinks the arena and the service
  const std::string result = make_result(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.publisher->publish(result, velkor::arena::PayloadType::JsonResult, kCall)) {
      state.SkipWithError("publish failed");
      break;
    }
    auto received = pair.subscriber->receive_latest();
    if (!received || !*received || (*received)->size() != result.size()) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArenaPublishReceiveLatest)->Arg(kJsonSize)->Arg(kLargeSize)->UseRealTime();

// The first lap through a new arena object: every page is allocated and faulted in on the way,
// as after a fresh boot. Exactly one lap per run.
void BM_ArenaFirstLap(benchmark::State& state) {
  const std::string result = make_result(static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<ArenaPair> pair;
  for (auto _ : state) {
    state.PauseTiming();
    pair.reset();  // unlinks the arena: the next one starts without pages
    pair = std::make_unique<ArenaPair>(false);
    const std::uint64_t laps = velkor::arena::kArenaSize / ((result.size() + 7) / 8 * 8);
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < laps; ++i) {
      if (!pair->publisher->publish(result, velkor::arena::PayloadType::JsonResult, kCall) ||
          !pair->subscriber->receive_latest()) {
        state.SkipWithError("hand-over failed");
        return;
      }
    }
    state.counters["per_result"] = benchmark::Counter(
        static_cast<double>(laps), benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
  }
}
BENCHMARK(BM_ArenaFirstLap)->Arg(kJsonSize)->Arg(kLargeSize)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- D-Bus reply ------------------------------------------------------------------------------

constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.velkor.BenchResult1">
    <method name="Fetch"><arg type="u" name="size" direction="in"/><arg type="s" direction="out"/></method>
  </interface>
</node>)";

//! A private bus with a server thread that answers Fetch(size) with a result text of that size.
class PrivateBus {
 public:
  PrivateBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    server_ = std::thread([this] { serve(); });
    GError* error = nullptr;
    client_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (client_ == nullptr) fail(error);
    // Wait for the server to be registered.
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !server_name_.empty(); });
  }
  ~PrivateBus() {
    g_main_loop_quit(loop_);
    server_.join();
    g_object_unref(client_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  //! One method call whose reply carries `size` bytes of text.
  std::size_t fetch(std::uint32_t size) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        client_, server_name_.c_str(), "/org/velkor/BenchResult1", "org.velkor.BenchResult1",
        "Fetch", g_variant_new("(u)", size), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (reply == nullptr) fail(error);
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    // The caller gets its own copy, as the hub would keep it.
    std::string copy(text);
    g_variant_unref(reply);
    return copy.size();
  }

  //! Fetch(0) answers "SHM_READY": the control reply of the arena path.
  void ready() {
    if (fetch(0) != 9) std::abort();
  }

 private:
  [[noreturn]] static void fail(GError* error) {
    std::fprintf(stderr, "D-Bus: %s\n", error != nullptr ? error->message : "?");
    std::exit(1);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) fail(error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, &error);
    if (info == nullptr) fail(error);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
          auto* results = static_cast<std::pair<std::string, std::string>*>(user_data);
          guint32 size = 0;
          g_variant_get(parameters, "(u)", &size);
          const char* text = size == 0                      ? "SHM_READY"
                             : size == results->first.size() ? results->first.c_str()
                                                             : results->second.c_str();
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
        },
        nullptr, nullptr, {}};
    std::pair<std::string, std::string> results{make_result(kJsonSize), make_result(kLargeSize)};
    const guint id = g_dbus_connection_register_object(connection, "/org/velkor/BenchResult1",
                                                       info->interfaces[0], &vtable, &results,
                                                       nullptr, &error);
    if (id == 0) fail(error);
    {
      const std::lock_guard lock(mutex_);
      server_name_ = g_dbus_connection_get_unique_name(connection);
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection, id);
    g_dbus_node_info_unref(info);
    g_object_unref(connection);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GDBusConnection* client_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string server_name_;
};

PrivateBus& bus() {
  static PrivateBus instance;
  return instance;
}

void BM_DbusReplyString(benchmark::State& state) {
  PrivateBus& b = bus();
  const auto size = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    const std::size_t got = b.fetch(size);
    if (got != size) {
      state.SkipWithError("short reply");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DbusReplyString)->Arg(kJsonSize)->Arg(kLargeSize)->UseRealTime();

// The whole arena path as a call sees it: the "SHM_READY" reply plus the hand-over.
void BM_DbusShmReadyPlusArena(benchmark::State& state) {
  PrivateBus& b = bus();
  ArenaPair pair;
  const std::string result = make_result(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.publisher->publish(result, velkor::arena::PayloadType::JsonResult, kCall)) {
      state.SkipWithError("publish failed");
      break;
    }
    b.ready();
    auto received = pair.subscriber->receive_latest();
    if (!received || !*received) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DbusShmReadyPlusArena)->Arg(kJsonSize)->Arg(kLargeSize)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
