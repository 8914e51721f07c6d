// Ending a run that cannot go on (no GPU, a failed buffer mapping, an unwritable standard
// output): the line goes to standard error and the process ends with status 101 at once.
#pragma once

#include <string_view>

namespace pimra {

inline constexpr int kAbortStatus = 101;

//! Writes `line` and a line break to standard error, then ends the process with status 101
//! without running destructors (GPU state may be half built).
[[noreturn]] void abort_run(std::string_view line);

}  // namespace pimra
