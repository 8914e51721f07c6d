/*
 * Loops around write and pread so callers get every byte or an error, retrying interrupted calls.
 */
#include "fd/io.h"

#include <unistd.h>

#include <cerrno>

#include "fd/os_error.h"

namespace velkor {

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, int> pread_up_to(int fd, char* out, std::size_t n, std::size_t offset) {
  std::size_t got = 0;
  while (got < n) {
    // Each retry reads at offset + got, so a short read continues where it stopped; pread leaves
    // the file position unchanged.
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A zero return is end of file: the shorter count is returned, not an error.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace velkor
