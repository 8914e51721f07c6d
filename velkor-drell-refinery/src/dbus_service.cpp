// The refinery's D-Bus side: the interface table (served introspection text and dispatch
// description), the method frame with the eight handlers, and the one-worker serving queue.
#include "dbus_service.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "analyze/entry_points.h"
#include "analyze/records.h"
#include "dbus/introspection.h"
#include "frame/frame.h"
#include "sql/query.h"
#include "log/log.h"
#include "text/utf8_cut.h"
#include "velkor_protocol/distilled_analytics.h"

namespace velkor::refinery {
namespace {

constexpr std::string_view kTarget = "velkor_drell_refinery::dbus_service";
constexpr std::string_view kArenaTag = "[ARENA]";
// Error texts quote caller text (column names, values, paths) that may be megabytes long; the
// reply and the log line carry at most this much of a text, cut at a character boundary.
constexpr std::size_t kMaxErrorText = 4096;

spdlog::logger& logger() {
  static const auto instance = log::get(kTarget);
  return *instance;
}

// ---------------------------------------------------------------------------------------------
// The interface as data: one table gives both the introspection text (with comments, InspectSchema
// announced as one structure) and the dispatch description (InspectSchema with five out args,
// because the library checks reply bodies against it).

struct Arg {
  const char* name;  // null for out arguments
  const char* type;
};

struct MethodSpec {
  const char* name;
  std::vector<const char*> comment;  // lines as served, each beginning with one blank
  std::vector<Arg> in;
  std::vector<Arg> out_announced;
  std::vector<Arg> out_dispatched;
};

const std::vector<MethodSpec>& methods() {
  static const std::vector<MethodSpec> table = {
      {"Ingest",
       {" Ingest a file into a memfd buffer.",
        " Ingestion always returns an FD \u2014 the data plane optimization",
        " applies to analytical results, not raw file handles."},
       {{"file_path", "s"}, {"delimiter", "s"}, {"encoding", "s"}},
       {{nullptr, "h"}},
       {{nullptr, "h"}}},
      {"Analyze",
       {" Analyze a memfd buffer with the frame columnar data-frame engine."},
       {{"handle", "h"}, {"query", "s"}},
       {{nullptr, "s"}},
       {{nullptr, "s"}}},
      {"InspectSchema",
       {" Inspect the schema of a memfd buffer."},
       {{"handle", "h"}},
       {{nullptr, "(asasatsh)"}},
       {{nullptr, "as"}, {nullptr, "as"}, {nullptr, "at"}, {nullptr, "s"}, {nullptr, "h"}}},
      {"CleanData",
       {" Clean the data in a memfd buffer and return a new memfd buffer."},
       {{"handle", "h"}, {"strategies", "a(sss)"}},
       {{nullptr, "h"}},
       {{nullptr, "h"}}},
      {"SqlQuery",
       {" Execute a SQL query on a memfd buffer and return result via arena or D-Bus."},
       {{"handle", "h"}, {"query", "s"}},
       {{nullptr, "h"}},
       {{nullptr, "h"}}},
      {"Correlation",
       {" Calculate correlation between two columns and return the results."},
       {{"handle", "h"}, {"query", "s"}},
       {{nullptr, "s"}},
       {{nullptr, "s"}}},
      {"CrunchAndCorrelate",
       {" Fused crunch + correlate in a single D-Bus call.",
        " Parses CSV once, computes both analytics and correlation."},
       {{"handle", "h"}, {"column", "s"}, {"corr_columns", "s"}},
       {{nullptr, "s"}},
       {{nullptr, "s"}}},
      {"IngestCrunchCorrelate",
       {" Full pipeline in a single D-Bus call: ingest \u2192 crunch \u2192 correlate.",
        " Eliminates all intermediate D-Bus round trips."},
       {{"file_path", "s"}, {"delimiter", "s"}, {"encoding", "s"}, {"column", "s"},
        {"corr_columns", "s"}},
       {{nullptr, "s"}},
       {{nullptr, "s"}}},
  };
  return table;
}

std::string interface_xml(bool announced) {
  std::string xml = std::string("  <interface name=\"") + kInterfaceName + "\">\n";
  for (const auto& m : methods()) {
    if (announced) {
      xml += "    <!--\n";
      for (const char* line : m.comment) xml += std::string("    ") + line + "\n";
      xml += "    -->\n";
    }
    xml += std::string("    <method name=\"") + m.name + "\">\n";
    for (const auto& a : m.in) {
      xml += std::string("      <arg name=\"") + a.name + "\" type=\"" + a.type +
             "\" direction=\"in\"/>\n";
    }
    for (const auto& a : announced ? m.out_announced : m.out_dispatched) {
      xml += std::string("      <arg type=\"") + a.type + "\" direction=\"out\"/>\n";
    }
    xml += "    </method>\n";
  }
  xml += "  </interface>\n";
  return xml;
}

// ---------------------------------------------------------------------------------------------
// Replies.

struct Reply {
  dbus::Variant body;
  //! The handler's own descriptors; attached as duplicates and closed once the reply is out.
  std::vector<UniqueFd> fds;
};
//! A reply, or the message of an "org.freedesktop.DBus.Error.Failed" reply.
using Outcome = std::expected<Reply, std::string>;

Reply string_reply(std::string_view text) {
  const std::string owned(text);
  return Reply{dbus::Variant::take(g_variant_new("(s)", owned.c_str())), {}};
}

Reply fd_reply(UniqueFd fd) {
  Reply reply{dbus::Variant::take(g_variant_new("(h)", 0)), {}};
  reply.fds.push_back(std::move(fd));
  return reply;
}

//! Logs "[DBUS] <name> failed: <display>" and turns the error into the reply message.
std::unexpected<std::string> failed(std::string_view log_name, const ServiceError& error) {
  std::string text = text::shortened(error.display(), kMaxErrorText);
  logger().error("[DBUS] {} failed: {}", log_name, log::escaped(text));
  return std::unexpected(std::move(text));
}

std::string arg_string(GVariant* params, gsize index) {
  dbus::Variant child = dbus::Variant::take(g_variant_get_child_value(params, index));
  return g_variant_get_string(child.get(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Handlers. Each gets the decoded arguments; `handle` is the handler's own duplicate.

Outcome handle_ingest(RefineryService& service, GVariant* params, UniqueFd) {
  const std::string path = arg_string(params, 0);
  const std::string delimiter = arg_string(params, 1);
  const std::string encoding = arg_string(params, 2);
  logger().info("[DBUS] Ingest requested for: {} (delimiter: {}, encoding: {})", log::escaped(path),
                log::escaped(delimiter), log::escaped(encoding));
  auto fd = ingest_file(service.engine, path, delimiter, encoding);
  if (!fd) return failed("Ingest", fd.error());
  return fd_reply(std::move(*fd));
}

//! Publishes the JSON or keeps it for the reply. `published_line` is the text after the arena
//! tag, with {} for the JSON length.
Reply text_result(RefineryService& service, std::string json, std::string_view published_line) {
  if (service.publish_or_fallback(json, arena::PayloadType::JsonResult)) {
    logger().info("{} {}", kArenaTag, fmt::format(fmt::runtime(published_line), json.size()));
    return string_reply("SHM_READY");
  }
  return string_reply(json);
}

std::unexpected<std::string> json_failed(const std::string& why) {
  return std::unexpected("JSON serialization failed: " + why);
}

Outcome handle_analyze(RefineryService& service, GVariant* params, UniqueFd handle) {
  const std::string query = arg_string(params, 1);
  logger().info("[DBUS] Analyze requested for query: {}", log::escaped(query));
  auto record = analyze_column(service.pool, std::move(handle), query);
  if (!record) return failed("Analyze", record.error());
  std::string json;
  json.reserve(128);
  auto written = distilled_analytics_to_json(*record, json);
  // The record (and with it the analysed file's descriptor) is released before the reply.
  *record = DistilledAnalytics{};
  if (!written) return json_failed(written.error());
  return text_result(service, std::move(json),
                     "Analyze result published to arena. {} bytes. Zero kernel copies.");
}

Outcome handle_correlation(RefineryService& service, GVariant* params, UniqueFd handle) {
  const std::string query = arg_string(params, 1);
  logger().info("[DBUS] Correlation requested: {}", log::escaped(query));
  auto record = correlate_columns(service.pool, std::move(handle), query);
  if (!record) return failed("Correlation", record.error());
  std::string json;
  json.reserve(128);
  if (auto written = correlation_to_json(*record, json); !written) {
    return json_failed(written.error());
  }
  return text_result(service, std::move(json), "Correlation result published to arena. {} bytes.");
}

Outcome handle_crunch_and_correlate(RefineryService& service, GVariant* params, UniqueFd handle) {
  const std::string column = arg_string(params, 1);
  const std::string corr_columns = arg_string(params, 2);
  logger().info("[DBUS] Fused CrunchAndCorrelate: column={}, corr={}", log::escaped(column),
                log::escaped(corr_columns));
  auto record = crunch_and_correlate(service.pool, std::move(handle), column, corr_columns);
  if (!record) return failed("CrunchAndCorrelate", record.error());
  auto json = to_json_bytes(*record);
  if (!json) return json_failed(json.error());
  return text_result(service, std::move(*json),
                     "CrunchAndCorrelate result published to arena. {} bytes. Zero kernel copies.");
}

Outcome handle_ingest_crunch_correlate(RefineryService& service, GVariant* params, UniqueFd) {
  const std::string path = arg_string(params, 0);
  const std::string delimiter = arg_string(params, 1);
  const std::string encoding = arg_string(params, 2);
  const std::string column = arg_string(params, 3);
  const std::string corr_columns = arg_string(params, 4);
  logger().info(
      "[DBUS] Fused IngestCrunchCorrelate: file={} (delimiter: {}, encoding: {}), column={}, "
      "corr={}",
      log::escaped(path), log::escaped(delimiter), log::escaped(encoding), log::escaped(column),
      log::escaped(corr_columns));
  auto fd = ingest_file(service.engine, path, delimiter, encoding);
  if (!fd) return failed("IngestCrunchCorrelate ingest", fd.error());
  auto record = crunch_and_correlate(service.pool, std::move(*fd), column, corr_columns);
  if (!record) return failed("IngestCrunchCorrelate analysis", record.error());
  auto json = to_json_bytes(*record);
  if (!json) return json_failed(json.error());
  return text_result(
      service, std::move(*json),
      "IngestCrunchCorrelate result published to arena. {} bytes. Zero kernel copies.");
}

Outcome handle_inspect_schema(RefineryService& service, GVariant*, UniqueFd handle) {
  logger().info("[DBUS] Inspect Schema requested");
  auto record = inspect_schema(service.pool, std::move(handle));
  if (!record) return failed("Inspect Schema", record.error());

  GVariantBuilder columns;
  g_variant_builder_init(&columns, G_VARIANT_TYPE("as"));
  for (const auto& c : record->columns) g_variant_builder_add(&columns, "s", c.c_str());
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  for (const auto& t : record->data_types) g_variant_builder_add(&types, "s", t.c_str());
  GVariant* nulls = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, record->null_counts.data(),
                                              record->null_counts.size(), sizeof(std::uint64_t));
  // The five fields as five values; the record's descriptor is attached as index 0 and closed
  // (with the record) once the reply has gone out.
  Reply reply{dbus::Variant::take(g_variant_new("(asas@atsh)", &columns, &types, nulls,
                                                record->sample_json.c_str(), 0)),
              {}};
  reply.fds.push_back(std::move(record->handle));
  return reply;
}

Outcome handle_clean_data(RefineryService& service, GVariant* params, UniqueFd handle) {
  dbus::Variant list = dbus::Variant::take(g_variant_get_child_value(params, 1));
  std::vector<CleanDataStrategy> strategies;
  strategies.reserve(g_variant_n_children(list.get()));
  GVariantIter iter;
  g_variant_iter_init(&iter, list.get());
  const gchar* column = nullptr;
  const gchar* strategy = nullptr;
  const gchar* fill_value = nullptr;
  while (g_variant_iter_next(&iter, "(&s&s&s)", &column, &strategy, &fill_value)) {
    strategies.push_back(CleanDataStrategy{column, strategy, fill_value});
  }
  logger().info("[DBUS] Clean Data requested with {} strategies", strategies.size());
  auto fd = clean_data(service.pool, std::move(handle), std::move(strategies));
  if (!fd) return failed("Clean Data", fd.error());
  return fd_reply(std::move(*fd));
}

Outcome handle_sql_query(RefineryService& service, GVariant* params, UniqueFd handle) {
  const std::string query = arg_string(params, 1);
  logger().info("[DBUS] SQL Query requested: {}", log::escaped(query));
  auto fd = execute_sql(service.pool, std::move(handle), query,
                        SqlCallOptions{.time_limit = service.sql_time_limit, .before_job = {}});
  if (!fd) return failed("SQL Query", fd.error());
  return fd_reply(std::move(*fd));
}

using Handler = Outcome (*)(RefineryService&, GVariant*, UniqueFd);

struct Dispatch {
  const char* name;
  //! The name in "[DBUS] <log name> failed: ..." lines.
  const char* log_name;
  bool takes_handle;
  Handler handler;
};

const std::vector<Dispatch>& dispatch_table() {
  static const std::vector<Dispatch> table = {
      {"Ingest", "Ingest", false, &handle_ingest},
      {"Analyze", "Analyze", true, &handle_analyze},
      {"InspectSchema", "Inspect Schema", true, &handle_inspect_schema},
      {"CleanData", "Clean Data", true, &handle_clean_data},
      {"SqlQuery", "SQL Query", true, &handle_sql_query},
      {"Correlation", "Correlation", true, &handle_correlation},
      {"CrunchAndCorrelate", "CrunchAndCorrelate", true, &handle_crunch_and_correlate},
      {"IngestCrunchCorrelate", "IngestCrunchCorrelate", false, &handle_ingest_crunch_correlate},
  };
  return table;
}

}  // namespace

std::string_view introspection_xml() {
  static const std::string xml = dbus::introspection_document(interface_xml(true));
  return xml;
}

// ---------------------------------------------------------------------------------------------
// RefineryService.

Result<RefineryService> RefineryService::create(const ServiceSettings& settings) {
  auto engine = IngestEngine::create(settings.buffer_len);
  if (!engine) return fail(std::move(engine.error()));
  auto pool = build_analysis_pool();
  if (!pool) return fail(std::move(pool.error()));
  RefineryService service(std::move(*engine), std::move(*pool));
  service.sql_time_limit = settings.sql_time_limit;
  auto publisher = ArenaPublisher::create(settings.arena_names);
  if (publisher) {
    service.publisher.emplace(std::move(*publisher));
    logger().info("{} Data Plane initialized. D-Bus relegated to Control Plane.", kArenaTag);
  } else {
    logger().warn(
        "[WARNING] Arena initialization failed: {}. Falling back to D-Bus GVariant data plane. "
        "Check /dev/shm permissions and OS shared memory limits.",
        publisher.error());
  }
  return service;
}

bool RefineryService::publish_or_fallback(std::string_view bytes, arena::PayloadType type) {
  if (!publisher) return false;
  auto published = publisher->publish(bytes, type, serving_call);
  if (published) return true;
  logger().error("{} Publish failed: {}. Falling back to D-Bus.", kArenaTag,
                 published.error().display());
  return false;
}

// ---------------------------------------------------------------------------------------------
// The served object and its queue.

//! How long the service keeps the memory of finished jobs for the next one when no call comes.
constexpr auto kKeptMemoryIdle = std::chrono::seconds(10);

struct ServedObject::Impl {
  explicit Impl(RefineryService s) : service(std::move(s)) {}

  RefineryService service;
  dbus::Connection connection;
  std::vector<guint> registrations;
  GDBusNodeInfo* dispatch_info = nullptr;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<GDBusMethodInvocation*> queue;  // each holds the reference the library gave us
  bool stopping = false;
  std::thread worker;

  ~Impl() {
    if (dispatch_info != nullptr) g_dbus_node_info_unref(dispatch_info);
  }

  void enqueue(GDBusMethodInvocation* invocation) {
    {
      const std::lock_guard lock(mutex);
      queue.push_back(invocation);
    }
    ready.notify_one();
  }

  void run() {
    for (;;) {
      GDBusMethodInvocation* invocation = nullptr;
      {
        std::unique_lock lock(mutex);
        const auto called = [&] { return stopping || !queue.empty(); };
        // Memory that jobs keep for the next one goes back once no call came for a while.
        if (!ready.wait_for(lock, kKeptMemoryIdle, called)) {
          lock.unlock();
          frame::release_kept_buffers();
          sql::release_kept_text_buffers();
          lock.lock();
          ready.wait(lock, called);
        }
        if (queue.empty()) return;
        invocation = queue.front();
        queue.pop_front();
      }
      serve_one(invocation);
    }
  }

  void serve_one(GDBusMethodInvocation* invocation);
  void serve_method(GDBusMethodInvocation* invocation, const Dispatch& method);
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  // Only queue: the worker runs calls one at a time in arrival order.
  static_cast<ServedObject::Impl*>(user_data)->enqueue(invocation);
}

const GDBusInterfaceVTable kVTable = {&on_method_call, nullptr, nullptr, {}};

void reply_error(GDBusMethodInvocation* invocation, const char* name, const std::string& text) {
  g_dbus_method_invocation_return_dbus_error(invocation, name, text.c_str());
}

}  // namespace

void ServedObject::Impl::serve_one(GDBusMethodInvocation* invocation) {
  const std::string_view interface = g_dbus_method_invocation_get_interface_name(invocation);
  const std::string_view member = g_dbus_method_invocation_get_method_name(invocation);
  GVariant* params = g_dbus_method_invocation_get_parameters(invocation);

  if (interface == "org.freedesktop.DBus.Introspectable") {
    const std::string xml(introspection_xml());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", xml.c_str()));
    return;
  }
  if (interface == "org.freedesktop.DBus.Properties") {
    // The interface has no properties: reading all gives an empty dictionary, the rest fails.
    if (member == "GetAll") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"),
                                                                    nullptr, 0)));
    } else {
      const std::string property = text::shortened(arg_string(params, 1), 256);
      reply_error(invocation, "org.freedesktop.DBus.Error.UnknownProperty",
                  "No such property \u201c" + property + "\u201d");
    }
    return;
  }
  for (const auto& method : dispatch_table()) {
    if (member == method.name) {
      serve_method(invocation, method);
      return;
    }
  }
  reply_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
              "No such method \u201c" + std::string(member) + "\u201d");
}

void ServedObject::Impl::serve_method(GDBusMethodInvocation* invocation, const Dispatch& method) {
  GVariant* params = g_dbus_method_invocation_get_parameters(invocation);
  UniqueFd handle;
  if (method.takes_handle) {
    // The handler's own duplicate; an index without a descriptor behind it is a body that does
    // not decode, answered like the library's own argument errors.
    dbus::Variant index = dbus::Variant::take(g_variant_get_child_value(params, 0));
    auto fd = dbus::take_fd(g_dbus_method_invocation_get_message(invocation),
                            g_variant_get_handle(index.get()));
    if (!fd) {
      reply_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", fd.error().text());
      return;
    }
    handle = std::move(*fd);
  }

  // Results published on the arena carry the call they answer, so its caller finds its own.
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  service.serving_call = arena::CallTag::of(
      sender != nullptr ? sender : "",
      g_dbus_message_get_serial(g_dbus_method_invocation_get_message(invocation)));
  Outcome outcome = method.handler(service, params, std::move(handle));
  if (outcome) {
    // A message the bus refuses would cost the refinery its bus connection: such a reply
    // becomes an error reply (and releases its descriptors like a sent one).
    if (auto size = dbus::wire_size_if_sendable(outcome->body.get()); !size) {
      outcome = failed(method.log_name, ServiceError::codec(std::move(size.error())));
    }
  }
  if (!outcome) {
    reply_error(invocation, "org.freedesktop.DBus.Error.Failed", outcome.error());
    return;
  }
  Reply& reply = *outcome;
  if (reply.fds.empty()) {
    g_dbus_method_invocation_return_value(invocation, reply.body.release());
    return;
  }
  dbus::FdList list = dbus::FdList::adopt(g_unix_fd_list_new());
  for (const auto& fd : reply.fds) {
    GError* error = nullptr;
    if (g_unix_fd_list_append(list.get(), fd.get(), &error) < 0) {
      // Out of descriptors: the reply cannot be built; the caller learns why.
      g_dbus_method_invocation_take_error(invocation, error);
      return;
    }
  }
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, reply.body.release(),
                                                          list.get());
  // `reply.fds` closes the handler's own descriptors here, after the reply was handed over.
}

ServedObject::ServedObject(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServedObject::~ServedObject() {
  for (guint id : impl_->registrations) {
    g_dbus_connection_unregister_object(impl_->connection.get(), id);
  }
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->ready.notify_one();
  if (impl_->worker.joinable()) impl_->worker.join();
  // Calls still queued are answered by no one; their invocations are released here.
  for (GDBusMethodInvocation* invocation : impl_->queue) g_object_unref(invocation);
}

Result<std::unique_ptr<ServedObject>> ServedObject::serve(GDBusConnection* connection,
                                                          RefineryService service) {
  auto impl = std::make_unique<Impl>(std::move(service));
  impl->connection = dbus::Connection::share(connection);

  const std::string xml = "<node>\n" + std::string(dbus::standard_interfaces_xml()) +
                          interface_xml(false) + "</node>\n";
  GError* error = nullptr;
  impl->dispatch_info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (impl->dispatch_info == nullptr) return fail(ServiceError::dbus(error));

  // Our own interface first, then the two standard ones whose answers we give ourselves.
  for (const char* name : {kInterfaceName, "org.freedesktop.DBus.Introspectable",
                           "org.freedesktop.DBus.Properties"}) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(impl->dispatch_info, name);
    const guint id = g_dbus_connection_register_object(connection, kObjectPath, info, &kVTable,
                                                       impl.get(), nullptr, &error);
    if (id == 0) {
      for (guint done : impl->registrations) g_dbus_connection_unregister_object(connection, done);
      impl->registrations.clear();
      return fail(ServiceError::dbus(error));
    }
    impl->registrations.push_back(id);
  }
  impl->worker = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<ServedObject>(new ServedObject(std::move(impl)));
}

}  // namespace velkor::refinery
