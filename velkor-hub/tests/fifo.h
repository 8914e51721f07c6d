// A named pipe that a test holds open at both ends, for the scripts it has programs run: a script
// writes a line into one to say where it has got to, and the test waits for that line; or a
// script blocks reading one until the test closes its end (on every way out of the test), so
// that it lasts exactly as long as the test needs it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "fd/unique_fd.h"
#include "support/hang_guard.h"

namespace velkor::hub::testing {

class Fifo {
 public:
  //! Makes the pipe at `path` and opens it; valid() tells whether both worked.
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (made_) {
      // Read and write: a script's open for either end never waits, and the test can read.
      fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
  }
  //! Removes the pipe, if it made one: a file that was at the path before is left alone.
  ~Fifo() {
    if (made_) ::unlink(path_.c_str());
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  //! The next line written into the pipe, without its end; nothing if none came within
  //! `limit`, a guard against a hang rather than a measure.
  std::optional<std::string> read_line(
      std::chrono::milliseconds limit = velkor::testing::kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!fd_) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline > now ? deadline - now : std::chrono::milliseconds(0));
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        if (left.count() == 0) return std::nullopt;
        continue;
      }
      char bytes[256];
      const ssize_t n = ::read(fd_.get(), bytes, sizeof bytes);
      if (n > 0) buffer_.append(bytes, static_cast<std::size_t>(n));
    }
  }

  //! Closes the test's end: a script blocked reading the pipe reads its end and goes on.
  void close() { fd_.reset(); }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace velkor::hub::testing
