// The DAG executor: see executor.h. The three refinery node kinds live here; the plot node has
// its own file.
#include "executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "fd/io.h"
#include "fd/os_error.h"
#include "log/log.h"
#include "plot_node.h"
#include "velkor_protocol/distilled_analytics.h"

namespace velkor::hub {
namespace {

constexpr std::string_view kLogTarget = "velkor_hub::executor";

// Resolved once, on the first call, and shared by every node of every later run.
spdlog::logger& logger() {
  static const auto instance = log::get(kLogTarget);
  return *instance;
}

// Every refinery failure becomes a systemic seizure, whatever its kind: only the error's text is
// kept, behind the name of the call, e.g. "Brask Engine is offline during ingest: {text}".
ServiceError call_failed(std::string_view call, const ServiceError& error) {
  return ServiceError::systemic_seizure(
      fmt::format("Brask Engine is offline during {}: {}", call, error.text()));
}

// Reads no input edges. The delimiter "," and encoding "utf-8" are fixed. The returned descriptor
// is stored under this node's id, where any later node whose first input is this id finds it.
Result<void> run_ingest(const ParsedNode& node, const RefineryProxy& proxy, NodeOutputs& outputs,
                        GCancellable* cancel) {
  auto path = require_param(node.params, "dataset_path", node.node_id, "Ingest");
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = proxy.ingest(*path, ",", "utf-8", cancel);
  if (!fd) return std::unexpected(call_failed("ingest", fd.error()));
  outputs.store(node.node_id, std::move(*fd));
  logger().info("Node {}: Ingest completed", node.node_id);
  return {};
}

// The producer's stored descriptor is duplicated rather than taken, so the table still holds it
// for any other consumer of the same producer.
Result<void> run_sql_query(const ParsedNode& node, const RefineryProxy& proxy, NodeOutputs& outputs,
                           GCancellable* cancel) {
  // The input is checked before the parameter.
  auto input = dup_input_handle(node.node_id, "SqlQuery", node.inputs, outputs);
  if (!input) return std::unexpected(std::move(input.error()));
  auto query = require_param(node.params, "query", node.node_id, "SqlQuery");
  if (!query) return std::unexpected(std::move(query.error()));
  auto fd = proxy.sql_query(input->get(), *query, cancel);
  // The duplicate is closed as soon as the call returns, before the reply is checked and before
  // the new output is stored.
  input->reset();
  if (!fd) return std::unexpected(call_failed("sql_query", fd.error()));
  outputs.store(node.node_id, std::move(*fd));
  logger().info("Node {}: SqlQuery completed", node.node_id);
  return {};
}

// The refinery answers with a location in the data plane rather than a descriptor. The result is
// read from the subscriber, then rewritten into a memory file of our own, and that file is what
// later nodes receive.
Result<void> run_tavren_crunch(const ParsedNode& node, RefineryClient& client, NodeOutputs& outputs,
                               GCancellable* cancel) {
  auto input = dup_input_handle(node.node_id, "TavrenCrunch", node.inputs, outputs);
  if (!input) return std::unexpected(std::move(input.error()));
  auto column = require_param(node.params, "column", node.node_id, "TavrenCrunch");
  if (!column) return std::unexpected(std::move(column.error()));
  // Analyze reads and changes nothing: when later results have pushed ours out of the data
  // plane before we could read it, the call is simply made again, a few times.
  constexpr int kLostResultRetries = 3;
  std::optional<std::string> text;
  // `retry` counts calls already made, so there are at most four calls. A result lost three times
  // logs "1 of 3", "2 of 3" and "3 of 3", and a fourth loss returns that read error. Any read
  // error that is not a loss returns at once, on any call.
  for (int retry = 0; !text; ++retry) {
    auto reply = client.proxy.analyze(input->get(), *column, cancel);
    if (!reply) return std::unexpected(call_failed("analyze", reply.error()));
    // The refinery tags its record with our call, so another client's result is never taken.
    auto read = ArenaSubscriber::read_call_result(client.subscriber, reply->text,
                                                  arena::CallTag::of(reply->caller, reply->serial));
    if (read) {
      text = std::move(*read);
    } else if (!read.error().lost || retry == kLostResultRetries) {
      return std::unexpected(std::move(read.error().error));
    } else {
      logger().info("Node {}: the Analyze result was lost ({}); asking again ({} of {})",
                    node.node_id, log::escaped(read.error().error.text()), retry + 1,
                    kLostResultRetries);
    }
  }
  input->reset();
  // The stored output is this new file, not anything the refinery handed back.
  auto file = write_analytics_file(node.node_id, *text);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  // The size is only for the log line: a failed fstat logs 0 bytes and does not fail the node.
  const auto bytes = ::fstat(file->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  outputs.store(node.node_id, std::move(*file));
  logger().info("Node {}: TavrenCrunch completed ({} bytes)", node.node_id, bytes);
  return {};
}

//! Descriptors that must be free before a node starts: its reply brings one, a plot node opens
//! a few, and the bus connection's own threads need some. A process that runs out of them can
//! lose the descriptors of a message it receives, and with them its bus connection.
constexpr std::size_t kDescriptorHeadroom = 32;

// Opens 32 cheap O_PATH descriptors on "/" and holds them all at once. They are closed when
// `probes` goes out of scope, on success or on the first failed open, so a node either starts with
// that many free or fails before doing anything.
Result<void> require_descriptor_headroom(std::uint32_t node_id) {
  std::array<UniqueFd, kDescriptorHeadroom> probes;
  for (UniqueFd& probe : probes) {
    probe = UniqueFd(::open("/", O_PATH | O_CLOEXEC));
    if (!probe) {
      return fail(ServiceError::systemic_seizure(
          fmt::format("Node {}: {}: fewer than {} descriptors are free to run it", node_id,
                      last_os_error_text(), kDescriptorHeadroom)));
    }
  }
  return {};
}

// The headroom check runs before every node, whatever its kind.
Result<void> run_node(const ParsedNode& node, RefineryClient& client, NodeOutputs& outputs,
                      GCancellable* cancel) {
  if (auto free = require_descriptor_headroom(node.node_id); !free) return free;
  switch (node.node_type) {
    case NodeType::Ingest:
      return run_ingest(node, client.proxy, outputs, cancel);
    case NodeType::SqlQuery:
      return run_sql_query(node, client.proxy, outputs, cancel);
    case NodeType::TavrenCrunch:
      return run_tavren_crunch(node, client, outputs, cancel);
    case NodeType::PimraPlot:
      return run_plot_node(node, outputs, cancel);
  }
  // Reached only when `node_type` holds a value outside the four enumerators.
  return fail(
      ServiceError::systemic_seizure(fmt::format("Node {}: unknown node type", node.node_id)));
}

}  // namespace

// A client failure is passed on unchanged; no executor exists without a client.
Result<DagExecutor> DagExecutor::create(const arena::ArenaNames& arena_names) {
  auto client = RefineryClient::create(arena_names);
  if (!client) return std::unexpected(std::move(client.error()));
  return DagExecutor(std::move(*client));
}

// A parse failure becomes a Codec error quoting DagError::display(). Cancellation is checked only
// between nodes; the first node failure ends the run, and later nodes never start.
Result<std::string> execute_dag(DagExecutor& executor, std::span<const std::uint8_t> dag_bytes,
                                GCancellable* cancel) {
  auto nodes = parse_dag(dag_bytes);
  if (!nodes) return fail(ServiceError::codec("Failed to parse DAG: " + nodes.error().display()));
  // Dropped on every way out of the run, closing every descriptor it still holds.
  NodeOutputs outputs;
  for (const ParsedNode& node : *nodes) {
    if (g_cancellable_is_cancelled(cancel)) {
      return fail(ServiceError::systemic_seizure("The run was cancelled"));
    }
    if (auto ran = run_node(node, executor.client(), outputs, cancel); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  // A copy of the constant, so the caller owns the reply text.
  return std::string(kExecutionSucceeded);
}

// The view points into `params` and is valid only while that JSON lives. A non-object, a missing
// key, a non-string and an empty string all give the same error, e.g. {"query": 5} for node 3
// yields "Node 3: SqlQuery requires a non-empty 'query' parameter".
Result<std::string_view> require_param(const nlohmann::json& params, std::string_view key,
                                       std::uint32_t node_id, std::string_view type_name) {
  if (params.is_object()) {
    const auto found = params.find(key);
    if (found != params.end() && found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      if (!text.empty()) {
        if (auto whole = refuse_nul(text, key, node_id, type_name); !whole) {
          return std::unexpected(std::move(whole.error()));
        }
        return std::string_view(text);
      }
    }
  }
  return fail(ServiceError::codec(
      fmt::format("Node {}: {} requires a non-empty '{}' parameter", node_id, type_name, key)));
}

Result<void> refuse_nul(std::string_view text, std::string_view key, std::uint32_t node_id,
                        std::string_view type_name) {
  // The byte offset of the first NUL is reported: for the text "ab\0c", `at` is 2 and the message
  // says byte 2.
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return {};
  return fail(ServiceError::codec(fmt::format(
      "Node {}: {} parameter '{}' holds a NUL character (\\u0000) at byte {}, which cannot be "
      "passed on",
      node_id, type_name, key, at)));
}

// Only the first input edge is used; any further producers are ignored. The empty check comes
// first, so a node with no edges never touches the table.
Result<UniqueFd> dup_input_handle(std::uint32_t node_id, std::string_view type_name,
                                  const std::vector<std::uint32_t>& inputs,
                                  const NodeOutputs& outputs) {
  if (inputs.empty()) {
    return fail(ServiceError::systemic_seizure(
        fmt::format("Node {}: {} requires input", node_id, type_name)));
  }
  const int stored = outputs.find(inputs.front());
  // A negative value from find means the producer stored nothing, for instance when it appears
  // later in array order.
  if (stored < 0) {
    return fail(ServiceError::systemic_seizure(
        fmt::format("Node {}: Missing input handle from node {}", node_id, inputs.front())));
  }
  // Close-on-exec, so that no descriptor of a run reaches a program a plot node starts.
  UniqueFd copy(::fcntl(stored, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(ServiceError::systemic_seizure("dup() failed: " + last_os_error_text()));
  return copy;
}

// Steps run in order: strict parse, then memfd creation, then `handle` is set, then serialization,
// then the write. Any failure returns early, and `file` closes the memfd if it was created.
Result<UniqueFd> write_analytics_file(std::uint32_t node_id, std::string_view analytics_text) {
  auto record = distilled_analytics_from_json(analytics_text);
  if (!record) {
    return fail(ServiceError::codec("Failed to deserialize DistilledAnalytics: " + record.error()));
  }
  // The node id keeps the memfd names of different nodes apart.
  const std::string name = fmt::format("velkor-tavren-{}", node_id);
  UniqueFd file(::memfd_create(name.c_str(), MFD_CLOEXEC));
  if (!file) {
    return fail(ServiceError::systemic_seizure("memfd_create failed: " + last_os_error_text()));
  }
  // The refinery's number names nothing in this process; the record names the file holding it.
  record->handle = file.get();
  std::string json;
  json.reserve(128);
  if (auto written = distilled_analytics_to_json(*record, json); !written) {
    return fail(ServiceError::codec("Failed to serialize DistilledAnalytics: " + written.error()));
  }
  // The write leaves the file offset at the end of the JSON, hence the rewind that follows, so a
  // reader of the stored descriptor starts at its first byte.
  if (auto written = write_all(file.get(), json); !written) {
    return fail(
        ServiceError::systemic_seizure("Failed to write analytics to memfd: " + written.error()));
  }
  ::lseek(file.get(), 0, SEEK_SET);
  return file;
}

}  // namespace velkor::hub
