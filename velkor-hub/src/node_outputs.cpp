// NodeOutputs: see node_outputs.h.
#include "node_outputs.h"

#include <utility>

namespace velkor::hub {

void NodeOutputs::store(std::uint32_t node_id, UniqueFd fd) {
  // Assigning closes the replaced descriptor now, not at the end of the run.
  outputs_[node_id] = std::move(fd);
}

int NodeOutputs::find(std::uint32_t node_id) const noexcept {
  const auto entry = outputs_.find(node_id);
  return entry == outputs_.end() ? -1 : entry->second.get();
}

}  // namespace velkor::hub
