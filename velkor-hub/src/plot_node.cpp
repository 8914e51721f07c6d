// The PimraPlot node (see plot_node.h). Both programs it starts, the renderer and the desktop
// opener, get the standard streams and no other descriptor: the run's memory files hold data
// sets of up to 1 GiB, and an opener can outlive the run by hours.
#include "plot_node.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "executor.h"
#include "fd/io.h"
#include "fd/mapping.h"
#include "fd/os_error.h"
#include "fd/unique_fd.h"
#include "log/log.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"

extern char** environ;

namespace velkor::hub {
namespace {

constexpr std::string_view kLogTarget = "velkor_hub::executor";
constexpr std::uint32_t kDefaultWidth = 1000;
constexpr std::uint32_t kDefaultHeight = 400;

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get(kLogTarget);
  return *instance;
}

std::unexpected<ServiceError> seizure(std::string text) {
  return fail(ServiceError::systemic_seizure(std::move(text)));
}

// ---- Parameters ----------------------------------------------------------------------------

//! The "format" parameter, "sparkline" unless it is a string; one holding a NUL is refused.
Result<std::string> format_param(const nlohmann::json& params, std::uint32_t node_id) {
  const auto it = params.find("format");
  if (it == params.end() || !it->is_string()) return "sparkline";
  const auto& format = it->get_ref<const std::string&>();
  if (auto whole = refuse_nul(format, "format", node_id, "PimraPlot"); !whole) {
    return std::unexpected(std::move(whole.error()));
  }
  return format;
}

//! A JSON number that is a non-negative integer gives its low 32 bits; anything else the default.
std::uint32_t dimension_param(const nlohmann::json& params, const char* key,
                              std::uint32_t fallback) {
  const auto it = params.find(key);
  if (it == params.end()) return fallback;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // Values built in code rather than parsed may hold a non-negative signed integer.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return fallback;
}

std::string output_extension(std::string_view format) {
  std::string lower(format);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "png" ? "png" : "jpg";
}

// ---- Files under /tmp ----------------------------------------------------------------------

//! Creates `path` as a new file that only its owner can read and write. An entry left there is
//! removed first; O_EXCL|O_NOFOLLOW then refuse whatever could not be removed (a link that
//! another user planted in the sticky /tmp) rather than write through it. Fails with errno.
std::expected<UniqueFd, int> create_owner_only(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  // The creation mask may have taken the owner's write bit, which the renderer needs.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno);
  return fd;
}

//! Copies the whole file behind `fd` into a new owner-only file at `path`.
Result<void> write_input_copy(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return seizure("Failed to stat input FD: " + last_os_error_text());
  const auto size = static_cast<std::size_t>(info.st_size);
  Mapping mapping;
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return seizure("Failed to mmap input FD: " + last_os_error_text());
    mapping = Mapping(addr, size, size);
  }
  auto copy = create_owner_only(path);
  if (!copy) return seizure("Failed to write temp file: " + os_error_text(copy.error()));
  // write() reads the mapping in the kernel: should the producer's file shrink meanwhile, the
  // write fails with EFAULT instead of the hub taking SIGBUS.
  const auto* bytes = static_cast<const char*>(mapping.data());
  if (auto written = write_all(copy->get(), std::string_view(bytes, size)); !written) {
    return seizure("Failed to write temp file: " + written.error());
  }
  return {};
}

//! A non-empty regular file: the hub created the output empty, so an empty one was not written.
bool image_written(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

//! The empty output file that the hub made for the renderer. Unless the node succeeds, it is
//! removed while still empty, so that failed runs leave no empty images behind.
class OutputPlaceholder {
 public:
  explicit OutputPlaceholder(std::string path) : path_(std::move(path)) {}
  OutputPlaceholder(const OutputPlaceholder&) = delete;
  OutputPlaceholder& operator=(const OutputPlaceholder&) = delete;
  ~OutputPlaceholder() {
    struct stat info {};
    if (!keep_ && ::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == 0) {
      ::unlink(path_.c_str());
    }
  }
  void keep() noexcept { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// ---- The renderer --------------------------------------------------------------------------

//! The renderer program: PIMRA_VISION_DAEMON_BIN, else pimra-vision-daemon beside the hub.
Result<std::string> renderer_program() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return seizure("Failed to get exe path: " + os_error_text(error.value()));
  if (const char* configured = std::getenv("PIMRA_VISION_DAEMON_BIN");
      configured != nullptr && text::is_valid_utf8(configured)) {
    return configured;
  }
  const std::string dir = exe.has_parent_path() ? text::to_valid_utf8(exe.parent_path().native())
                                                : std::string("/usr/bin");
  return dir + "/pimra-vision-daemon";
}

//! A started child process, killed and reaped if it is dropped before it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  //! Blocks until the child ends; its wait status.
  int wait() noexcept {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  void kill_and_wait() noexcept {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

//! The descriptor that becomes readable once `cancel` fires; none without a cancellable.
class CancelWatch {
 public:
  explicit CancelWatch(GCancellable* cancel) : cancel_(cancel) {
    if (cancel_ != nullptr) watching_ = g_cancellable_make_pollfd(cancel_, &poll_fd_) != FALSE;
  }
  ~CancelWatch() {
    if (watching_) g_cancellable_release_fd(cancel_);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  //! False when a cancellable was given but its descriptor could not be made.
  [[nodiscard]] bool ready() const noexcept { return cancel_ == nullptr || watching_; }
  [[nodiscard]] int fd() const noexcept { return watching_ ? poll_fd_.fd : -1; }

 private:
  GCancellable* cancel_;
  GPollFD poll_fd_{};
  bool watching_ = false;
};

//! How much of the renderer's standard error the hub keeps for its error text: a renderer can
//! write without end, and the text travels in a reply that the bus must accept.
constexpr std::size_t kKeptErrorOutput = 4096;

//! The start of a child's output, and how much it wrote in all; the rest is read and dropped.
class OutputHead {
 public:
  void add(std::string_view bytes) {
    total_ += bytes.size();
    // A few bytes more than are shown, so that a character at the cut is seen whole.
    const std::size_t room = kKeptErrorOutput + 4 - std::min(head_.size(), kKeptErrorOutput + 4);
    head_.append(bytes.substr(0, room));
  }

  //! The output as valid UTF-8, at most kKeptErrorOutput bytes of it, saying so when cut.
  [[nodiscard]] std::string text() const {
    const std::string valid = text::to_valid_utf8(head_);
    if (total_ <= kKeptErrorOutput && valid.size() <= kKeptErrorOutput) return valid;
    const std::string_view shown = text::utf8_prefix(valid, kKeptErrorOutput);
    return std::string(shown) + std::string(text::kCutMark) + " (cut: " + std::to_string(total_) +
           " bytes in all, the first " + std::to_string(shown.size()) + " shown)";
  }

 private:
  std::string head_;
  std::size_t total_ = 0;
};

struct RendererResult {
  bool cancelled = false;
  int wait_status = 0;
  OutputHead standard_error;
};

std::unexpected<ServiceError> spawn_failure(std::string_view why) {
  return seizure("Failed to spawn pimra-vision-daemon: " + std::string(why));
}

//! Runs the renderer to its end, reading its standard output (discarded) and standard error
//! together so that neither pipe fills up and stalls it. No time limit; only `cancel` stops it.
Result<RendererResult> run_renderer(const std::string& program, std::vector<std::string> args,
                                    GCancellable* cancel) {
  CancelWatch watch(cancel);
  if (!watch.ready()) return spawn_failure("cannot watch for the hub's shutdown");
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return spawn_failure(last_os_error_text());
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return spawn_failure(last_os_error_text());
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  // Close every other descriptor explicitly: the run's memory files are not close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  std::string name = "pimra-vision-daemon";
  std::vector<char*> argv{name.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks a program name without a slash up on the search path.
  if (const int error =
          ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
      error != 0) {
    return spawn_failure(os_error_text(error));
  }
  Child child(pid);
  out_write.reset();
  err_write.reset();

  RendererResult result;
  std::array<pollfd, 3> fds{{{out_read.get(), POLLIN, 0},
                             {err_read.get(), POLLIN, 0},
                             {watch.fd(), POLLIN, 0}}};
  std::array<char, 64 * 1024> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return spawn_failure(last_os_error_text());  // `child` is killed and reaped
    }
    if (fds[2].revents != 0) {
      child.kill_and_wait();
      result.cancelled = true;
      return result;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return spawn_failure(last_os_error_text());
      if (n == 0) {
        fds[i].fd = -1;  // poll skips it from now on
      } else if (i == 1) {
        result.standard_error.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
    }
  }
  result.wait_status = child.wait();
  return result;
}

// ---- The opener ----------------------------------------------------------------------------

//! In a forked child: sends errno over the report pipe. Async-signal-safe.
void report_errno(int fd, int error) noexcept {
  [[maybe_unused]] const ssize_t ignored = ::write(fd, &error, sizeof error);
}

//! Starts `xdg-open image` without waiting for it. It runs as a grandchild that init adopts
//! and reaps, so a long-running hub collects no zombies; the intermediate child is reaped at
//! once. A close-on-exec pipe brings back the errno of a failed start, or EOF once exec worked.
std::expected<void, int> launch_opener(const std::string& image) {
  // Everything the children use is made here: after fork() in a multi-threaded process they
  // may make async-signal-safe calls only.
  std::string program = "xdg-open";
  std::string argument = image;
  std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
  rlimit files{};
  const int highest_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(files.rlim_cur) - 1
                             : 65535;

  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(errno);
  if (middle == 0) {
    const pid_t opener = ::_Fork();
    if (opener < 0) report_errno(report[1], errno);
    if (opener != 0) ::_exit(0);
    // The opener: keep the standard streams and the report pipe (moved to 3), close the rest.
    constexpr int kReportFd = STDERR_FILENO + 1;
    if (report[1] != kReportFd && ::dup3(report[1], kReportFd, O_CLOEXEC) < 0) ::_exit(127);
    if (::close_range(kReportFd + 1, ~0U, 0) != 0) {
      for (int fd = kReportFd + 1; fd <= highest_fd; ++fd) ::close(fd);
    }
    ::execvp(argv[0], argv.data());
    report_errno(kReportFd, errno);
    ::_exit(127);
  }
  report_write.reset();
  Child(middle).wait();
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
  return {};
}

}  // namespace

Result<void> run_plot_node(const ParsedNode& node, const NodeOutputs& outputs,
                           GCancellable* cancel) {
  const std::uint32_t id = node.node_id;
  if (node.inputs.empty()) {
    return seizure("Node " + std::to_string(id) + ": PimraPlot requires input");
  }
  const int stored = outputs.find(node.inputs.front());
  if (stored < 0) {
    return seizure("Node " + std::to_string(id) + ": Missing input handle for PimraPlot");
  }

  auto format_text = format_param(node.params, id);
  if (!format_text) return std::unexpected(std::move(format_text.error()));
  const std::string& format = *format_text;
  const std::uint32_t width = dimension_param(node.params, "width", kDefaultWidth);
  const std::uint32_t height = dimension_param(node.params, "height", kDefaultHeight);
  logger().info("Node {}: PimraPlot rendering (format: {}, input_fd: {}, dims: {}x{})", id,
                log::escaped(format), stored, width, height);

  const std::string input_path = "/tmp/velkor-plot-" + std::to_string(id) + ".dat";
  const std::string output_path =
      "/tmp/pimra-output-" + std::to_string(id) + "." + output_extension(format);

  const UniqueFd input(::fcntl(stored, F_DUPFD_CLOEXEC, 0));
  if (!input) return seizure("dup() failed: " + last_os_error_text());
  if (auto copied = write_input_copy(input.get(), input_path); !copied) return copied;

  auto program = renderer_program();
  if (!program) return std::unexpected(std::move(program.error()));
  auto output_file = create_owner_only(output_path);
  if (!output_file) {
    return seizure("Failed to create output file " + output_path + ": " +
                   os_error_text(output_file.error()));
  }
  output_file->reset();
  OutputPlaceholder placeholder(output_path);

  auto rendered = run_renderer(*program,
                               {"--file", input_path, "--format", format, "--output", output_path,
                                "--width", std::to_string(width), "--height",
                                std::to_string(height)},
                               cancel);
  if (!rendered) return std::unexpected(std::move(rendered.error()));  // the copy stays
  ::unlink(input_path.c_str());
  if (rendered->cancelled) {
    // The renderer may have written part of an image: nothing of this run stays.
    ::unlink(output_path.c_str());
    return seizure("PimraPlot stopped: the hub is shutting down");
  }
  const int status = rendered->wait_status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return seizure("PimraPlot failed: " + rendered->standard_error.text());
  }
  if (!image_written(output_path)) {
    return seizure("PimraPlot: Output file not created at " + output_path);
  }
  placeholder.keep();
  logger().info("Node {}: PimraPlot completed, output: {}", id, output_path);

  if (auto opened = launch_opener(output_path); opened) {
    logger().info("Node {}: Launched xdg-open for visualization", id);
  } else {
    logger().info("Node {}: Failed to launch xdg-open: {}", id, os_error_text(opened.error()));
  }
  return {};
}

}  // namespace velkor::hub
