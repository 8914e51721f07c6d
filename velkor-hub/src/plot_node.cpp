// Stand-in for the plot node until the renderer's node lands: it always fails, so that a plot
// node never succeeds without having drawn anything.
#include "plot_node.h"

#include <fmt/format.h>

namespace velkor::hub {

Result<void> run_plot_node(const ParsedNode& node, const NodeOutputs&, GCancellable*) {
  return fail(ServiceError::systemic_seizure(
      fmt::format("Node {}: PimraPlot is not available in this build", node.node_id)));
}

}  // namespace velkor::hub
