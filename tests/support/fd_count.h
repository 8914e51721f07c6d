// Test helpers for checking that code under test leaves no descriptor open.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <vector>

namespace velkor::testing {

//! Number of entries in /proc/<pid>/fd (the calling process when pid is 0).
std::size_t open_fd_count(pid_t pid = 0);

//! Number of descriptors of the calling process that refer to memory files (memfd_create). These
//! are what the operations under test open, hand on and must close: unlike the pipes and files
//! that other threads hold for a moment of their own (the sanitizer runtime, for one, opens a pipe
//! as a thread starts), they change only when the test or the code under test acts.
std::size_t open_memfd_count();

//! A descriptor of the calling process and the file it refers to.
struct OpenDescriptor {
  int fd;
  dev_t device;
  ino_t inode;
  bool operator==(const OpenDescriptor&) const = default;
};

//! Every descriptor of the calling process.
std::vector<OpenDescriptor> open_descriptors();

//! The descriptors open now that were not open on the same file in `before`: those opened
//! meanwhile, whatever other threads closed (a descriptor number that came back for another file
//! counts as opened).
std::vector<int> descriptors_opened_since(const std::vector<OpenDescriptor>& before);

}  // namespace velkor::testing
