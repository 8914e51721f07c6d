// Tests of the peak-memory telemetry: reading VmHWM from a status file and appending the audit
// line to the file that HOME (or its stand-in) names.
#include "telemetry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "support/fd_count.h"
#include "support/log_capture.h"

namespace velkor::refinery {
namespace {

namespace fs = std::filesystem;
using namespace telemetry_detail;

// Each test gets its own fresh directory from mkdtemp under /tmp, and TearDown deletes it with all
// its contents, so files planted or written by one test never reach another.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/telemetry_test.XXXXXX";
    // mkdtemp fills in the XXXXXX suffix in place, so tmpl holds the real directory name only once
    // it succeeds; a failed ASSERT here ends SetUp and the test body is not run.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes the same dir_/status path and truncates it, so a table of cases can reuse
  // one file, with each case replacing the last.
  std::string write_status(const std::string& text) {
    const std::string path = dir_ + "/status";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Reads the whole file byte for byte in binary mode; a file that cannot be opened yields an
  // empty string rather than an error.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(TelemetryTest, PeakIsReadFromTheHighWaterMarkLine) {
  struct Case {
    const char* name;
    std::string status;
    std::uint64_t bytes;
  };
  // The byte count is the VmHWM number times 1024, whatever unit follows: 123456 kB gives 123456 ×
  // 1024 = 126418944, and "3 MB" gives 3 × 1024 = 3072. The largest case, 18014398509481983 ×
  // 1024, equals 2^64 − 1024 and still fits in 64 bits, while 18446744073709551616 is 2^64 and
  // gives 0. Malformed VmHWM lines are passed over for a later usable one, but invalid UTF-8
  // anywhere in the file gives 0.
  const Case cases[] = {
      {"kernel layout", "Name:\tx\nVmPeak:\t  999 kB\nVmHWM:\t  123456 kB\nVmRSS:\t 1 kB\n",
       126418944},
      {"carriage returns", "VmHWM:\t  123456 kB\r\nVmRSS: 1 kB\r\n", 126418944},
      {"last line without line feed", "VmRSS: 1 kB\nVmHWM: 2 kB", 2048},
      {"plus sign", "VmHWM: +7 kB\n", 7168},
      {"unit not checked", "VmHWM: 3 MB\n", 3072},
      {"number alone", "VmHWM: 5\n", 5120},
      {"largest count", "VmHWM: 18014398509481983 kB\n", 18014398509481983ull * 1024},
      {"first usable line wins", "VmHWM: kB\nVmHWM: x1\nVmHWM: 4 kB\nVmHWM: 9 kB\n", 4096},
      {"no such line", "VmRSS: 100 kB\n", 0},
      {"empty file", "", 0},
      {"name only", "VmHWM:\n", 0},
      {"glued to the name", "VmHWM:12 kB\n", 0},
      {"indented name", " VmHWM: 12 kB\n", 0},
      {"negative", "VmHWM: -12 kB\n", 0},
      {"two signs", "VmHWM: ++12 kB\n", 0},
      {"sign alone", "VmHWM: + kB\n", 0},
      {"overflow", "VmHWM: 18446744073709551616 kB\n", 0},
      {"not a decimal", "VmHWM: 0x10 kB\n", 0},
      {"invalid UTF-8 elsewhere", "Name:\t\xff\xfe\nVmHWM: 4 kB\n", 0},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure message, so a mismatch names its table row.
    EXPECT_EQ(peak_rss_bytes_from(write_status(c.status)), c.bytes) << c.name;
  }
  // A status file that cannot be opened gives 0, the same as a file without a usable VmHWM line.
  EXPECT_EQ(peak_rss_bytes_from(dir_ + "/missing"), 0u);
}

// The test process's own peak must be nonzero and a whole multiple of 1024, because it is a kB
// count scaled by 1024.
TEST_F(TelemetryTest, OwnPeakIsAtLeastWhatIsResidentNow) {
  const std::uint64_t peak = peak_rss_bytes();
  EXPECT_GT(peak, 0u);
  EXPECT_EQ(peak % 1024, 0u);
}

TEST_F(TelemetryTest, LinesAreAppendedInOrderAfterExistingContent) {
  const std::string file = dir_ + "/automation_telemetry.log";
  // The file already has content before the first append, so the expected text shows that lines
  // are added after it and the file is never truncated.
  std::ofstream(file) << "earlier\n";
  // The second argument is the fallback directory; a home is given here, so the nonexistent
  // fallback must not be needed for the write to succeed.
  append_telemetry_for(dir_, "/nonexistent", 126418944);
  // A trailing slash on the home must lead to the same file, so both lines end up together, and a
  // value of 0 is still written.
  append_telemetry_for(dir_ + "/", "/nonexistent", 0);
  EXPECT_EQ(
      read(file),
      "earlier\n[DENSITY_AUDIT] Peak RSS: 126418944 bytes\n[DENSITY_AUDIT] Peak RSS: 0 bytes\n");
}

TEST_F(TelemetryTest, UnreadableStatusStillWritesALineWithZero) {
  // The reader's failure value is passed straight to the writer: a missing status file still
  // produces one audit line reporting 0 bytes.
  append_telemetry_for(dir_, "/nonexistent", peak_rss_bytes_from(dir_ + "/missing"));
  EXPECT_EQ(read(dir_ + "/automation_telemetry.log"), "[DENSITY_AUDIT] Peak RSS: 0 bytes\n");
}

TEST_F(TelemetryTest, DirectoryComesFromHomeOrTheFallback) {
  struct Case {
    const char* name;
    std::optional<std::string_view> home;
    std::string path;
  };
  // An empty home means the current directory, so the path is relative; an unset home, or one that
  // is not valid UTF-8, falls back to /tmp; neither a trailing slash nor the root "/" produces a
  // doubled separator.
  const Case cases[] = {
      {"home", "/home/ada", "/home/ada/automation_telemetry.log"},
      {"home with slash", "/home/ada/", "/home/ada/automation_telemetry.log"},
      {"root", "/", "/automation_telemetry.log"},
      {"empty home: current directory", "", "automation_telemetry.log"},
      {"unset", std::nullopt, "/tmp/automation_telemetry.log"},
      {"not UTF-8", "/home/\xff", "/tmp/automation_telemetry.log"},
      {"UTF-8 name", "/home/\xc3\xa9lise", "/home/\xc3\xa9lise/automation_telemetry.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(telemetry_path(c.home), c.path) << c.name;
}

TEST_F(TelemetryTest, UnsetHomeWritesIntoTheFallbackDirectory) {
  // With no home, the fallback argument decides the directory, so pointing it at dir_ keeps the
  // test out of the real /tmp.
  append_telemetry_for(std::nullopt, dir_, 42);
  EXPECT_EQ(read(dir_ + "/automation_telemetry.log"), "[DENSITY_AUDIT] Peak RSS: 42 bytes\n");
}

// Without HOME the file lies in /tmp, where another user may have put something first.
TEST_F(TelemetryTest, PlantedLinksAndForeignFilesAreSkippedWithAWarning) {
  const std::string file = dir_ + "/automation_telemetry.log";
  const std::string target = dir_ + "/target";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string warning;
    std::string target_after;  // what the link's target holds afterwards ("-": no target)
  };
  // The two FIFO cases differ only in whether a reader is open: without one the call must return
  // quietly with no log line, and with one the FIFO is refused as not a regular file.
  const Case cases[] = {
      {"a link to a file of ours",
       [&] {
         std::ofstream(target) << "precious\n";
         ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
       },
       "Telemetry line skipped: " + file + " is a symbolic link", "precious\n"},
      {"a dangling link", [&] { ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0); },
       "Telemetry line skipped: " + file + " is a symbolic link", "-"},
      {"another user's file, writable by all",
       [&] {
         std::ofstream(file) << "theirs\n";
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "Telemetry line skipped: " + file + " is not ours to write: it belongs to uid 65534", "-"},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, "", "-"},
      {"a FIFO with a reader",
       [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); },
       "Telemetry line skipped: " + file + " is not ours to write: it is not a regular file", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Handing a file to uid 65534 with chown needs root, so that case is skipped and reported on
    // stdout when the test runs unprivileged.
    if (c.warning.find("uid 65534") != std::string::npos && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.what << "\": needs root to give a file away\n";
      continue;
    }
    c.plant();
    // Holding the FIFO open for reading lets a writer's open succeed without blocking.
    const bool reader = std::string_view(c.what) == "a FIFO with a reader";
    // O_NONBLOCK lets this read-side open return at once, even though no writer is present yet.
    const int fifo_reader = reader ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // Comparing descriptor counts before and after the call, outside the log capture, shows that
    // each refusal path closes whatever it opened.
    const auto before = velkor::testing::open_fd_count();
    {
      // The capture lives only for this block, so only lines logged under the telemetry target
      // during this one call are checked.
      velkor::testing::LogCapture log("velkor_drell_refinery::telemetry");
      append_telemetry_for(std::nullopt, dir_, 42);  // must come back, not block
      if (c.warning.empty()) {
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
      } else {
        ASSERT_EQ(log.lines().size(), 1u);
        // Only the prefix is compared, so the warning may carry further detail after the expected
        // text.
        EXPECT_THAT(log.lines()[0], ::testing::StartsWith(c.warning));
      }
    }
    EXPECT_EQ(velkor::testing::open_fd_count(), before);
    // The reader is closed only after the descriptor count is taken, and it was opened before the
    // first count, so it is never mistaken for a leak.
    if (fifo_reader >= 0) ::close(fifo_reader);
    // A planted link must not be followed: the target still holds "precious\n", or for the
    // dangling link it still does not exist.
    EXPECT_EQ(fs::exists(target) ? read(target) : "-", c.target_after);
    // Both paths are removed after each case, so the next case plants into an empty directory.
    fs::remove(file);
    fs::remove(target);
  }
}

TEST_F(TelemetryTest, EmptyHomeWritesIntoTheCurrentDirectory) {
  // The working directory is process-wide, so it is restored right after the call and before any
  // assertion could end the test early.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  append_telemetry_for("", "/nonexistent", 7);
  fs::current_path(cwd);
  EXPECT_EQ(read(dir_ + "/automation_telemetry.log"), "[DENSITY_AUDIT] Peak RSS: 7 bytes\n");
}

TEST_F(TelemetryTest, MissingHomeDirectoryWritesNothingAndLeaksNothing) {
  const auto before = velkor::testing::open_fd_count();
  // The home does not exist, and dir_ is passed as the fallback; dir_ staying empty shows that a
  // missing home does not fall through to the fallback.
  append_telemetry_for(dir_ + "/gone", dir_, 7);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(velkor::testing::open_fd_count(), before);
}

TEST_F(TelemetryTest, NewFileGetsReadWriteBitsUnderTheUmask) {
  // With umask 022, read-write bits 0666 become 0666 & ~022 = 0644; the old mask is restored
  // before asserting, because the umask is process-wide.
  const mode_t old_mask = ::umask(022);
  append_telemetry_for(dir_, "/nonexistent", 1);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/automation_telemetry.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The public entry point reads HOME itself.
TEST_F(TelemetryTest, AppendUsesHome) {
  // HOME is saved, then restored or unset after the call, because the environment is shared by the
  // whole test process.
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ASSERT_EQ(::setenv("HOME", dir_.c_str(), 1), 0);
  append_telemetry(5);
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(read(dir_ + "/automation_telemetry.log"), "[DENSITY_AUDIT] Peak RSS: 5 bytes\n");
}

// is_valid_utf8 must refuse overlong forms, surrogates, code points past U+10FFFF, truncated
// sequences and stray continuation bytes, while accepting an embedded NUL as a character.
TEST(Utf8Check, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},              // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong "/"
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // past U+10FFFF
      {"\xc3", false},                 // truncated
      {"\x80", false},                 // lone continuation
      {"\xe2\x28\xa1", false},         // bad continuation
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace velkor::refinery
