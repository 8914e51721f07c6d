/*
 * Adjusts glibc's allocator: a one-time re-execution that turns on huge-page malloc, and options
 * that keep freed memory in the heap.
 */
#include "main/heap_policy.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace pimra {

void restart_with_huge_page_malloc(char** argv) {
  constexpr const char* kVariable = "GLIBC_TUNABLES";
  const char* current = std::getenv(kVariable);
  // A tunable already present ends the restart loop after the second start.
  if (current != nullptr && std::strstr(current, "glibc.malloc.hugetlb") != nullptr) return;
  const std::optional<std::string> before =
      current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  // GLIBC_TUNABLES separates entries with colons, so an existing value keeps its entries.
  std::string tunables = before && !before->empty() ? *before + ":" : "";
  tunables += "glibc.malloc.hugetlb=1";
  if (::setenv(kVariable, tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted (no /proc, say): run on as we are, with the environment as it was.
  if (before) {
    ::setenv(kVariable, before->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
}

void keep_freed_memory_for_reuse() {
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

}  // namespace pimra
