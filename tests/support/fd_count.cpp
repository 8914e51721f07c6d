/*
 * Walks a process's /proc fd directory with one shared lister and hands each descriptor number to
 * a callback. The public helpers count the descriptors, count those whose link target starts with
 * "/memfd:", or record each one's device and inode. A test takes open_descriptors() first and
 * later passes that snapshot to descriptors_opened_since, which lists the directory afresh and
 * keeps what the snapshot lacks. A directory that cannot be opened gives zero or an empty list.
 */
#include "support/fd_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::testing {
namespace {

//! Calls `each` with the number of every descriptor listed in `dir` (a /proc/<pid>/fd), leaving
//! out the one that the listing itself holds when it lists this process.
struct CloseDir {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

template <class Each>
void for_each_descriptor(const std::string& dir, Each each) {
  const std::unique_ptr<DIR, CloseDir> listing(opendir(dir.c_str()));
  if (!listing) return;
  const int own = dirfd(listing.get());
  const bool self = dir == "/proc/self/fd";
  while (const dirent* entry = readdir(listing.get())) {
    // Skips the . and .. entries; every other name is a descriptor number.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (self && fd == own) continue;
    each(fd);
  }
}

}  // namespace

std::size_t open_fd_count(pid_t pid) {
  std::size_t count = 0;
  for_each_descriptor(pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd",
                      [&](int) { ++count; });
  return count;
}

std::size_t open_memfd_count() {
  std::size_t count = 0;
  for_each_descriptor("/proc/self/fd", [&](int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink writes no terminator, so the target is read as its n bytes.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/memfd:")) {
      ++count;
    }
  });
  return count;
}

std::vector<OpenDescriptor> open_descriptors() {
  std::vector<OpenDescriptor> open;
  for_each_descriptor("/proc/self/fd", [&](int fd) {
    struct stat target {};
    // A descriptor closed between the listing and fstat fails here and is left out.
    if (::fstat(fd, &target) == 0) open.push_back({fd, target.st_dev, target.st_ino});
  });
  return open;
}

std::vector<int> descriptors_opened_since(const std::vector<OpenDescriptor>& before) {
  std::vector<int> opened;
  for (const OpenDescriptor& now : open_descriptors()) {
    // Entries match on number, device and inode together, so a number reused for another file is
    // reported as opened.
    if (std::find(before.begin(), before.end(), now) == before.end()) opened.push_back(now.fd);
  }
  return opened;
}

}  // namespace velkor::testing
