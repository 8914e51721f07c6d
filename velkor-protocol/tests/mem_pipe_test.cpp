/*
 * Checks a one-shot shared-memory buffer on Linux. create(n) makes a close-on-exec memfd of n
 * bytes, and write copies in at most n bytes and then seals the file against shrinking and
 * writing, so a receiver of the descriptor sees fixed content. The tests also show that a refused
 * write leaves the file zero-filled and unsealed, that a second write fails once sealed, that seal
 * can be repeated, and, by counting open descriptors, that neither a dropped pipe nor a failed
 * create leaves a file open.
 */
#include "velkor_protocol/mem_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "support/fd_count.h"

namespace velkor {
namespace {

// Views the characters only, with no terminating NUL byte.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s)); }

// Reads the whole file from offset 0 with pread, sized by fstat, so the file position is never
// moved; a short read fails the expectation and leaves '?' bytes.
std::string read_all(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  std::string out(static_cast<std::size_t>(st.st_size), '?');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// Returns the seal bitmask, or -1 if fcntl fails.
int seals_of(int fd) { return ::fcntl(fd, F_GET_SEALS); }

TEST(MemPipe, EmptyPipeWritesAndSeals) {
  auto pipe = MemPipe::create(0);
  ASSERT_TRUE(pipe) << pipe.error().display();
  ASSERT_TRUE(pipe->write({}));
  EXPECT_EQ(read_all(pipe->fd()), "");
  EXPECT_EQ(seals_of(pipe->fd()), F_SEAL_SHRINK | F_SEAL_WRITE);
}

// Writing 3 bytes into 8 keeps the length, and the rest stays zero. The write seal holds even for
// a new descriptor opened through /proc, while growing is still allowed because no grow seal is
// set.
TEST(MemPipe, PartialWriteKeepsCapacityAndKernelEnforcesSeals) {
  auto pipe = MemPipe::create(8);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->write(bytes_of("abc")));
  EXPECT_EQ(read_all(pipe->fd()), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(::ftruncate(pipe->fd(), 4), -1) << "shrink must be refused";
  EXPECT_EQ(errno, EPERM);
  const std::string path = "/proc/self/fd/" + std::to_string(pipe->fd());
  UniqueFd second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(::pwrite(second.get(), "z", 1, 0), -1) << "write through a second descriptor";
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::ftruncate(pipe->fd(), 16), 0) << "growth stays allowed";
}

TEST(MemPipe, ExactCapacityAcceptedOneMoreRefused) {
  auto exact = MemPipe::create(4);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->write(bytes_of("wxyz")));

  auto pipe = MemPipe::create(4);
  ASSERT_TRUE(pipe);
  auto r = pipe->write(bytes_of("vwxyz"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "CRITICAL: Systemic seizure: Data size (5) exceeds pipe capacity (4)");
  EXPECT_EQ(read_all(pipe->fd()), std::string(4, '\0'));
  EXPECT_EQ(seals_of(pipe->fd()), 0) << "a refused write leaves the file unsealed";
}

// The second write already fails when mapping the sealed file for writing, with EPERM from the
// system.
TEST(MemPipe, SecondWriteIsRefusedAndSealTwiceSucceeds) {
  auto pipe = MemPipe::create(2);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->write(bytes_of("ok")));
  auto again = pipe->write(bytes_of("no"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Failed to mmap memfd (RW): Operation not permitted (os error 1)");
  EXPECT_TRUE(pipe->seal());
  EXPECT_TRUE(pipe->seal());
  EXPECT_EQ(read_all(pipe->fd()), "ok");
}

// The duplicate shares the memfd, so its content outlives the pipe; once it is reset, the count
// matches the count taken at the start.
TEST(MemPipe, DuplicateOutlivesThePipeAndNothingLeaks) {
  const auto before = testing::open_fd_count();
  UniqueFd dup;
  {
    auto pipe = MemPipe::create(5);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(pipe->write(bytes_of("hello")));
    dup.reset(::dup(pipe->fd()));
  }
  EXPECT_EQ(read_all(dup.get()), "hello");
  dup.reset();
  EXPECT_EQ(testing::open_fd_count(), before);
}

// The memfd exists before its length is set, so this checks that the failure path closes it again.
TEST(MemPipe, LengthTheSystemRefusesFailsAndClosesTheFile) {
  const auto before = testing::open_fd_count();
  // Beyond the largest file offset: the kernel refuses the length.
  auto pipe = MemPipe::create(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().display(),
            "CRITICAL: Systemic seizure: Failed to set memfd length: Invalid argument (os error 22)");
  EXPECT_EQ(testing::open_fd_count(), before);
}

TEST(MemPipe, DescriptorIsCloseOnExec) {
  auto pipe = MemPipe::create(1);
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(::fcntl(pipe->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace velkor
