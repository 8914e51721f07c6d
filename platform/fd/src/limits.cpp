// raise_open_file_limit: see limits.h.
#include "fd/limits.h"

#include <sys/resource.h>

#include "fd/os_error.h"

namespace velkor {

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected("cannot read the open-file limit: " + last_os_error_text());
  }
  // Nothing is changed when the soft limit already reaches the hard one.
  if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
  // Raising the soft limit up to the hard limit needs no privilege, so setrlimit fails only in
  // unusual cases.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected("cannot raise the open-file limit to " +
                           std::to_string(limit.rlim_max) + ": " + last_os_error_text());
  }
  return limit.rlim_cur;
}

}  // namespace velkor
