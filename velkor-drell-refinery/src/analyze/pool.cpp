// The analysis pool and the input bytes of a received memory file.
#include "analyze/pool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "fd/io.h"
#include "fd/os_error.h"
#include "log/log.h"

namespace velkor::refinery {

namespace {

// CPU limit of the process's cgroup (v2 "cpu.max": "<quota> <period>" or "max <period>"), as
// whole processors rounded up; 0 when there is none.
std::size_t cgroup_cpu_limit() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  try {
    const long long q = std::stoll(quota);
    if (q <= 0) return 0;
    return static_cast<std::size_t>((q + period - 1) / period);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::size_t available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) return 1;
  if (const std::size_t limit = cgroup_cpu_limit(); limit > 0 && limit < n) n = limit;
  return n;
}

Result<AnalysisPool> AnalysisPool::with_threads(std::size_t threads) {
  if (threads == 0) threads = 1;
  try {
    auto arena = std::make_shared<oneapi::tbb::task_arena>(static_cast<int>(threads));
    arena->initialize();
    return AnalysisPool(std::move(arena), threads);
  } catch (const std::exception& e) {
    return fail(ServiceError::analysis(std::string("Failed to build the analysis thread pool: ") +
                                       e.what()));
  }
}

Result<AnalysisPool> build_analysis_pool() {
  const std::size_t threads = available_parallelism();
  log::get("velkor_drell_refinery::analyze")
      ->info("[ANALYZE] Setting up the analysis pool with {} threads", threads);
  return AnalysisPool::with_threads(threads);
}

Result<InputBytes> map_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return fail(ServiceError::analysis("Mmap failed: " + last_os_error_text()));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  InputBytes input;
  // Only a file that can neither shrink nor change (what Ingest makes) is safe to read through
  // a mapping: another holder could truncate any other file under it (SIGBUS) or rewrite bytes
  // after they were checked. Anything that is not a regular file is mapped as well, which fails
  // with the system's text for a pipe or socket.
  constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_WRITE;
  const int seals = fcntl(fd, F_GET_SEALS);
  const bool fixed = seals >= 0 && (seals & kFixed) == kFixed;
  if (fixed || !S_ISREG(st.st_mode)) {
    // Not populated: the CSV reader reads such a file through its descriptor, and the pages of
    // the mapping that a job touches at all are few (kept texts, rows read again).
    void* addr = mmap(nullptr, size == 0 ? 1 : size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      return fail(ServiceError::analysis("Mmap failed: " + last_os_error_text()));
    }
    input.mapping_ = Mapping(addr, size == 0 ? 1 : size, size);
    if (fixed) input.descriptor_ = fd;
    input.data_ = static_cast<const std::byte*>(addr);
    input.size_ = size;
    return input;
  }
  // Read it into memory we own; if the file shrinks meanwhile we keep what was there.
  if (size > 0) {
    input.owned_.reset(new (std::nothrow) std::byte[size]);
    if (input.owned_ == nullptr) {
      return fail(ServiceError::analysis("Mmap failed: " + os_error_text(ENOMEM)));
    }
  }
  const auto got =
      pread_up_to(fd, reinterpret_cast<char*>(input.owned_.get()), size, 0);
  if (!got) return fail(ServiceError::analysis("Mmap failed: " + os_error_text(got.error())));
  input.data_ = input.owned_.get();
  input.size_ = *got;
  return input;
}

}  // namespace velkor::refinery
