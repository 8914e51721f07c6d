#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fd/mapping.h"
#include "fd/os_error.h"
#include "fd/unique_fd.h"
#include "support/fd_count.h"

namespace velkor {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDropResetAndMoveAssign) {
  const auto before = testing::open_fd_count();
  int raw_a = -1;
  {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw_a = a.get();
    ASSERT_TRUE(a.valid());
    UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw_b = b.get();
    b = std::move(a);  // b's old descriptor must be closed, a's moved over
    EXPECT_FALSE(is_open(raw_b));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw_a);
    UniqueFd c(std::move(b));
    EXPECT_EQ(c.get(), raw_a);
  }
  EXPECT_FALSE(is_open(raw_a));
  EXPECT_EQ(testing::open_fd_count(), before);
}

TEST(UniqueFd, ReleaseKeepsDescriptorOpen) {
  UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = a.release();
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(Mapping, UnmapsOnDropAndMove) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* addr = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(addr, MAP_FAILED);
  {
    Mapping m(addr, page, 10);
    EXPECT_EQ(m.size(), 10u);
    EXPECT_EQ(m.bytes().size(), 10u);
    Mapping moved(std::move(m));
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(moved.data(), addr);
  }
  // mincore fails with ENOMEM on an address range that is no longer mapped.
  unsigned char vec = 0;
  EXPECT_EQ(::mincore(addr, page, &vec), -1);
}

TEST(OsError, NamesDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velkor
