// One data point as the renderer keeps it and as the GPU reads it: 8 bytes, x then y.
#pragma once

#include <type_traits>

namespace pimra {

struct Point {
  float x;  //!< line number after the header
  float y;  //!< the line's value
};

static_assert(sizeof(Point) == 8 && std::is_trivially_copyable_v<Point>,
              "Point is uploaded to the GPU byte for byte");

}  // namespace pimra
