// Drawing the reduced points as a line plot into an offscreen sRGB texture and reading the
// pixels back as tightly packed RGBA rows, top row first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/point.h"

namespace pimra {

class PlotRenderer;

//! Bytes of one staging row: `width` x 4 rounded up to a multiple of 256, the row alignment that
//! GPU copies from a texture into a buffer require.
[[nodiscard]] constexpr std::uint32_t padded_row_size(std::uint32_t width) {
  return (width * 4u + 255u) & ~std::uint32_t{255};
}

//! The plot of `points` as `height` rows of `width` x 4 bytes (RGBA as stored in the sRGB
//! texture), top row first. `width` and `height` must be within 1 and the device's texture
//! limit. Aborts the run (status 101) when the pixels cannot be read back.
std::vector<std::uint8_t> render_plot(PlotRenderer& renderer, std::span<const Point> points,
                                      std::uint32_t width, std::uint32_t height);

}  // namespace pimra
