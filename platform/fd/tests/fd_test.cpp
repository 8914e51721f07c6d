/*
 * Tests of descriptor and mapping ownership, positional reads, raising the open-file soft limit
 * and OS error text. Each test builds real kernel objects (files on /dev/null, anonymous pages,
 * memory files, pipes) and checks the effect through the kernel rather than through the wrappers'
 * own accessors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fd/io.h"
#include "fd/limits.h"
#include "fd/mapping.h"
#include "fd/os_error.h"
#include "fd/unique_fd.h"
#include "support/fd_count.h"

namespace velkor {
namespace {

// F_GETFD returns -1 on a number that names no open descriptor, so this tells whether a descriptor
// was closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDropResetAndMoveAssign) {
  // Comparing the process-wide count at the end catches a leak of any descriptor in the block, not
  // only raw_a or raw_b.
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
    // After the move only c owns raw_a, so its closing at the end of the block comes from c's
    // destructor alone.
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
    // The mapping spans a whole page but has a size of 10. size() and bytes() report 10, while the
    // mincore check below shows the whole page is gone after the drop.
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

// Reads stop at the end of the file with what was there; a descriptor that cannot be read gives
// its errno.
TEST(PreadUpTo, ReadsToTheEndOrFailsWithTheOsError) {
  const UniqueFd file(memfd_create("pread_test", MFD_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), "abcdef", 6), 6);
  char out[8] = {};
  // Three bytes from offset 2 of "abcdef" give "cde".
  auto got = pread_up_to(file.get(), out, 3, 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::string(out, 3), "cde");
  // Asking for 8 bytes at offset 4 gets only the 2 left, "ef", as a success.
  got = pread_up_to(file.get(), out, 8, 4);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2u);
  EXPECT_EQ(std::string(out, 2), "ef");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // A pipe cannot be read at an offset, so the read fails with ESPIPE; both ends close with the
  // test.
  const UniqueFd in(ends[0]), out_end(ends[1]);
  got = pread_up_to(in.get(), out, 1, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ESPIPE);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowering the soft limit to 32 needs a hard limit above it.
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // The limit was put back before this first assertion, since a failing ASSERT returns at once and
  // would leave it at 32.
  ASSERT_TRUE(raised.has_value()) << raised.error();
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, before.rlim_max);
}

TEST(OsError, NamesDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velkor
