#include "fd/unique_fd.h"

#include <unistd.h>

namespace velkor {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close() releases the descriptor even when it reports EINTR on Linux: never retry it.
  if (old >= 0) ::close(old);
}

}  // namespace velkor
