// Tests of file ingestion: what each tier produces, how each tier hands over to the next, the
// failure texts, and that no call leaves a descriptor behind.
#include "ingest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/fd_count.h"

namespace velkor::refinery {
namespace {

using velkor::testing::open_fd_count;

constexpr std::uint64_t kBufferLen = 1u << 20;

std::string random_bytes(std::size_t n, unsigned seed) {
  // Seeded, so the bytes are the same each run; callers give different seeds so two files of equal
  // size differ.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Everything the memory file behind `fd` holds, by its length.
std::string contents(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  // Sized from st_size; an empty file skips pread, and a short read fails the expectation.
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  if (!data.empty()) {
    EXPECT_EQ(::pread(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  return data;
}

// A memory file holding `data`, reachable by a path: copy_file_range works between two memory
// files, so the kernel copy really runs.
struct MemorySource {
  // The descriptor must stay open as long as the path is used, because /proc/self/fd/N only
  // resolves while N is open.
  explicit MemorySource(const std::string& data) : fd(::memfd_create("source", MFD_CLOEXEC)) {
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    path = "/proc/self/fd/" + std::to_string(fd.get());
  }
  UniqueFd fd;
  std::string path;
};

// Containers may forbid io_uring altogether; the engine cannot exist there.
bool io_uring_available() {
  // A two-entry ring is enough to learn whether io_uring can be set up; it is released at once.
  io_uring ring{};
  if (::io_uring_queue_init(2, &ring, 0) != 0) return false;
  ::io_uring_queue_exit(&ring);
  return true;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is made before the skip, so TearDown, which gtest still runs after a skip,
    // always has one to remove.
    char tmpl[] = "/tmp/ingest_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (!io_uring_available()) GTEST_SKIP() << "io_uring is disabled on this machine";
    auto engine = IngestEngine::create(kBufferLen);
    ASSERT_TRUE(engine) << engine.error().display();
    engine_.emplace(std::move(*engine));

    // Added to the shared ingest logger; "%l %v" yields lines like "info [KESTO] ..." that logged
    // compares whole.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %v");
    log::get("velkor_drell_refinery::ingest")->sinks().push_back(sink_);
  }

  void TearDown() override {
    auto& sinks = log::get("velkor_drell_refinery::ingest")->sinks();
    // The ostream sink writes into log_, a member of this fixture, so it is taken off the shared
    // logger before the fixture goes away.
    std::erase(sinks, sink_);
    // The engine is released before its test directory is removed.
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string write_file(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    // O_TRUNC lets a test write the same name again and get only the new data.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    return path;
  }

  Result<UniqueFd> ingest(const std::string& path) {
    return ingest_file(*engine_, path, ",", "utf-8");
  }

  [[nodiscard]] bool logged(const std::string& line) const {
    // A match must be a whole line; logged_containing accepts a substring anywhere in the log.
    std::istringstream in(log_.str());
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }
  [[nodiscard]] bool logged_containing(const std::string& part) const {
    return log_.str().find(part) != std::string::npos;
  }

  std::string tier1_line(std::size_t size) const {
    char hex[32];
    // The buffer address is printed in lowercase hexadecimal with no leading zeros (to_chars with
    // base 16), behind the "0x" in the tier-1 line.
    const auto addr = reinterpret_cast<std::uintptr_t>(engine_->buffer());
    *std::to_chars(hex, hex + sizeof hex, addr, 16).ptr = '\0';
    return "info [KESTO] io_uring ingestion complete. Huge Page mapped at: 0x" + std::string(hex) +
           ". " + std::to_string(size) + " bytes DMA'd.";
  }
  static std::string tier2_line(std::size_t total) {
    return "info [KESTO] Kernel Splice complete (Tier 2). Total bytes: " + std::to_string(total);
  }

  // The properties every returned descriptor must have.
  static void expect_sealed_copy(const Result<UniqueFd>& fd, const std::string& expected) {
    // A returned descriptor must have FD_CLOEXEC cleared, so a child process can inherit it, and
    // carry exactly the shrink and write seals, so growing is still allowed.
    ASSERT_TRUE(fd) << fd.error().display();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_WRITE);
    EXPECT_EQ(contents(fd->get()), expected);
  }

  std::string dir_;
  // Optional, so it is filled only after the io_uring check and can be reset in TearDown.
  std::optional<IngestEngine> engine_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(IngestTest, EngineReportsItsRingAndBuffer) {
  auto engine = IngestEngine::create(4096);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->buffer_len(), 4096u);
  // EXPECT_NE on two booleans means exactly one line of each pair was logged: either polling or
  // its fallback warning, and either the 1GB page or its fallback warning.
  EXPECT_NE(logged("info [KESTO] io_uring initialized with SQPOLL."),
            logged_containing("warning [WARNING] SQPOLL requires elevated privileges. Falling "
                              "back to standard io_uring. ("));
  EXPECT_NE(logged("info [MEMORY] Successfully allocated 1GB Huge Page."),
            logged("warning [MEMORY] 1GB Huge Page allocation failed. Falling back to THP."));
}

// A failed start leaves nothing open: the ring is released when the buffer cannot be had.
TEST_F(IngestTest, EngineCreationFailuresLeaveNothingOpen) {
  const auto before = open_fd_count();
  // 1 << 62 bytes cannot be allocated; the error names the fallback memory, and the ring opened
  // before it must be closed again.
  auto too_big = IngestEngine::create(1ull << 62);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "Ingestion failed: Failed to allocate fallback memory");
  EXPECT_EQ(open_fd_count(), before);

  // No descriptor left for either ring: the polling attempt warns, the plain one fails.
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  // lowest_free is the first number with no open descriptor; a soft limit equal to it forbids any
  // new descriptor, so both ring setups fail with EMFILE (24).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  auto no_ring = IngestEngine::create(4096);
  // The limit is restored before the assertions, so a failing ASSERT does not leave the process
  // limited.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(no_ring);
  EXPECT_EQ(no_ring.error().display(),
            "Ingestion failed: Failed to init io_uring: Too many open files (os error 24)");
  EXPECT_TRUE(
      logged("warning [WARNING] SQPOLL requires elevated privileges. Falling back to "
             "standard io_uring. (Too many open files (os error 24))"))
      << log_.str();
  EXPECT_EQ(open_fd_count(), before);
}

enum class Tier { Ring, Splice, Mapping };

// One row of the tier table: the name is printed by PrintTo and used as the test name.
struct RoundTrip {
  const char* name;
  std::size_t size;
  Tier tier;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class IngestRoundTrip : public IngestTest, public ::testing::WithParamInterface<RoundTrip> {};

// Each tier copies the file exactly and hands back a sealed, inheritable descriptor; a file of
// exactly the buffer length is accepted by all of them.
TEST_P(IngestRoundTrip, CopiesTheFileExactly) {
  const RoundTrip c = GetParam();
  // The size doubles as the seed, so each row gets its own content.
  const std::string data = random_bytes(c.size, static_cast<unsigned>(c.size));
  MemorySource memory(data);
  std::string path = write_file("input.csv", data);
  IngestEngine::TestHooks hooks;
  // Every tier but the first makes the ring's completion report -EIO. Splice reads the memory file
  // so copy_file_range really copies, and Mapping makes copy_file_range fail with EXDEV to force
  // the third tier.
  if (c.tier != Tier::Ring) hooks.completion = [](std::int32_t) { return -EIO; };
  if (c.tier == Tier::Splice) path = memory.path;
  if (c.tier == Tier::Mapping) {
    hooks.copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
      errno = EXDEV;
      return -1;
    };
  }
  engine_->set_test_hooks(hooks);

  const auto fd = ingest(path);
  expect_sealed_copy(fd, data);
  EXPECT_TRUE(logged("info [KESTO] Initializing 3-Tier Ingestion for " + path +
                     " (Size: " + std::to_string(c.size) + ")"));
  // Each tier must log its own success or fallback line, with the file's size in it.
  switch (c.tier) {
    case Tier::Ring:
      EXPECT_TRUE(logged(tier1_line(c.size))) << log_.str();
      break;
    case Tier::Splice:
      EXPECT_TRUE(logged(tier2_line(c.size))) << log_.str();
      break;
    case Tier::Mapping:
      EXPECT_TRUE(
          logged("warning [KESTO] Kernel Splice failed (Invalid cross-device link (os "
                 "error 18)). Falling to Tier 3 (Mmap)."))
          << log_.str();
      break;
  }
}

// Each tier is run with an empty file, a small file and a file of exactly the buffer length; only
// the ring gets an odd size.
INSTANTIATE_TEST_SUITE_P(
    Tiers, IngestRoundTrip,
    ::testing::Values(RoundTrip{"RingEmpty", 0, Tier::Ring}, RoundTrip{"RingSmall", 17, Tier::Ring},
                      RoundTrip{"RingOddSize", 300001, Tier::Ring},
                      RoundTrip{"RingWholeBuffer", kBufferLen, Tier::Ring},
                      RoundTrip{"SpliceEmpty", 0, Tier::Splice},
                      RoundTrip{"SpliceSmall", 17, Tier::Splice},
                      RoundTrip{"SpliceWholeBuffer", kBufferLen, Tier::Splice},
                      RoundTrip{"MappingEmpty", 0, Tier::Mapping},
                      RoundTrip{"MappingSmall", 17, Tier::Mapping},
                      RoundTrip{"MappingWholeBuffer", kBufferLen, Tier::Mapping}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IngestTest, SealsRefuseWritesAndShrinkingButAllowGrowth) {
  const auto fd = ingest(write_file("input.csv", "a,b\n1,2\n"));
  ASSERT_TRUE(fd);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd->get());
  // Opening through /proc gives a second, writable handle, so the write seal, not the access mode,
  // is what refuses the write.
  UniqueFd second(::open(proc.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(::write(second.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::ftruncate(fd->get(), 4), -1);
  EXPECT_EQ(errno, EPERM);
  // Growth is allowed: 8 bytes grow to 16, and the new 8 bytes read back as zeros.
  EXPECT_EQ(::ftruncate(fd->get(), 16), 0);
  EXPECT_EQ(contents(fd->get()), std::string("a,b\n1,2\n") + std::string(8, '\0'));
}

TEST_F(IngestTest, DelimiterAndEncodingDoNotChangeTheCopy) {
  const std::string data = "name;value\n\xc3\xa9t\xc3\xa9;1\n";
  const std::string path = write_file("input.csv", data);
  // Empty, unknown and multi-character delimiters and encodings are all taken, and none of them
  // alters the copied bytes.
  const std::pair<const char*, const char*> options[] = {
      {",", "utf-8"}, {"", ""}, {";", "latin1"}, {"\t", "no-such-encoding"}, {"||", "UTF-16"}};
  for (const auto& [delimiter, encoding] : options) {
    const auto fd = ingest_file(*engine_, path, delimiter, encoding);
    ASSERT_TRUE(fd) << delimiter << " " << encoding;
    EXPECT_EQ(contents(fd->get()), data) << delimiter << " " << encoding;
  }
}

TEST_F(IngestTest, FileOneByteOverTheBufferIsRefusedBeforeAnyCopy) {
  const std::string path = write_file("big.csv", std::string(kBufferLen + 1, 'x'));
  const auto before = open_fd_count();
  // The size check comes first, so nothing is opened and no "Initializing" line appears.
  const auto fd = ingest(path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind(), ServiceError::Kind::Ingestion);
  EXPECT_EQ(fd.error().display(), "Ingestion failed: File too large (1048577 > 1048576)");
  EXPECT_FALSE(logged_containing("Initializing"));
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(IngestTest, MissingPathNamesThePathAndTheSystemError) {
  const std::string path = dir_ + "/no such file.csv";
  const auto before = open_fd_count();
  const auto fd = ingest(path);
  ASSERT_FALSE(fd);
  // The path appears as given, spaces included, followed by the system's error text and number.
  EXPECT_EQ(fd.error().display(), "Ingestion failed: Failed to open " + path +
                                      ": No such file or directory (os error 2)");
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(IngestTest, OnlyRegularFilesAreIngested) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_with_writer = dir_ + "/fifo_with_writer";
  ASSERT_EQ(::mkfifo(fifo_with_writer.c_str(), 0600), 0);
  // A writer that never writes: opening for reading no longer waits, and reads find nothing.
  const UniqueFd writer(::open(fifo_with_writer.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());

  struct Case {
    std::string path;
    const char* kind;
  };
  // Without a writer a FIFO used to block the call for good; with one it gave an empty copy,
  // as /dev/null did.
  const Case cases[] = {
      {fifo, "a FIFO"},
      {fifo_with_writer, "a FIFO"},
      {dir_, "a directory"},
      {"/dev/null", "a character device"},
  };
  // Each kind is refused at open with its own kind named in the error, and no descriptor is left
  // open afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = open_fd_count();
    const auto fd = ingest(c.path);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().display(), "Ingestion failed: Failed to open " + c.path +
                                        ": not a regular file (" + c.kind + ")");
    EXPECT_EQ(open_fd_count(), before);
  }
  EXPECT_FALSE(logged_containing("Initializing"));
}

TEST_F(IngestTest, PathInTheLogLineCannotStartALineOfItsOwn) {
  // The file name holds a line feed; the log shows it as the two characters "\n", so the forged
  // text stays inside the one info line.
  const std::string path = write_file("a\nwarn [KESTO] forged.csv", "x\n1\n");
  expect_sealed_copy(ingest(path), "x\n1\n");
  EXPECT_TRUE(logged("info [KESTO] Initializing 3-Tier Ingestion for " + dir_ +
                     "/a\\nwarn [KESTO] forged.csv (Size: 4)"))
      << log_.str();
}

TEST_F(IngestTest, RelativePathIsResolvedFromTheWorkingDirectory) {
  const std::string data = "x\n1\n";
  write_file("relative.csv", data);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto fd = ingest("relative.csv");
  // The working directory is restored before any assertion can end the test early.
  std::filesystem::current_path(cwd);
  expect_sealed_copy(fd, data);
}

// When tier 1 fails in any way, tier 2 produces the memory file; the following call (a file of
// the same size, so a left-over completion would look like a success) gets its own content.
struct RingFailure {
  const char* name;
  IngestEngine::TestHooks hooks;
  // When null, the case also checks that no warning line is logged at all.
  const char* warning;  // nullptr: tier 1 gives up without a line
};

void PrintTo(const RingFailure& c, std::ostream* os) { *os << c.name; }

class IngestRingFailure : public IngestTest, public ::testing::WithParamInterface<RingFailure> {};

TEST_P(IngestRingFailure, SpliceTakesOverAndTheNextCallGetsItsOwnData) {
  const RingFailure& c = GetParam();
  // Both files have 200000 bytes, so a stale completion of 200000 from the first call would look
  // like a full read of the second.
  const std::size_t size = 200000;
  const std::string first = random_bytes(size, 1);
  const std::string second = random_bytes(size, 2);
  MemorySource source(first);
  engine_->set_test_hooks(c.hooks);
  // Counted after the source exists; the returned fd and next are still open at the end, hence
  // before + 2.
  const auto before = open_fd_count();

  const auto fd = ingest(source.path);
  expect_sealed_copy(fd, first);
  if (c.warning != nullptr) {
    EXPECT_TRUE(logged(c.warning)) << log_.str();
  } else {
    EXPECT_FALSE(logged_containing("warning")) << log_.str();
  }
  EXPECT_TRUE(logged(tier2_line(size))) << log_.str();
  // Tier 1 must not also report success for the file tier 2 copied.
  EXPECT_FALSE(logged_containing("io_uring ingestion complete"));

  // With the hooks cleared, the second call must go through the ring and log its own tier-1 line.
  engine_->set_test_hooks({});
  const auto next = ingest(write_file("second.csv", second));
  expect_sealed_copy(next, second);
  EXPECT_TRUE(logged(tier1_line(size))) << log_.str();
  EXPECT_EQ(open_fd_count(), before + 2);
}

// Each helper builds hooks for one way tier 1 can fail: a full submission queue, a failing submit,
// or a chosen completion result (nullopt meaning no completion).
IngestEngine::TestHooks sq_full() {
  IngestEngine::TestHooks h;
  h.sq_full = true;
  return h;
}
IngestEngine::TestHooks submit_fails() {
  IngestEngine::TestHooks h;
  h.submit_and_wait = [] { return -EIO; };
  return h;
}
IngestEngine::TestHooks completion(std::optional<std::int32_t> result) {
  IngestEngine::TestHooks h;
  h.completion = [result](std::int32_t) { return result; };
  return h;
}

// Only a result of exactly 200000 counts as success: -EBADF shows as result=-9, and both 199999
// and 200001 are refused.
INSTANTIATE_TEST_SUITE_P(
    Tier1, IngestRingFailure,
    ::testing::Values(
        RingFailure{"QueueFull", sq_full(), "warning [KESTO] io_uring SQ full. Falling to Tier 2."},
        RingFailure{"SubmitFails", submit_fails(),
                    "warning [KESTO] io_uring submit_and_wait failed: Input/output error (os error "
                    "5). Falling to Tier 2."},
        RingFailure{"NoCompletion", completion(std::nullopt), nullptr},
        RingFailure{"ErrorResult", completion(-EBADF),
                    "warning [KESTO] io_uring partial/failed read: result=-9, expected=200000. "
                    "Falling to Tier 2."},
        RingFailure{"ShortRead", completion(199999),
                    "warning [KESTO] io_uring partial/failed read: result=199999, "
                    "expected=200000. Falling to Tier 2."},
        RingFailure{"LongRead", completion(200001),
                    "warning [KESTO] io_uring partial/failed read: result=200001, "
                    "expected=200000. Falling to Tier 2."}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that never reached the kernel is handed to it by the next call. It must still read
// the file it was queued for, not whatever took over that descriptor number in between.
TEST_F(IngestTest, QueuedReadNeverReadsADescriptorThatTookItsNumber) {
  const std::string first = random_bytes(4096, 4);
  const std::string second = random_bytes(4096, 5);
  IngestEngine::TestHooks hooks;
  // -EINTR leaves the read queued, so the file is copied by tier 2 and the read waits for the next
  // call.
  hooks.submit_and_wait = [] { return -EINTR; };  // the read stays queued
  engine_->set_test_hooks(hooks);
  expect_sealed_copy(ingest(write_file("first.csv", first)), first);
  engine_->set_test_hooks({});

  int pipe_fds[2];
  // Made after the first call, so the pipe takes the lowest free numbers, possibly the one the
  // first read was queued with; nine bytes wait in it.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const UniqueFd reader(pipe_fds[0]);
  const UniqueFd writer(pipe_fds[1]);
  ASSERT_EQ(::write(writer.get(), "unrelated", 9), 9);

  expect_sealed_copy(ingest(write_file("second.csv", second)), second);
  char got[16] = {};
  // All nine bytes are still in the pipe, so the queued read consumed nothing from it.
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 9);
  EXPECT_STREQ(got, "unrelated");
}

TEST_F(IngestTest, ReleasingTheEngineCollectsAQueuedReadAndItsSource) {
  const std::string path = write_file("input.csv", "a\n1\n");
  const auto before = open_fd_count();
  {
    // The engine lives only in this block; leaving it with a read still queued must close
    // everything the engine opened.
    auto engine = IngestEngine::create(4096);
    ASSERT_TRUE(engine);
    IngestEngine::TestHooks hooks;
    hooks.submit_and_wait = [] { return -EINTR; };
    engine->set_test_hooks(hooks);
    const auto fd = ingest_file(*engine, path, ",", "utf-8");
    expect_sealed_copy(fd, "a\n1\n");
  }
  EXPECT_EQ(open_fd_count(), before);
}

// Tier 2 keeps what it copied when a later call stops early; the memory file keeps the size
// measured at the start, zero past the copied part.
TEST_F(IngestTest, SpliceThatStopsEarlyStillSealsWhatItCopied) {
  // The first copy call is capped at size / 2 = 50000 bytes; the cases then decide what the later
  // calls do.
  const std::size_t size = 100000;
  const std::string data = random_bytes(size, 3);
  struct Case {
    const char* name;
    std::size_t copied;
    bool fail_after_first;  // else: the source shrinks to `copied` after the first call
    const char* warning;
  };
  // A failure after the first call keeps 50000 bytes and logs a warning. A source truncated to
  // 75000 before the second call copies 25000 more, and then the copy ends with no warning.
  const Case cases[] = {
      {"later call fails", size / 2, true,
       "warning [KESTO] Mid-splice failure: Input/output error (os error 5)"},
      {"file shrinks", size * 3 / 4, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so each case's lines are checked alone.
    log_.str("");
    MemorySource source(data);
    int calls = 0;
    IngestEngine::TestHooks hooks;
    hooks.completion = [](std::int32_t) { return -EIO; };
    hooks.copy_file_range = [&](int in, off64_t* off_in, int out, off64_t* off_out, std::size_t len,
                                unsigned flags) -> ssize_t {
      if (++calls == 1) return ::copy_file_range(in, off_in, out, off_out, size / 2, flags);
      if (c.fail_after_first) {
        errno = EIO;
        return -1;
      }
      // The truncation happens once, just before the second call copies.
      if (calls == 2) {
        EXPECT_EQ(::ftruncate(source.fd.get(), static_cast<off_t>(c.copied)), 0);
      }
      return ::copy_file_range(in, off_in, out, off_out, len, flags);
    };
    engine_->set_test_hooks(hooks);

    const auto fd = ingest(source.path);
    // Example: 75000 copied bytes followed by 25000 zero bytes, the 100000 measured at the start.
    expect_sealed_copy(fd, data.substr(0, c.copied) + std::string(size - c.copied, '\0'));
    EXPECT_TRUE(logged(tier2_line(c.copied))) << log_.str();
    if (c.warning != nullptr) {
      EXPECT_TRUE(logged(c.warning)) << log_.str();
    }
  }
}

// Failures that end the call: the text, the kind, and no descriptor left open.
TEST_F(IngestTest, MappingTierFailuresEndTheCall) {
  // A 5000-byte file whose size is measured before the hooks run.
  const std::string path = write_file("input.csv", std::string(5000, 'y'));
  // A kernel attribute file is a regular file that claims a page of size, reads back less and
  // cannot be mapped. (A directory, used before, is now refused when it is opened.)
  const std::string attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
  // The file grows between the size check and the mapping, so the copy no longer fits.
  IngestEngine::TestHooks grow;
  grow.completion = [](std::int32_t) { return -EIO; };
  // Growing the file to 5003 bytes and then failing with EXDEV sends the call to the mapping tier,
  // which finds more data than the 5000 it measured.
  grow.copy_file_range = [path](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
    std::filesystem::resize_file(path, 5003);
    errno = EXDEV;
    return -1;
  };
  struct Case {
    const char* name;
    std::string path;
    IngestEngine::TestHooks hooks;
    ServiceError::Kind kind;
    std::string display;
  };
  // The attribute file needs no hooks, because the normal tiers already reach its failing mapping
  // (ENODEV, 19); the grown file is a SystemicSeizure, not an Ingestion error.
  const Case cases[] = {
      {"kernel attribute file",
       attribute,
       {},
       ServiceError::Kind::Ingestion,
       "Ingestion failed: Mmap fallback failed: No such device (os error 19)"},
      {"grown file", path, grow, ServiceError::Kind::SystemicSeizure,
       "CRITICAL: Systemic seizure: Data size (5003) exceeds pipe capacity (5000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::filesystem::exists(c.path)) continue;  // no /sys in this container
    engine_->set_test_hooks(c.hooks);
    const auto before = open_fd_count();
    const auto fd = ingest(c.path);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind(), c.kind);
    EXPECT_EQ(fd.error().display(), c.display);
    EXPECT_EQ(open_fd_count(), before);
  }
}

// Running out of descriptors at each step: the failure names the step, nothing stays open, and
// the engine keeps working afterwards.
TEST_F(IngestTest, DescriptorExhaustionAtEachStepLeaksNothing) {
  const std::string path = write_file("input.csv", "a\n1\n");
  // The kernel hands out the lowest free numbers; find the next three.
  std::vector<int> free_fds;
  // Probes upward from 0 and records the first three numbers with no open descriptor.
  for (int fd = 0; free_fds.size() < 3; ++fd) {
    // Only EBADF means the number is free; any other failure does not count.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) free_fds.push_back(fd);
  }
  struct Case {
    int allowed_new;
    std::string display;
  };
  // A soft limit of free_fds[n] allows exactly n new descriptors: 0 fails the open, 1 lets the
  // open succeed but fails the memfd, and 2 fails the dup.
  const Case cases[] = {
      {0, "Ingestion failed: Failed to open " + path + ": Too many open files (os error 24)"},
      {1, "CRITICAL: Systemic seizure: Failed to create memfd: cannot create a memfd"},
      {2, "Ingestion failed: Failed to dup FD"},
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed_new);
    const auto before = open_fd_count();
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(free_fds[static_cast<std::size_t>(c.allowed_new)]);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
    const auto fd = ingest(path);
    // Restored before the assertions, so a failure cannot leave the limit lowered.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().display(), c.display);
    EXPECT_EQ(open_fd_count(), before);
  }
  // After every limited call the same file still ingests normally.
  expect_sealed_copy(ingest(path), "a\n1\n");
}

}  // namespace
}  // namespace velkor::refinery
