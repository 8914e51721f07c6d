// The pimra-lite program as the hub and other callers run it: exit statuses, what goes to
// standard output and standard error, descriptors, formats and refused sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd/unique_fd.h"

// The parent's environment, copied into each child's environment by run().
extern char** environ;

namespace {

// status stays -1 when the child cannot be spawned or does not end through exit, for example when
// a signal kills it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;  //!< the child's peak resident memory
};

// The binary is found under VELKOR_BINARY_DIR, or relative to the working directory when that
// variable is unset.
std::string program_path() {
  const char* binary_dir = std::getenv("VELKOR_BINARY_DIR");
  return std::string(binary_dir != nullptr ? binary_dir : ".") + "/pimra-lite/pimra-lite";
}

// Runs the program with `args`; `stdout_path` replaces the captured standard output by a file,
// `extra_env` is added to the environment (replacing inherited entries of the same names), and
// descriptors opened without close-on-exec are inherited.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
            const char* stdout_path = nullptr) {
  // The pipes are close-on-exec so the child does not inherit the parent's ends; dup2 onto
  // descriptors 1 and 2 gives the child copies without that flag.
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the child never waits on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_path != nullptr) {
    // Opened without O_CREAT, so the file must already exist, as /dev/full does.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  const std::string program = program_path();
  // argv[0] is the daemon's name, not the binary's path; the usage checks look for this name.
  std::vector<std::string> argv_text = {"pimra-vision-daemon"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // The part before the first '=', or the whole entry when there is none.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // Inherited entries overridden by extra_env are skipped, and the extra entries are added after
  // the rest.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& x) {
      return name_of(x) == name_of(entry);
    });
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; 0 means the child started.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its write ends next, so that each pipe reaches end of file once the child's
  // copies close.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  EXPECT_EQ(spawned, 0) << program;
  // Both pipes are drained together so that neither can fill up and stall the child.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  // Waits with no timeout until both pipes end; when the spawn failed the loop is skipped.
  while (spawned == 0 && open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A negative fd marks a finished pipe; poll ignores negative descriptors and reports no
      // events for them.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      // A read of 0 at end of file, or an error, retires that pipe; a hang-up also wakes poll and
      // then reads 0.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wait_status = 0;
  rusage usage{};
  // wait4 reaps the child and fills its resource usage; the status is taken only for a normal
  // exit.
  if (spawned == 0 && ::wait4(pid, &wait_status, 0, &usage) == pid && WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  }
  // On Linux ru_maxrss is given in kilobytes.
  outcome.max_rss_kib = usage.ru_maxrss;
  return outcome;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// rfind with position 0 checks only the start of the string: the PNG's eight-byte signature, or
// the start bytes of a JPEG.
bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }
bool is_jpeg(const std::string& bytes) { return bytes.rfind("\xff\xd8\xff", 0) == 0; }

// Adds 6 bits per base64 character and emits a byte whenever 8 or more are held; '=', line feeds
// and any other characters are skipped. For "TWE=", T (19) and W (22) give 12 bits and the byte 77
// ('M'), then E (4) gives 10 bits and the byte 97 ('a'). Only the low bits of bits are read, so
// its overflow on long text does no harm.
std::string base64_decode(const std::string& text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

class Program : public ::testing::Test {
 protected:
  // Each test gets its own directory and a 5000-point wave CSV.
  void SetUp() override {
    char pattern[] = "/tmp/pimra-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    csv_ = write("wave.csv", wave_csv(5000));
  }
  void TearDown() override {
    for (const std::string& path : made_) ::unlink(path.c_str());
    ::rmdir(dir_.c_str());
  }
  // Records the path for TearDown whether or not a file is ever created there; unlinking a path
  // that does not exist just fails.
  std::string path(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  std::string write(const std::string& name, const std::string& contents) {
    const std::string file = path(name);
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }
  // After a header, values 0 to 99 alternate in sign every hundred lines, so n lines give n
  // points; for example, i = 150 gives -50.
  static std::string wave_csv(int n) {
    std::string text = "value\n";
    for (int i = 0; i < n; ++i)
      text += std::to_string((i % 100) * ((i / 100) % 2 == 0 ? 1 : -1)) + "\n";
    return text;
  }
  std::string dir_;
  std::string csv_;
  std::vector<std::string> made_;
};

// Runs that end early must give the right status and, where given, the exact standard error: 1 for
// failures during the run, 2 for option errors, 0 for version.
TEST_F(Program, StatusesAndMessagesOfRunsThatEndEarly) {
  const std::string not_utf8 = write("latin1.csv", "value\n1\n2\n3\xe9\n");
  const std::string header_only = write("header.csv", "value\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error; empty: only the status is checked
    std::string out;
  };
  // Invalid UTF-8 leads to no points rather than stopping at once. A bad image size is checked
  // only after the 5000 points are parsed.
  const std::vector<Case> cases = {
      {"no arguments", {}, 1, "[PIMRA_DAEMON] ERROR: Either --fd or --file is required\n", ""},
      {"missing file",
       {"--file", dir_ + "/missing.csv"},
       1,
       "[PIMRA_DAEMON] ERROR: Failed to read input file \"" + dir_ +
           "/missing.csv\": No such file or directory (os error 2)\n"
           "Error: Os { code: 2, message: \"No such file or directory\" }\n",
       ""},
      {"descriptor -1",
       {"--fd", "-1"},
       1,
       "[PIMRA_DAEMON] ERROR: Failed to read input descriptor -1: Bad file descriptor (os error "
       "9)\nError: Os { code: 9, message: \"Bad file descriptor\" }\n",
       ""},
      {"not UTF-8",
       {"--file", not_utf8},
       1,
       "[PIMRA] ERROR: memfd data is not valid UTF-8\n[PIMRA_DAEMON] Parsed 0 data points.\n"
       "[PIMRA_DAEMON] ERROR: No valid data points found.\n",
       ""},
      {"no data points",
       {"--file", header_only},
       1,
       "[PIMRA_DAEMON] Parsed 0 data points.\n[PIMRA_DAEMON] ERROR: No valid data points found.\n",
       ""},
      {"zero width",
       {"--file", csv_, "--width", "0"},
       1,
       "[PIMRA_DAEMON] Parsed 5000 data points.\n[PIMRA_DAEMON] ERROR: Invalid image size 0x400: "
       "width and "
       "height must be between 1 and 8192\n",
       ""},
      {"height above 8192",
       {"--file", csv_, "--height", "8193"},
       1,
       "[PIMRA_DAEMON] Parsed 5000 data points.\n[PIMRA_DAEMON] ERROR: Invalid image size "
       "1000x8193: width and "
       "height must be between 1 and 8192\n",
       ""},
      {"-f takes a number", {"-f", csv_}, 2, "", ""},
      {"negative width", {"--width", "-5"}, 2, "", ""},
      {"descriptor beyond 32 bits", {"--fd", "2147483648"}, 2, "", ""},
      {"repeated option", {"--file", csv_, "--file", csv_}, 2, "", ""},
      {"version", {"--version"}, 0, "", "pimra-lite 0.5.0\n"},
  };
  // Standard output is compared for every case, so only the version run may print to it.
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
    if (!c.err.empty()) {
      EXPECT_EQ(outcome.err, c.err) << c.name;
    }
    // Option errors must show the usage text on standard error.
    if (c.status == 2) {
      EXPECT_NE(outcome.err.find("Usage: pimra-vision-daemon"), std::string::npos) << c.name;
    }
    EXPECT_EQ(outcome.out, c.out) << c.name;
  }
  // Help goes to standard output with status 0 and nothing on standard error.
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: pimra-vision-daemon [OPTIONS]"), std::string::npos);
}

// "png" gives a PNG, while "Png" and a missing format give a JPEG, whatever the output path's
// extension.
TEST_F(Program, AsTheHubRunsItTheImageFileIsWrittenAndNothingPrinted) {
  struct Case {
    std::optional<std::string> format;
    const char* file_name;
    bool png;
  };
  // Which text gives which encoding is the encoder's table; here: the whole program obeys it,
  // whatever the extension of the path.
  for (const Case& c : {Case{"png", "a.png", true}, Case{"Png", "b.png", false},
                        Case{std::nullopt, "c.png", false}}) {
    const std::string output = path(c.file_name);
    // The file is filled beforehand, so the image's signature must begin the file after the run.
    std::ofstream(output) << std::string(100, 'x');  // created beforehand, as the hub does
    std::vector<std::string> args = {"--file",  csv_,  "--output", output,
                                     "--width", "320", "--height", "200"};
    if (c.format) args.insert(args.end(), {"--format", *c.format});
    const Outcome outcome = run(args);
    ASSERT_EQ(outcome.status, 0) << c.file_name << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // find returns 0 only when the parsed line opens standard error.
    EXPECT_EQ(outcome.err.find("[PIMRA_DAEMON] Parsed 5000 data points.\n"), 0u) << outcome.err;
    const std::string image = read_file(output);
    EXPECT_EQ(is_png(image), c.png) << c.file_name;
    EXPECT_EQ(is_jpeg(image), !c.png) << c.file_name;
  }
}

// Without --output, standard output is one line of base64. Its length without the line feed is a
// multiple of 4, and it decodes to a PNG of the default 1000x400.
TEST_F(Program, WithoutOutputOneBase64LineOfTheImage) {
  const Outcome outcome = run({"--file", csv_, "--format", "png"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
  EXPECT_EQ((outcome.out.size() - 1) % 4, 0u);
  const std::string image = base64_decode(outcome.out);
  ASSERT_TRUE(is_png(image));
  // The simplified libpng API needs version set before begin_read, which reads the header for the
  // size; png_image_free releases what it allocated.
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, image.data(), image.size()));
  EXPECT_EQ(decoded.width, 1000u);
  EXPECT_EQ(decoded.height, 400u);
  png_image_free(&decoded);
}

// Created without MFD_CLOEXEC, the memory file is inherited by the child at the same number.
TEST_F(Program, InheritedDescriptorIsReadAndWinsOverTheFile) {
  const int memfd = ::memfd_create("csv", 0);  // inherited by the child
  ASSERT_GE(memfd, 0);
  const std::string text = wave_csv(300);
  ASSERT_EQ(::write(memfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const std::string output = path("fd.png");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-f", std::to_string(memfd)},
        std::vector<std::string>{"--fd", std::to_string(memfd), "--file", dir_ + "/missing.csv"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(),
                {"--format", "png", "--output", output, "--width", "100", "--height", "50"});
    const Outcome outcome = run(full);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("[PIMRA_DAEMON] Parsed 300 data points.\n"), 0u) << outcome.err;
    EXPECT_TRUE(is_png(read_file(output)));
  }
  ::close(memfd);
}

// An output path in a missing directory ends with status 1, a display line, then a debug line
// wrapping the system error in Other.
TEST_F(Program, FailuresAfterTheDrawingAreReported) {
  const Outcome unwritable = run({"--file", csv_, "--output", dir_ + "/no/such/dir/out.jpg",
                                  "--width", "64", "--height", "32"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(
      unwritable.err.find(
          "[PIMRA_DAEMON] ERROR: Failed to write output file: No such file or directory "
          "(os error 2)\nError: Other(Os { code: 2, message: \"No such file or directory\" })\n"),
      std::string::npos)
      << unwritable.err;

  // A full standard output cannot take the base64 line: the run aborts.
  const Outcome full = run({"--file", csv_, "--width", "64", "--height", "32"}, {}, "/dev/full");
  // Writing to /dev/full fails for lack of space; the run ends with 101, a status apart from the
  // usual failure status 1.
  EXPECT_EQ(full.status, 101) << full.err;

  // Without a usable GPU driver there is no adapter.
  const Outcome no_gpu =
      run({"--file", csv_, "--output", path("never.jpg")}, {"LIBGL_DRIVERS_PATH=/nonexistent"});
  // With the driver path pointing nowhere, the GL library finds no driver and the run ends with
  // 101 and the adapter message.
  EXPECT_EQ(no_gpu.status, 101);
  EXPECT_NE(no_gpu.err.find("Failed to find an appropriate adapter"), std::string::npos)
      << no_gpu.err;
}

// The count is checked while parsing: an input far beyond the limit is refused at the first point
// past it, before its points fill memory (60 million points would take 480 MB).
TEST_F(Program, MorePointsThanTheReductionCanBindAreRefusedEarly) {
  // Sixty million lines of "1", 120 MB of text.
  const std::string text = "value\n" + [] {
    std::string lines;
    lines.reserve(2 * 60'000'000);
    for (int i = 0; i < 60'000'000; ++i) lines += "1\n";
    return lines;
  }();
  // Without MFD_CLOEXEC the child inherits it; UniqueFd closes the parent's copy at the end of the
  // test.
  const velkor::UniqueFd memfd(::memfd_create("csv", MFD_ALLOW_SEALING));  // inherited
  ASSERT_TRUE(memfd.valid());
  ASSERT_EQ(::write(memfd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Sealed against shrinking and writing, so the child maps the text rather than copying it, as
  // TextOutlivesChangesToTheFile shows for map_input.
  ASSERT_EQ(::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE), 0);
  const Outcome outcome = run({"--fd", std::to_string(memfd.get()), "--output", path("big.jpg")});
  EXPECT_EQ(outcome.status, 1);
  // The limit, 16,777,216 points, is 2^24; at 8 bytes a point that is 128 MiB.
  EXPECT_EQ(outcome.err, "[PIMRA_DAEMON] ERROR: Too many data points: more than 16777216\n");
  // The text (120 MB, shared with this process) and at most the limit's 128 MiB of points.
  EXPECT_LT(outcome.max_rss_kib, 400 * 1024) << outcome.max_rss_kib;
}

// The library logger takes its filter from SPDLOG_LEVEL and its colours from NO_COLOR, as the
// services do; the device announces itself at info level.
TEST_F(Program, LibraryRecordsFollowTheSystemsLogVariables) {
  const std::string small = write("small.csv", wave_csv(50));
  struct Case {
    std::vector<std::string> env;
    bool info_line;
    bool coloured;
  };
  // An empty SPDLOG_LEVEL shows no info record, "gpu=info" enables one logger, "info" enables all,
  // and "gui=info" names another logger so the gpu record stays hidden. An empty NO_COLOR leaves
  // colour on, but the first row logs nothing to colour.
  const std::vector<Case> cases = {
      {{"SPDLOG_LEVEL=", "NO_COLOR="}, false, false},
      {{"SPDLOG_LEVEL=gpu=info", "NO_COLOR="}, true, true},
      {{"SPDLOG_LEVEL=info", "NO_COLOR=1"}, true, false},
      {{"SPDLOG_LEVEL=gui=info", "NO_COLOR=1"}, false, false},
  };
  for (const Case& c : cases) {
    const Outcome outcome =
        run({"--file", small, "--output", path("log.jpg"), "--width", "64", "--height", "32"},
            c.env);
    const std::string label = c.env[0] + " " + c.env[1];
    EXPECT_EQ(outcome.status, 0) << label << "\n" << outcome.err;
    // This text marks the device's info record.
    EXPECT_EQ(outcome.err.find(" gpu] EGL ") != std::string::npos, c.info_line)
        << label << "\n" << outcome.err;
    // ESC followed by '[' starts a terminal colour sequence.
    EXPECT_EQ(outcome.err.find("\x1b[") != std::string::npos, c.coloured)
        << label << "\n" << outcome.err;
    // The device opens while the input is parsed, but its records come where it is taken.
    if (c.info_line) {
      // The parsed line must come before the device's record.
      EXPECT_LT(outcome.err.find("[PIMRA_DAEMON] Parsed 50 data points.\n"),
                outcome.err.find(" gpu] EGL "))
          << outcome.err;
    }
  }
  // A run that ends before it takes the device shows nothing of it.
  const Outcome no_points =
      run({"--file", write("header.csv", "value\n")}, {"SPDLOG_LEVEL=trace", "NO_COLOR=1"});
  // Even at trace level nothing of the device appears when the run ends before taking it.
  EXPECT_EQ(no_points.status, 1);
  EXPECT_EQ(no_points.err,
            "[PIMRA_DAEMON] Parsed 0 data points.\n"
            "[PIMRA_DAEMON] ERROR: No valid data points found.\n");
}

}  // namespace
