// Results that later results push out of the data plane before the hub reads them. A flooded
// refinery: three clients call Analyze directly as fast as their replies come while the hub runs
// analysis nodes, and later results push each node's record out of the hub's short queue long
// before its bytes leave the 64 MiB arena; every node must still read its own result. And a
// stand-in refinery whose results are lost outright: the hub asks again a few times, and only
// for a lost result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "hub_bus_support.h"
#include "pubsub/pubsub.h"
#include "shm_subscriber.h"
#include "support/arena_names.h"
#include "velkor_protocol/arena_service.h"
#include "velkor_protocol/distilled_analytics.h"

namespace velkor::testing::bus {
namespace {

constexpr int kFloodClients = 3;
constexpr int kNodes = 40;
// The flood's calls while one node runs. Each client has at most one call on its way from the
// node before, so fewer results than the record table keeps can follow a node's own before the
// hub reads it, however slowly the hub goes: the pace decides whether a node finds its record
// still queued or in the table, but never whether it finds it.
constexpr int kFloodCallsPerNode = 60;
static_assert(kFloodCallsPerNode + kFloodClients < static_cast<int>(arena::kRecordSlots));

//! The length of `csv`'s temperature statistics on the arena, read with a subscriber of our own.
std::size_t result_length(const Refinery& refinery, const std::string& csv) {
  auto subscriber = hub::ArenaSubscriber::create(refinery.arena_names());
  EXPECT_TRUE(subscriber) << subscriber.error();
  if (!subscriber) return 0;
  const Client client;
  const UniqueFd data = memfd_with(csv);
  const auto reply = client.with_handle("Analyze", data.get(), "temperature");
  EXPECT_TRUE(reply.ok()) << reply.error;
  const auto text = hub::ArenaSubscriber::read_ready(&*subscriber, reply.text(), reply.call);
  EXPECT_TRUE(text) << text.error().display();
  return text ? text->size() : 0;
}

//! The numbers behind "len=" in the hub's "Received" lines: the results it copied out.
std::vector<std::size_t> received_lengths(const std::string& log) {
  std::vector<std::size_t> lengths;
  for (const auto& line : lines_with(log, "[ARENA] Received seq=")) {
    const auto at = line.find(", len=");
    if (at != std::string::npos) lengths.push_back(std::stoul(line.substr(at + 6)));
  }
  return lengths;
}

//! Clients that call the refinery's Analyze on `csv` directly, each as soon as its last reply
//! has come, as many calls as the test allows.
class Flood {
 public:
  Flood(int clients, const std::string& csv) : errors_(clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, c, csv] {
        const Client client;
        const UniqueFd data = memfd_with(csv);
        while (take_call()) {
          const auto reply = client.with_handle("Analyze", data.get(), "temperature");
          ++calls_;
          if (!reply.ok() && errors_[c].size() < 3) errors_[c].push_back(reply.error);
        }
      });
    }
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  //! Allows `calls` calls from now on; what was left of the last allowance lapses.
  void allow(int calls) {
    {
      const std::lock_guard lock(mutex_);
      allowed_ = calls;
    }
    changed_.notify_all();
  }
  //! Ends the flood once the calls under way have been answered.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int calls() const { return calls_; }
  //! The first few failed calls of each client (read after stop).
  const std::vector<std::vector<std::string>>& errors() const { return errors_; }

 private:
  bool take_call() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || allowed_ > 0; });
    if (stopping_) return false;
    --allowed_;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  bool stopping_ = false;
  std::atomic<int> calls_{0};
  std::vector<std::vector<std::string>> errors_;
  std::vector<std::thread> threads_;
};

TEST(HubFlood, AnalysisNodesReadTheirOwnResultsWhileOtherClientsFloodTheRefinery) {
  const arena::ArenaNames names = unique_arena_names("hubflood");
  // The refinery's line per publication would slow the flood down.
  Refinery refinery({{"SPDLOG_LEVEL", "velkor_drell_refinery=error"}}, /*expect_live=*/false,
                    names);
  ASSERT_TRUE(refinery.wait_name_owned()) << refinery.err();
  Hub hub(names, {{"SPDLOG_LEVEL", "velkor_hub=info"}});

  // The hub's data set and the flood's give results of different lengths, so the hub's log
  // shows whether it ever copied another caller's result.
  const std::string hub_csv_text = sample_csv(200);
  const std::string flood_csv_text = sample_csv(20);
  const std::string hub_csv = (refinery.dir() / "sensors.csv").string();
  write_text(hub_csv, hub_csv_text);
  const std::size_t own_length = result_length(refinery, hub_csv_text);
  ASSERT_NE(own_length, result_length(refinery, flood_csv_text));

  // Each node waits behind the flood's calls in the refinery's queue, then the flood's next
  // results follow its own on the arena before the hub reads it.
  Flood flood(kFloodClients, flood_csv_text);
  std::vector<std::string> failures;
  const Client client;
  for (std::uint32_t node = 0; node < kNodes; ++node) {
    const std::uint32_t base = node * 10;
    flood.allow(kFloodCallsPerNode);
    const auto reply = execute_dag(client, encode_dag({{base + 1, ingest_node(hub_csv)},
                                                       {base + 2, crunch_node("temperature")}},
                                                      {{base + 1, base + 2}}));
    if (!reply.ok()) failures.push_back(failure_of(reply));
  }
  flood.stop();

  const std::string log = hub.out();
  std::printf("%d direct Analyze calls; %zu of %d nodes failed; %zu results found in the record "
              "table; %zu calls made again\n",
              flood.calls(), failures.size(), kNodes, lines_with(log, "record table").size(),
              lines_with(log, "asking again").size());
  EXPECT_THAT(failures, ::testing::IsEmpty());
  for (const auto& errors : flood.errors()) EXPECT_THAT(errors, ::testing::IsEmpty());
  // No result was lost, so none was asked for again.
  EXPECT_THAT(lines_with(log, "asking again"), ::testing::IsEmpty());
  // The two reference reads went to our own subscriber, not the hub's.
  EXPECT_THAT(received_lengths(log), ::testing::Each(own_length));
  EXPECT_EQ(received_lengths(log).size(), static_cast<std::size_t>(kNodes));
}

//! A stand-in for the refinery in this process, owning the refinery's name on the private bus:
//! Ingest answers with an empty memory file, Analyze publishes one statistics record on a data
//! plane of its own, as the refinery does, and replies "SHM_READY". Told to, it loses the next
//! few results (a later publication wraps over their bytes at once) or publishes bytes that are
//! not UTF-8.
class StandInRefinery {
 public:
  explicit StandInRefinery(const arena::ArenaNames& names)
      : names_(names), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::string> started;
    std::future<std::string> outcome = started.get_future();
    thread_ = std::thread([this, &started] { serve(started); });
    const std::string failure = outcome.get();
    EXPECT_EQ(failure, "");
  }
  StandInRefinery(const StandInRefinery&) = delete;
  StandInRefinery& operator=(const StandInRefinery&) = delete;
  ~StandInRefinery() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (base_ != nullptr) ::munmap(base_, arena::kArenaObjectSize);
    unlink_arena_objects(names_);
  }

  std::atomic<int> results_to_lose{0};
  std::atomic<bool> not_utf8{false};
  std::atomic<int> analyze_calls{0};

 private:
  static constexpr const char* kInterfaceXml =
      "<node><interface name='org.velkor.VelkorDrellRefinery1'>"
      "<method name='Ingest'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
      "<method name='Analyze'><arg type='h' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='out'/></method>"
      "</interface></node>";

  void serve(std::promise<std::string>& started) {
    g_main_context_push_thread_default(context_);
    std::optional<pubsub::Service> service;
    std::optional<dbus::Connection> connection;
    guint object = 0;
    const std::string failure = [&]() -> std::string {
      const UniqueFd fd(::shm_open(names_.arena.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
      if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(arena::kArenaObjectSize)) != 0)
        return "no arena";
      void* base = ::mmap(nullptr, arena::kArenaObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                          fd.get(), 0);
      if (base == MAP_FAILED) return "no mapping";
      base_ = static_cast<std::byte*>(base);
      auto opened = pubsub::Service::open_or_create(names_.service, arena::arena_message_type());
      if (!opened) return opened.error().description();
      service.emplace(std::move(*opened));
      auto publisher = service->create_publisher();
      if (!publisher) return publisher.error().description();
      publisher_.emplace(std::move(*publisher));

      auto connected = dbus::connect(PrivateBus::address());
      if (!connected) return connected.error().display();
      connection.emplace(std::move(*connected));
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<StandInRefinery*>(self)->answer(method, invocation);
          },
          nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(connection->get(), kPath, info->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      if (object == 0) return "object not registered";
      const auto owned = dbus::request_name(connection->get(), kName,
                                            G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE);
      if (!owned || *owned != dbus::NameReply::PrimaryOwner) return "name not owned";
      return "";
    }();
    started.set_value(failure);
    if (failure.empty()) g_main_loop_run(loop_);
    if (object != 0) g_dbus_connection_unregister_object(connection->get(), object);
    // The name goes with the connection, ready for the next refinery of the test program.
    if (connection) g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
    publisher_.reset();
    g_main_context_pop_thread_default(context_);
  }

  void answer(const char* method, GDBusMethodInvocation* invocation) {
    if (std::strcmp(method, "Ingest") == 0) {
      const UniqueFd data(::memfd_create("stand_in_data", MFD_CLOEXEC));
      dbus::FdList fds = dbus::FdList::adopt(g_unix_fd_list_new());
      g_unix_fd_list_append(fds.get(), data.get(), nullptr);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                              g_variant_new("(h)", 0), fds.get());
      return;
    }
    ++analyze_calls;
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    const arena::CallTag call = arena::CallTag::of(
        sender, g_dbus_message_get_serial(g_dbus_method_invocation_get_message(invocation)));
    const bool lose = results_to_lose > 0;
    if (lose) --results_to_lose;
    publish(not_utf8 ? std::string("{\"a\":\"\xC3\x28\"}") : statistics(), call, lose);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "SHM_READY"));
  }

  static std::string statistics() {
    DistilledAnalytics record;
    record.total_rows = 3;
    std::string json;
    EXPECT_TRUE(distilled_analytics_to_json(record, json));
    return json;
  }

  //! Each result at offset 0 of a generation of its own, as after a wrap of the arena.
  void publish(const std::string& bytes, arena::CallTag call, bool lose) {
    auto frontier = std::atomic_ref<std::uint64_t>(
        *reinterpret_cast<std::uint64_t*>(base_ + arena::kFrontierOffset));
    ++generation_;
    frontier.store(arena::frontier_of(generation_, bytes.size()));
    std::memcpy(base_, bytes.data(), bytes.size());
    arena::ArenaHeader record{seq_++, 0, bytes.size(), arena::PayloadType::JsonResult};
    record.set_tag(call);
    record.set_generation(generation_);
    arena::RecordTable(base_ + arena::kArenaSize).put(record);
    auto loan = publisher_->loan();
    ASSERT_TRUE(loan);
    std::memcpy(loan->payload().data(), &record, sizeof record);
    ASSERT_TRUE(publisher_->send(std::move(*loan)));
    // The next generation's bytes have reached past this result's end.
    if (lose) frontier.store(arena::frontier_of(++generation_, bytes.size()));
  }

  arena::ArenaNames names_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::byte* base_ = nullptr;
  std::optional<pubsub::Publisher> publisher_;
  std::uint64_t seq_ = 0;
  std::uint64_t generation_ = 0;
};

TEST(HubLostResults, AResultLostOnTheArenaIsAskedForAgainAFewTimes) {
  const arena::ArenaNames names = unique_arena_names("hublost");
  StandInRefinery refinery(names);
  Hub hub(names, {{"SPDLOG_LEVEL", "velkor_hub::executor=info"}});
  const std::string gone = "CRITICAL: Systemic seizure: Arena result seq=";
  struct Case {
    const char* what;
    int lost;  // results lost before one is kept
    bool not_utf8;
    int calls;            // Analyze calls the node makes
    std::string failure;  // start of the run's failure text; empty: the node succeeds
  };
  const Case cases[] = {
      {"kept at once", 0, false, 1, ""},
      {"lost three times, kept the fourth", 3, false, 4, ""},
      {"lost four times: the node fails with the reading's own text", 4, false, 4, gone},
      {"not UTF-8: asking again would not mend it", 0, true, 1,
       "GVariant codec error: Arena payload is not valid UTF-8: "},
  };
  std::uint32_t node = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    refinery.results_to_lose = c.lost;
    refinery.not_utf8 = c.not_utf8;
    refinery.analyze_calls = 0;
    node += 10;
    const auto reply = execute_dag(encode_dag(
        {{node + 1, ingest_node("/stand/in.csv")}, {node + 2, crunch_node("temperature")}},
        {{node + 1, node + 2}}));
    if (c.failure.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error;
    } else {
      EXPECT_THAT(failure_of(reply), ::testing::StartsWith(c.failure));
    }
    EXPECT_EQ(refinery.analyze_calls, c.calls);
    const auto asked_again = lines_with(
        hub.out(), "Node " + std::to_string(node + 2) + ": the Analyze result was lost (");
    EXPECT_EQ(asked_again.size(), static_cast<std::size_t>(c.calls - 1));
  }
}

}  // namespace
}  // namespace velkor::testing::bus
