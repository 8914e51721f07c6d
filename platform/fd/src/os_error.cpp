#include "fd/os_error.h"

#include <cerrno>
#include <cstring>

namespace velkor {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be into `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace velkor
