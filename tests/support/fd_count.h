// Test helpers for checking that code under test leaves no descriptor open.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace velkor::testing {

//! Number of entries in /proc/<pid>/fd (the calling process when pid is 0).
std::size_t open_fd_count(pid_t pid = 0);

}  // namespace velkor::testing
