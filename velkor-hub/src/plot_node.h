// The PimraPlot node: copies its producer's data set into a file under /tmp, runs the renderer on
// it, checks the image it wrote, and hands the image to the desktop opener without waiting.
#pragma once

#include "dag.h"
#include "node_outputs.h"
#include "velkor_protocol/service_error.h"

namespace velkor::hub {

//! Runs one PimraPlot node of a DAG run; stores nothing in `outputs`. Every failure is a
//! SystemicSeizure.
Result<void> run_plot_node(const ParsedNode& node, const NodeOutputs& outputs);

}  // namespace velkor::hub
