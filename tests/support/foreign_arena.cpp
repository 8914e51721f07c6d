/*
 * Returns the planters as callbacks that create the object only when a test calls them with a
 * path. O_EXCL makes an existing path fail instead of being reused, and a gtest assertion inside a
 * callback returns from the callback alone.
 */
#include "support/foreign_arena.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/other_user.h"

namespace velkor::testing {

PlantArena plant_other_users_arena(off_t size) {
  return [size](const std::string& path) {
    const auto planted = run_as_other_user([&] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      return fd >= 0 && ::ftruncate(fd, size) == 0 ? 0 : 1;
    });
    if (!planted) GTEST_SKIP() << planted.error();
    ASSERT_EQ(*planted, 0);
  };
}

PlantArena plant_arena_with_mode(mode_t mode) {
  return [mode](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // fchmod sets the mode exactly as given, whatever the umask.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  };
}

void plant_link_to_own_file(const std::string& path) {
  const std::string target = path + ".target";
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

}  // namespace velkor::testing
