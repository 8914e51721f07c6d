#include "support/fd_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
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

std::vector<OpenDescriptor> open_descriptors() {
  std::vector<OpenDescriptor> open;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return open;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat target {};
    if (fd == dirfd(dir) || ::fstat(fd, &target) != 0) continue;
    open.push_back({fd, target.st_dev, target.st_ino});
  }
  closedir(dir);
  return open;
}

std::vector<int> descriptors_opened_since(const std::vector<OpenDescriptor>& before) {
  std::vector<int> opened;
  for (const OpenDescriptor& now : open_descriptors()) {
    if (std::find(before.begin(), before.end(), now) == before.end()) opened.push_back(now.fd);
  }
  return opened;
}

}  // namespace velkor::testing
