// The CSV text of one column turned into points, the UTF-8 check and the input mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "main/input.h"
#include "fd/unique_fd.h"
#include "support/fd_count.h"

namespace pimra {
namespace {

using std::string_literals::operator""s;

// Expected values for the inf, -Infinity, nan and out-of-range cases; same() makes the NaN entries
// comparable.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares two points so that a NaN matches a NaN, which == alone never gives; +0 and -0 also
// count as equal here.
bool same(const Point& a, const Point& b) {
  const auto same_value = [](float u, float v) {
    return (std::isnan(u) && std::isnan(v)) || u == v;
  };
  return same_value(a.x, b.x) && same_value(a.y, b.y);
}

// Prints points for failure messages; to_string keeps six decimals.
std::string show(std::span<const Point> points) {
  std::string out;
  for (const Point& p : points)
    out += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") ";
  return out;
}

// The x of a point is the position of its line counted from the first line after the header,
// starting at 0. Lines that give no number still take a position: in "value\n1\n\n2\n" the 1 is at
// 0, the blank line at 1 and the 2 at 2.
TEST(CsvPoints, LinesAfterTheHeaderKeepTheirNumbers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Point> expected;
  };
  // The first line is always the header, even when it is a number. A lone CR does not end a line,
  // so "1\r2" is one line that is not a number and the 3 after it is at 1. The twelve rejected
  // lines put the 7 at 12, and since a comma rejects a line, two columns give no points.
  const std::vector<Case> cases = {
      {"blank line takes a number", "value\n1\n\n2\n", {{0, 1}, {2, 2}}},
      {"letters take a number", "value\n1\nabc\n3\n", {{0, 1}, {2, 3}}},
      {"only a number is the header", "5\n", {}},
      {"header only", "value\n", {}},
      {"empty text", "", {}},
      {"blank lines only", "\n\n\n\n", {}},
      {"last line without line feed", "v\n1\n2", {{0, 1}, {1, 2}}},
      {"CR LF endings", "v\r\n1\r\n\r\n2\r\n", {{0, 1}, {2, 2}}},
      {"blanks and tabs around", "v\n  1.5\t\n\t-2 \n", {{0, 1.5f}, {1, -2}}},
      {"other Unicode white space around", "v\n\u00a07\u3000\n\u20288\u0085\n", {{0, 7}, {1, 8}}},
      {"signs, exponents, bare points",
       "v\n+4\n1e3\n.5\n5.\n-2.5E-1\n1e+2\n",
       {{0, 4}, {1, 1000}, {2, 0.5f}, {3, 5}, {4, -0.25f}, {5, 100}}},
      {"inf and nan words in any case",
       "v\ninf\n-Infinity\nNaN\n+INF\n",
       {{0, kInf}, {1, -kInf}, {2, kNaN}, {3, kInf}}},
      {"beyond the float range", "v\n1e40\n-1e40\n1e-50\n", {{0, kInf}, {1, -kInf}, {2, 0}}},
      {"beyond the double range", "v\n1e400\n", {{0, kInf}}},
      {"rejected forms",
       "v\n1,2\n\"3\"\n4 5\n0x10\n.\n+\ne5\n1e\n1_000\nnan(1)\ninfin\n--1\n7\n",
       {{12, 7}}},
      {"two columns give nothing", "a,b\n1,2\n3,4\n", {}},
      {"a JSON line is a header", "{\"mean\":1.5,\"count\":3}", {}},
      {"a lone CR is no line ending", "v\n1\r2\n3\n", {{1, 3}}},
  };
  // Large texts are parsed in pieces on several threads; tiny pieces put piece borders
  // between every pair of lines here, and the result must not change.
  for (const unsigned pieces : {1u, 2u, 3u, 8u}) {
    // With min_piece_bytes at 1 even these tiny texts are split, up to max_pieces pieces; one
    // piece is the sequential case.
    const Parallelism parallelism{.min_piece_bytes = 1, .max_pieces = pieces};
    for (const Case& c : cases) {
      // The limit is kMaxPoints, so none of these cases is refused for its count.
      const auto parsed = parse_csv_points(c.text, kMaxPoints, parallelism);
      ASSERT_TRUE(parsed.has_value()) << c.name;
      const PointList& points = *parsed;
      // Sizes are compared first, then the points one by one, stopping at the first one that
      // differs.
      bool equal = points.size() == c.expected.size();
      for (std::size_t i = 0; equal && i < points.size(); ++i)
        equal = same(points[i], c.expected[i]);
      EXPECT_TRUE(equal) << c.name << " in " << pieces << " pieces: got " << show(points)
                         << " expected " << show(c.expected);
    }
  }
}

// 16,777,219 blank lines put the "1" at position 16,777,219. That lies midway between the floats
// 16,777,218 and 16,777,220, and ties-to-even picks 16,777,220.
TEST(CsvPoints, LargeLineNumbersRoundToTheNearestFloat) {
  // 2^24 + 1 is the first line number a float cannot hold.
  std::string text = "v\n";
  // Reserves the space once, so that appending nearly 17 million line feeds does not keep
  // reallocating.
  text.reserve(2 * 16'777'220);
  for (int i = 0; i < 16'777'219; ++i) text += "\n";
  text += "1\n";
  const auto points = parse_csv_points(text);
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].x, 16'777'220.0f);  // line 16,777,219 rounds to even
}

// With a limit of 3 the parse is refused only when a fourth point appears, with or without a final
// line feed, and the error carries the limit. A numeric header such as "7" does not count toward
// it.
TEST(CsvPoints, StopsAtTheFirstPointPastTheLimit) {
  struct Case {
    const char* text;
    bool refused;
  };
  // Limit 3: only lines that give a point count, the header and blank or unusable lines do not.
  const std::vector<Case> cases = {
      {"7\n1\n2\n3\n", false},
      {"v\n1\n\nx\n2\n3\n\n\n", false},
      {"v\n1\n2\n3\n4\n", true},
      {"v\n1\n2\n3\n4", true},
  };
  // With three pieces the points fall in different pieces, yet the refusal must still come at the
  // fourth point overall.
  for (const unsigned pieces : {1u, 3u}) {
    const Parallelism parallelism{.min_piece_bytes = 1, .max_pieces = pieces};
    for (const Case& c : cases) {
      const auto points = parse_csv_points(c.text, 3, parallelism);
      EXPECT_EQ(!points.has_value(), c.refused) << c.text;
      if (points) {
        EXPECT_EQ(points->size(), 3u) << c.text;
      } else {
        EXPECT_EQ(points.error().limit, 3u);
      }
    }
  }
}

// Each case is a malformed UTF-8 form (overlong, surrogate, above U+10FFFF, cut short, bad lead
// byte) or valid text. The NUL case uses the s suffix so the string keeps its embedded zero byte,
// which a plain literal would stop at.
TEST(Utf8Check, AcceptsTextAndRejectsEveryMalformedSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII longer than a word", "value\n1\n2\n3\n4\n5\n", true},
      {"two, three and four byte forms", "\u00e9 \u20ac \U0001F600 \U0010FFFF", true},
      {"invalid byte in the last line", "value\n1\n2\n3\xff", false},
      {"lone continuation byte", "v\n\x80\n", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut sequence at the end", "abcdefgh\xe2\x82", false},
      {"sequences on several lines", "a\n\u20ac\nb\n\U0001F600\n\u00e9", true},
      {"sequence cut by a line feed", "a\n\xe2\n\x82\xac\n", false},
      {"lead byte F5", "\xf5\x80\x80\x80", false},
      {"NUL is text", "a\0b"s, true},
  };
  // The answer must be the same for one, three and eight pieces.
  for (const unsigned pieces : {1u, 3u, 8u}) {
    const Parallelism parallelism{.min_piece_bytes = 1, .max_pieces = pieces};
    for (const Case& c : cases) {
      // as_bytes views the string's bytes as std::byte without copying them.
      EXPECT_EQ(is_valid_utf8(std::as_bytes(std::span(c.bytes.data(), c.bytes.size())),
                              parallelism),
                c.valid)
          << c.name << " in " << pieces << " pieces";
    }
  }
}

// A file in a fresh temporary directory, removed with it.
class InputFiles : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place and creates the directory, which is why the pattern is a
  // writable array and not a literal.
  void SetUp() override {
    char pattern[] = "/tmp/pimra-input-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Files are unlinked first because rmdir removes only an empty directory; a file not recorded in
  // made_ would leave the directory behind.
  void TearDown() override {
    for (const std::string& path : made_) ::unlink(path.c_str());
    ::rmdir(dir_.c_str());
  }
  // One write must store all of the contents; the path is recorded so that TearDown removes it.
  std::string write_file(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
    made_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

// For a path, map_input returns the whole contents and keeps no descriptor, so the count of open
// descriptors returns to what it was.
TEST_F(InputFiles, FileIsMappedWholeAndItsDescriptorClosed) {
  const std::string path = write_file("data.csv", "value\n1\n2\n");
  const int before = velkor::testing::open_fd_count();
  Args args;
  args.file = path;
  auto input = map_input(args);
  ASSERT_TRUE(input.has_value()) << input.error().display();
  EXPECT_EQ(input->text(), "value\n1\n2\n");
  EXPECT_FALSE(input->fd.valid());
  EXPECT_EQ(velkor::testing::open_fd_count(), before);
}

// When both are given, the descriptor is used and the path, which does not exist, is never opened;
// the input then owns the descriptor.
TEST_F(InputFiles, DescriptorWinsOverThePathAndStaysOpenUntilTheRunEnds) {
  const int memfd = ::memfd_create("csv", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(::write(memfd, "v\n3\n", 4), 4);
  Args args;
  args.fd = memfd;
  args.file = dir_ + "/does-not-exist.csv";
  auto input = map_input(args);
  ASSERT_TRUE(input.has_value()) << input.error().display();
  EXPECT_EQ(input->text(), "v\n3\n");
  EXPECT_EQ(input->fd.get(), memfd);
  // F_GETFD still reports FD_CLOEXEC, so the descriptor held is the very one passed in, not a
  // duplicate without the flag.
  EXPECT_EQ(::fcntl(memfd, F_GETFD), FD_CLOEXEC);
  // Assigning an empty input destroys the old one; F_GETFD then returns -1 because the descriptor
  // was closed with it.
  input = {};
  EXPECT_EQ(::fcntl(memfd, F_GETFD), -1);  // closed with the input
}

// An empty file is not an error: it gives empty text.
TEST_F(InputFiles, EmptyFileGivesEmptyText) {
  Args args;
  args.file = write_file("empty.csv", "");
  auto input = map_input(args);
  ASSERT_TRUE(input.has_value()) << input.error().display();
  EXPECT_TRUE(input->text().empty());
}

// Whatever happens to the file once it is read, the text stays the one that was read: a file
// or an unsealed memory file is copied (a mapping of it would fault once it shrinks), a memory
// file sealed against shrinking and writing is mapped as it is.
TEST_F(InputFiles, TextOutlivesChangesToTheFile) {
  // Several pages, so that a shrunk file would leave mapped pages without backing.
  std::string contents = "value\n";
  while (contents.size() < 3 * 4096) contents += "12345.678\n";
  // Per row: memfd picks a memory file over a path, seals are added before reading, and mapped
  // says whether the text must be the memory file's own pages.
  struct Case {
    const char* name;
    bool memfd;
    unsigned seals;
    bool mapped;
  };
  // Only the row sealed against both shrinking and writing expects a mapping; one of the two seals
  // alone still gives a copy.
  const std::vector<Case> cases = {
      {"file", false, 0, false},
      {"unsealed memory file", true, 0, false},
      {"memory file sealed against shrinking only", true, F_SEAL_SHRINK, false},
      {"memory file sealed against writing only", true, F_SEAL_WRITE, false},
      {"sealed memory file", true, F_SEAL_SHRINK | F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SEAL, true},
  };
  for (const Case& c : cases) {
    Args args;
    velkor::UniqueFd changer;
    if (c.memfd) {
      // Sealing works only on a memory file created with MFD_ALLOW_SEALING; without it F_ADD_SEALS
      // fails.
      changer = velkor::UniqueFd(::memfd_create("csv", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      ASSERT_TRUE(changer.valid());
      ASSERT_EQ(::write(changer.get(), contents.data(), contents.size()),
                static_cast<ssize_t>(contents.size()));
      if (c.seals != 0) {
        ASSERT_EQ(::fcntl(changer.get(), F_ADD_SEALS, c.seals), 0) << c.name;
      }
      // map_input gets a duplicate, which it owns and closes, while changer keeps its own
      // descriptor for changing the file afterwards.
      args.fd = ::fcntl(changer.get(), F_DUPFD_CLOEXEC, 0);
    } else {
      args.file = write_file("changing.csv", contents);
      // A second, read-write descriptor to change the file after it has been read.
      changer = velkor::UniqueFd(::open(args.file->c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(changer.valid());
    }
    auto input = map_input(args);
    ASSERT_TRUE(input.has_value()) << c.name << ": " << input.error().display();

    // Sealed seals refuse both changes; for the others they succeed.
    (void)!::pwrite(changer.get(), "X", 1, 5);
    (void)!::ftruncate(changer.get(), 0);
    // After one byte is overwritten and the file truncated to zero (both refused when sealed), the
    // text must still be what was read.
    EXPECT_EQ(std::string(input->text()), contents) << c.name;

    // Zero-copy where it is safe: the text is the memory file's own pages.
    std::ifstream maps("/proc/self/maps");
    // The address of the text's first byte, looked up among the process's mappings.
    const auto address = reinterpret_cast<std::uintptr_t>(input->text().data());
    bool shared_with_memfd = false;
    // Each maps line begins with its address range in hex; the line whose range holds the address
    // names what backs it, and a memory file shows as "/memfd:" followed by the name given to
    // memfd_create.
    for (std::string line; std::getline(maps, line);) {
      std::uintptr_t begin = 0;
      std::uintptr_t end = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2 && address >= begin &&
          address < end) {
        // The ranges do not overlap, so at most one line sets the flag.
        shared_with_memfd = line.find("/memfd:csv") != std::string::npos;
      }
    }
    EXPECT_EQ(shared_with_memfd, c.mapped) << c.name;
  }
}

// Each unreadable input fails with kind os and its errno: ENOENT for a missing path, EISDIR for a
// directory, ENODEV for a pipe and EBADF for descriptor -1.
TEST_F(InputFiles, UnreadableInputsFailWithTheSystemErrorAndCloseTheDescriptor) {
  const int before = velkor::testing::open_fd_count();
  struct Case {
    const char* name;
    Args args;
    int expected_errno;
  };
  // The read end is passed as --fd; this process keeps the write end and closes it after the cases
  // run.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Args missing;
  missing.file = dir_ + "/missing.csv";
  Args directory;
  directory.file = dir_;
  Args pipe_fd;
  pipe_fd.fd = pipe_ends[0];
  Args invalid_fd;
  invalid_fd.fd = -1;
  const std::vector<Case> cases = {
      {"missing path", missing, ENOENT},
      {"directory", directory, EISDIR},
      {"pipe", pipe_fd, ENODEV},
      {"descriptor -1", invalid_fd, EBADF},
  };
  for (const Case& c : cases) {
    auto input = map_input(c.args);
    ASSERT_FALSE(input.has_value()) << c.name;
    EXPECT_EQ(input.error().kind, RunError::Kind::os) << c.name;
    EXPECT_EQ(input.error().os_code, c.expected_errno) << c.name << ": " << input.error().display();
  }
  ::close(pipe_ends[1]);
  // The read end was closed by map_input even though mapping it failed.
  EXPECT_EQ(::fcntl(pipe_ends[0], F_GETFD), -1) << "the run owns the --fd descriptor and closes it";
  // The count is back to what it was before the pipe, so no failing case left a descriptor open.
  EXPECT_EQ(velkor::testing::open_fd_count(), before);
}

// The display form is the system message followed by "(os error N)". The debug form gives the code
// and the message, wraps it in Other(...) when needed, and escapes quotes with backslashes.
TEST(RunErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(RunError::os(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(RunError::os(ENOENT).debug(), "Os { code: 2, message: \"No such file or directory\" }");
  EXPECT_EQ(RunError::other_wrapping_os(EACCES).debug(),
            "Other(Os { code: 13, message: \"Permission denied\" })");
  EXPECT_EQ(RunError::other("bad \"size\"").debug(), "Other(\"bad \\\"size\\\"\")");
}

}  // namespace
}  // namespace pimra
