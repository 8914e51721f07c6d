/*
 * Unmaps the full mapped length, which may exceed the readable size, then empties the handle.
 */
#include "fd/mapping.h"

#include <sys/mman.h>

namespace velkor {

void Mapping::reset() noexcept {
  if (addr_ != nullptr) ::munmap(addr_, mapped_len_);
  addr_ = nullptr;
  mapped_len_ = 0;
  size_ = 0;
}

}  // namespace velkor
