// The LTTB reduction on the GPU, and the same arithmetic on the CPU as a reference for tests
// and benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/point.h"

namespace pimra {

class PlotRenderer;

inline constexpr std::uint32_t kLttbWorkgroupSize = 64;

//! Number of workgroups one reduction to `output_count` points dispatches.
[[nodiscard]] constexpr std::uint32_t lttb_workgroups(std::uint32_t output_count) {
  return (output_count + kLttbWorkgroupSize - 1) / kLttbWorkgroupSize;
}

//! Reduces `points` (at least one; at most the device's storage limit) to exactly
//! `output_count` (at least 3) points, in output order. Aborts the run (status 101) when the
//! result cannot be read back.
std::vector<Point> downsample_lttb(PlotRenderer& renderer, std::span<const Point> points,
                                   std::uint32_t output_count);

//! The shader's bucket arithmetic, run sequentially on the CPU.
std::vector<Point> downsample_lttb_cpu(std::span<const Point> points, std::uint32_t output_count);

}  // namespace pimra
