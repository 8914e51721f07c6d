// One run of the renderer: command line, input, points, GPU reduction, drawing, encoding and
// output, in that order.
#pragma once

#include <cstdint>
#include <expected>

#include "main/run_error.h"

namespace pimra {

inline constexpr std::uint32_t kReducedPoints = 2000;
inline constexpr std::uint32_t kMaxImageSide = 8192;

//! The run. A value is the exit status of a run that ended by itself (0 success, 1 a failure
//! already reported, 0 or 2 from the command line); an error is returned for the caller to print.
[[nodiscard]] std::expected<int, RunError> run_render(int argc, const char* const* argv);

//! The process entry: runs, prints "Error: " and the debug form of a returned error, and gives
//! the exit status (1 for a returned error).
int renderer_main(int argc, const char* const* argv);

}  // namespace pimra
