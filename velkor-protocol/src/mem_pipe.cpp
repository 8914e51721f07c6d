/*
 * Manages an anonymous memory file sized to a fixed capacity, for handing data to another process.
 * create makes the memfd with sealing allowed and sets its length. write copies the bytes in
 * through a temporary shared mapping, flushes it, releases the mapping and then seals the file
 * against shrinking and writing. Once sealed, the file cannot be mapped for shared writing again,
 * so a later write fails at mmap.
 */
#include "velkor_protocol/mem_pipe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd/mapping.h"
#include "fd/os_error.h"

namespace velkor {

Result<MemPipe> MemPipe::create(std::uint64_t capacity) {
  // MFD_ALLOW_SEALING is what lets seal add seals later; without it F_ADD_SEALS fails.
  UniqueFd fd(::memfd_create("sovereign_pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(ServiceError::systemic_seizure("Failed to create memfd: cannot create a memfd"));
  int rc;
  // ftruncate is retried while it is interrupted by a signal.
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(capacity));
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    return fail(ServiceError::systemic_seizure("Failed to set memfd length: " + last_os_error_text()));
  }
  return MemPipe(capacity, std::move(fd));
}

Result<void> MemPipe::write(std::span<const std::byte> data) {
  if (data.size() > capacity_) {
    return fail(ServiceError::systemic_seizure("Data size (" + std::to_string(data.size()) +
                                               ") exceeds pipe capacity (" +
                                               std::to_string(capacity_) + ")"));
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) == -1) {
    return fail(ServiceError::systemic_seizure("Failed to mmap memfd (RW): " + last_os_error_text()));
  }
  // The mapping covers the file's current length rather than the data size. A zero-length mmap is
  // invalid, so at least one byte is mapped.
  const std::size_t length = static_cast<std::size_t>(st.st_size);
  const std::size_t map_len = length == 0 ? 1 : length;
  void* addr = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (addr == MAP_FAILED) {
    return fail(ServiceError::systemic_seizure("Failed to mmap memfd (RW): " + last_os_error_text()));
  }
  {
    Mapping mapping(addr, map_len, length);
    if (!data.empty()) std::memcpy(addr, data.data(), data.size());
    if (::msync(addr, map_len, MS_SYNC) == -1) {
      const std::string cause = last_os_error_text();
      return fail(ServiceError::systemic_seizure("Failed to flush mmap: " + cause));
    }
    // The mapping must be gone before sealing: the kernel refuses F_SEAL_WRITE (EBUSY) while
    // a writable shared mapping exists.
  }
  return seal();
}

Result<void> MemPipe::seal() {
  if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE) == -1) {
    return fail(ServiceError::systemic_seizure("Failed to seal memfd: cannot add seals to the memfd"));
  }
  return {};
}

}  // namespace velkor
