// The PimraPlot node: copies its producer's data set into a file under /tmp, runs the renderer on
// it, checks the image it wrote, and hands the image to the desktop opener without waiting.
#pragma once

#include <gio/gio.h>

#include "dag.h"
#include "node_outputs.h"
#include "velkor_protocol/service_error.h"

namespace velkor::hub {

//! Runs one PimraPlot node of a DAG run; stores nothing in `outputs`. Every failure is a
//! SystemicSeizure. When `cancel` (may be null) is cancelled while the renderer runs, the
//! renderer is killed and reaped, the node's files are removed and the node fails: the hub is
//! shutting down.
Result<void> run_plot_node(const ParsedNode& node, const NodeOutputs& outputs,
                           GCancellable* cancel);

}  // namespace velkor::hub
