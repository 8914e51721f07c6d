// The renderer's GPU library in one header: the headless device, the renderer object, the LTTB
// reduction and the plot drawing.
#pragma once

#include "device/headless_device.h"  // IWYU pragma: export
#include "lib/point.h"               // IWYU pragma: export
#include "pipeline/lttb.h"           // IWYU pragma: export
#include "pipeline/plot_renderer.h"  // IWYU pragma: export
#include "pipeline/render_plot.h"    // IWYU pragma: export
