// The DAG executor: runs the nodes of one ExecuteDag call strictly in array order against the
// refinery, handing memory-file descriptors from node to node through the run's NodeOutputs.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "dag.h"
#include "fd/unique_fd.h"
#include "node_outputs.h"
#include "velkor_protocol/arena.h"
#include "velkor_protocol/service_error.h"

namespace velkor::hub {

inline constexpr std::string_view kExecutionSucceeded = "Execution completed successfully";

//! Holds the refinery client; built once at start-up, only read by runs.
class DagExecutor {
 public:
  //! Builds the refinery client and nothing else; its error is returned unchanged.
  static Result<DagExecutor> create(const arena::ArenaNames& arena_names = {});

  [[nodiscard]] RefineryClient& client() noexcept { return client_; }

 private:
  explicit DagExecutor(RefineryClient client) noexcept : client_(std::move(client)) {}
  RefineryClient client_;
};

//! Parses `dag_bytes` and runs its nodes in array order; "Execution completed successfully" or
//! the first failure. Every descriptor of the run is closed when it returns. When `cancel`
//! (may be null) fires, the refinery call in flight returns at once and the run fails.
Result<std::string> execute_dag(DagExecutor& executor, std::span<const std::uint8_t> dag_bytes,
                                GCancellable* cancel = nullptr);

//! The string parameter `key` of a node: a JSON string of at least one character, else the
//! Codec error "Node {id}: {type} requires a non-empty '{key}' parameter". A string holding a
//! NUL character fails as refuse_nul says.
Result<std::string_view> require_param(const nlohmann::json& params, std::string_view key,
                                       std::uint32_t node_id, std::string_view type_name);

//! Fails with a Codec error that names the node and the parameter when `text` holds a NUL
//! character: every interface a parameter goes on to (a D-Bus string, a program argument)
//! would end the text there and so pass on a different one.
Result<void> refuse_nul(std::string_view text, std::string_view key, std::uint32_t node_id,
                        std::string_view type_name);

//! A new duplicate of the output stored for the node's first producer (close-on-exec; the
//! table keeps its own). Fails when the node has no input edge or its producer stored nothing.
Result<UniqueFd> dup_input_handle(std::uint32_t node_id, std::string_view type_name,
                                  const std::vector<std::uint32_t>& inputs,
                                  const NodeOutputs& outputs);

//! The analytics memory file "velkor-tavren-{node_id}" of a TavrenCrunch node: `analytics_text`
//! read strictly as a DistilledAnalytics record and written back as compact JSON, the record's
//! `handle` set to the new file's own descriptor number; file offset 0.
Result<UniqueFd> write_analytics_file(std::uint32_t node_id, std::string_view analytics_text);

}  // namespace velkor::hub
