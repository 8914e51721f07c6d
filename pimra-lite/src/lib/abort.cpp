/*
 * Writes a last line to standard error and ends the process at once.
 */
#include "lib/abort.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace pimra {

void abort_run(std::string_view line) {
  std::string text(line);
  text += '\n';
  // _exit skips stdio flushing, so pending standard output is flushed first.
  std::fflush(stdout);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(kAbortStatus);
}

}  // namespace pimra
