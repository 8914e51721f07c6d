// Helpers for the hub's bus tests: the real hub program on the private bus (beside the real
// refinery), DAGs built the way a client builds them, and ExecuteDag calls.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_monitor.h"
#include "support/bus_support.h"

namespace velkor::testing::bus {

inline constexpr const char* kHubName = "org.velkor.VelkorHub1";
inline constexpr const char* kHubPath = "/org/velkor/VelkorHub1";
inline constexpr const char* kHubInterface = "org.velkor.VelkorHub1";
inline constexpr const char* kSucceeded = "Execution completed successfully";

//! One node of a DAG: its id and its JSON parameter text.
struct DagNode {
  std::uint32_t id;
  std::string json;
};
struct DagEdge {
  std::uint32_t from;
  std::uint32_t to;
};

//! The GVariant `(a(us)a(uu))` bytes of a DAG, little-endian.
inline std::vector<std::uint8_t> encode_dag(const std::vector<DagNode>& nodes,
                                            const std::vector<DagEdge>& edges = {}) {
  GVariantBuilder node_list;
  g_variant_builder_init(&node_list, G_VARIANT_TYPE("a(us)"));
  for (const auto& n : nodes) g_variant_builder_add(&node_list, "(us)", n.id, n.json.c_str());
  GVariantBuilder edge_list;
  g_variant_builder_init(&edge_list, G_VARIANT_TYPE("a(uu)"));
  for (const auto& e : edges) g_variant_builder_add(&edge_list, "(uu)", e.from, e.to);
  dbus::Variant dag = dbus::Variant::take(g_variant_new("(a(us)a(uu))", &node_list, &edge_list));
  if (G_BYTE_ORDER == G_BIG_ENDIAN) dag = dbus::Variant::take(g_variant_byteswap(dag.get()));
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(dag.get()));
  return {data, data + g_variant_get_size(dag.get())};
}

inline std::string ingest_node(const std::string& path) {
  return nlohmann::json{{"type", "Ingest"}, {"dataset_path", path}}.dump();
}
inline std::string sql_node(const std::string& query) {
  return nlohmann::json{{"type", "SqlQuery"}, {"query", query}}.dump();
}
inline std::string crunch_node(const std::string& column) {
  return nlohmann::json{{"type", "TavrenCrunch"}, {"column", column}}.dump();
}

//! Ingest (1) -> SqlQuery (2) -> TavrenCrunch (3) of `column`, with ids offset by `base`.
inline std::vector<std::uint8_t> pipeline_dag(const std::string& csv, const std::string& column,
                                              std::uint32_t base = 0) {
  return encode_dag({{base + 1, ingest_node(csv)},
                     {base + 2, sql_node("SELECT " + column + " FROM dataset")},
                     {base + 3, crunch_node(column)}},
                    {{base + 1, base + 2}, {base + 2, base + 3}});
}

//! Calls ExecuteDag with `dag` on a connection of the caller's.
inline Client::Result execute_dag(const Client& client, const std::vector<std::uint8_t>& dag) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, dag.data(), dag.size(), 1);
  return client.call_to(kHubName, kHubPath, kHubInterface, "ExecuteDag",
                        g_variant_new_tuple(&bytes, 1));
}
inline Client::Result execute_dag(const std::vector<std::uint8_t>& dag) {
  Client client;
  return execute_dag(client, dag);
}

//! The message of an "Execution failed" reply, or what came instead.
inline std::string failure_of(const Client::Result& reply) {
  constexpr std::string_view kPrefix = "org.freedesktop.DBus.Error.Failed: Execution failed: ";
  if (reply.ok()) return "<succeeded: " + reply.text() + ">";
  if (!reply.error.starts_with(kPrefix)) return "<other error: " + reply.error + ">";
  return reply.error.substr(kPrefix.size());
}

//! The ids of the hub's "Node {id}: ..." lines of its executor, in log order.
inline std::vector<std::uint32_t> node_ids_logged(const std::string& log) {
  constexpr std::string_view kMarker = " velkor_hub::executor: Node ";
  std::vector<std::uint32_t> ids;
  for (const auto& line : lines_with(log, kMarker)) {
    const char* first = line.data() + line.find(kMarker) + kMarker.size();
    std::uint32_t id = 0;
    if (std::from_chars(first, line.data() + line.size(), id).ec == std::errc()) ids.push_back(id);
  }
  return ids;
}

//! The real hub program on the private bus, reading the data plane `arena`.
class Hub : public ServiceProcess {
 public:
  //! Starts the program; unless `expect_live` is false, waits until it owns its name.
  explicit Hub(const arena::ArenaNames& arena, EnvOverrides overrides = {}, bool expect_live = true)
      : ServiceProcess(build_program("velkor-hub", "velkor-hub"), "velkor-hub-bus",
                       with_arena_env(arena, std::move(overrides))) {
    if (expect_live) {
      EXPECT_TRUE(wait_name_owned(kHubName)) << "hub did not start:\n" << out() << err();
    }
  }
};

//! Stops a service program (SIGSTOP) for the value's life, so that whatever reaches it waits
//! until the test lets it go on. The constructor returns once the program has stopped.
class Paused {
 public:
  explicit Paused(const ServiceProcess& service) : service_(service) {
    service_.signal(SIGSTOP);
    siginfo_t info{};
    int waited = 0;
    do {
      waited = ::waitid(P_PID, service_.pid(), &info, WSTOPPED | WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    EXPECT_TRUE(waited == 0 && info.si_code == CLD_STOPPED) << "the program did not stop";
  }
  //! Lets the program go on (nothing for a program that has been killed since).
  ~Paused() { service_.signal(SIGCONT); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  const ServiceProcess& service_;
};

//! A monitor of the private bus, for calls that reach the refinery and the refinery's replies.
class RefineryTraffic {
 public:
  RefineryTraffic() : monitor_(PrivateBus::address()) {
    EXPECT_TRUE(monitor_.ready()) << "no monitor on the bus";
  }

  //! The next call of `member` to the refinery after position `from` (and its position):
  //! routed by the bus, so queued for the refinery. Nothing if none came within kHangGuard.
  std::optional<std::pair<RoutedMessage, std::size_t>> call(const char* member,
                                                            std::size_t from = 0) {
    const auto at = monitor_.wait_for(
        [member](const RoutedMessage& m) { return m.is_call_to(kName, member); }, from);
    if (!at) return std::nullopt;
    return std::pair(monitor_.at(*at), *at);
  }
  //! Whether the answer to `call` has been routed, waiting up to kHangGuard for it.
  bool answered(const RoutedMessage& call) {
    return monitor_
        .wait_for([&call](const RoutedMessage& m) { return m.answers(call); })
        .has_value();
  }
  //! The calls to the refinery and their answers that the bus routed before now, in the order
  //! it routed them: a member name for a call, "reply" or the error's name for an answer.
  std::vector<std::string> calls_and_answers() {
    EXPECT_TRUE(monitor_.catch_up(client_.get())) << "the monitor fell behind";
    std::vector<RoutedMessage> calls;
    std::vector<std::string> out;
    for (const RoutedMessage& m : monitor_.messages()) {
      if (m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && m.destination == kName) {
        calls.push_back(m);
        out.push_back(m.member);
        continue;
      }
      for (const RoutedMessage& call : calls) {
        if (m.answers(call)) out.push_back(m.error_name.empty() ? "reply" : m.error_name);
      }
    }
    return out;
  }

 private:
  BusMonitor monitor_;
  Client client_;
};

//! An ExecuteDag call sent without waiting for its reply, on a connection of its own. When the
//! constructor returns, the hub has queued the call: the hub takes its method calls one at a
//! time in arrival order, and the Introspect call sent after it on the same connection has
//! been answered.
class PendingRun {
 public:
  explicit PendingRun(const std::vector<std::uint8_t>& dag) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, dag.data(), dag.size(), 1);
    const dbus::Message message = dbus::Message::adopt(
        g_dbus_message_new_method_call(kHubName, kHubPath, kHubInterface, "ExecuteDag"));
    g_dbus_message_set_body(message.get(), g_variant_new_tuple(&bytes, 1));
    // The reply is handed to `context_`, which only this value iterates.
    g_main_context_push_thread_default(context_.get());
    g_dbus_connection_send_message_with_reply(client_.get(), message.get(),
                                              G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, nullptr,
                                              cancel_.get(), &PendingRun::on_reply, this);
    g_main_context_pop_thread_default(context_.get());
    const auto introspected = client_.call_to(kHubName, kHubPath,
                                              "org.freedesktop.DBus.Introspectable",
                                              "Introspect", nullptr);
    EXPECT_TRUE(introspected.ok()) << introspected.error;
  }
  ~PendingRun() {
    g_cancellable_cancel(cancel_.get());
    while (!done_) g_main_context_iteration(context_.get(), TRUE);
  }
  PendingRun(const PendingRun&) = delete;
  PendingRun& operator=(const PendingRun&) = delete;

  //! Whether the reply has come.
  bool done() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    return done_;
  }
  //! The reply, once it has come.
  const Client::Result& reply() {
    while (!done_) g_main_context_iteration(context_.get(), TRUE);
    return reply_;
  }

 private:
  static void on_reply(GObject* source, GAsyncResult* result, gpointer self) {
    auto* run = static_cast<PendingRun*>(self);
    GError* error = nullptr;
    const dbus::Message reply = dbus::Message::adopt(g_dbus_connection_send_message_with_reply_finish(
        G_DBUS_CONNECTION(source), result, &error));
    run->reply_ = Client::Result{reply_of(reply, error)};
    run->done_ = true;
  }

  Client client_;
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context_{g_main_context_new(),
                                                                           &g_main_context_unref};
  dbus::ObjectRef<GCancellable> cancel_ = dbus::ObjectRef<GCancellable>::adopt(g_cancellable_new());
  bool done_ = false;
  Client::Result reply_;
};

//! A run whose one call to the refinery fails and carries no descriptor either way. Each side's
//! bus library thread handles its messages in order and lets go of one before it takes up the
//! next, so once this run has been answered, neither service still holds the descriptors of
//! an earlier run's messages.
inline void pass_a_call_through_both_services() {
  execute_dag(encode_dag({{1, ingest_node("/nonexistent/velkor-flush.csv")}}));
}

}  // namespace velkor::testing::bus
