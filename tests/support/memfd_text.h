// Test helpers shared by the unit and bus tests: memory files holding a given text, and reading
// one back.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fd/unique_fd.h"

namespace velkor::testing {

//! A new memory file holding `text`, its position rewound.
inline UniqueFd memfd_with(std::string_view text) {
  UniqueFd fd(memfd_create("test_input.csv", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  std::size_t done = 0;
  while (fd && done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) return UniqueFd();
    done += static_cast<std::size_t>(n);
  }
  if (fd) ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

//! The whole content of the file behind `fd`, read from offset 0 (the position is unchanged).
inline std::string file_text(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

//! The read end of a pipe (its write end closed): a descriptor that cannot be mapped.
inline UniqueFd unmappable_fd() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

}  // namespace velkor::testing
