#include "support/fd_count.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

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

std::size_t open_memfd_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/memfd:")) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

}  // namespace velkor::testing
