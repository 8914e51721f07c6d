// NodeOutputs: the descriptors that a DAG run's finished nodes produced, keyed by node id. The
// table owns them: storing under a taken id closes the older descriptor at once, and whatever is
// left is closed when the table goes (the end of the run, however it ends).
#pragma once

#include <cstdint>
#include <map>

#include "fd/unique_fd.h"

namespace velkor::hub {

class NodeOutputs {
 public:
  NodeOutputs() = default;
  NodeOutputs(NodeOutputs&&) noexcept = default;
  NodeOutputs& operator=(NodeOutputs&&) noexcept = default;
  NodeOutputs(const NodeOutputs&) = delete;
  NodeOutputs& operator=(const NodeOutputs&) = delete;

  //! Stores `fd` under `node_id`, closing a descriptor stored there before.
  void store(std::uint32_t node_id, UniqueFd fd);
  //! The descriptor stored under `node_id` (still owned by the table), or -1.
  [[nodiscard]] int find(std::uint32_t node_id) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return outputs_.size(); }

 private:
  std::map<std::uint32_t, UniqueFd> outputs_;
};

}  // namespace velkor::hub
