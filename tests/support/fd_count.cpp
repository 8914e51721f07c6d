#include "support/fd_count.h"

#include <dirent.h>
#include <string>

namespace velkor::testing {

std::size_t open_fd_count(pid_t pid) {
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // opendir holds one descriptor of its own while counting our own process.
  return pid == 0 && count > 0 ? count - 1 : count;
}

}  // namespace velkor::testing
