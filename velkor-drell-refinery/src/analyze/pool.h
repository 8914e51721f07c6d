// The analysis pool: one oneTBB arena with a thread per available processor, shared by every
// analysis job; run-and-wait hand-over; and the read-only view of a received memory file.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "fd/mapping.h"
#include "frame/csv_reader.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! Shared, reference-counted handle of the pool; copies refer to the same arena.
class AnalysisPool {
 public:
  //! A pool of exactly `threads` threads (at least 1).
  static Result<AnalysisPool> with_threads(std::size_t threads);

  [[nodiscard]] std::size_t threads() const noexcept { return threads_; }
  [[nodiscard]] oneapi::tbb::task_arena& arena() const noexcept { return *arena_; }

 private:
  AnalysisPool(std::shared_ptr<oneapi::tbb::task_arena> arena, std::size_t threads)
      : arena_(std::move(arena)), threads_(threads) {}
  std::shared_ptr<oneapi::tbb::task_arena> arena_;
  std::size_t threads_ = 1;
};

//! Processors available to the process (affinity mask honoured); 1 when the query fails.
std::size_t available_parallelism() noexcept;

//! Logs the "[ANALYZE] " start-up line and builds the pool with available_parallelism() threads.
Result<AnalysisPool> build_analysis_pool();

//! Runs `job` on the pool; the calling thread waits and gets the job's result.
template <class Job>
auto run_and_wait(const AnalysisPool& pool, Job&& job) -> decltype(std::forward<Job>(job)()) {
  return pool.arena().execute(std::forward<Job>(job));
}

//! The bytes of a received memory file. A file sealed against shrinking and writing is mapped
//! read-only and read in place; any other file is copied into memory we own, because its other
//! holders could truncate it under a mapping (which would end the process with SIGBUS) or change
//! bytes after they were checked.
class InputBytes {
 public:
  InputBytes() = default;
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool zero_copy() const noexcept { return mapping_.valid(); }
  //! The bytes for the CSV reader, with the descriptor when they are a mapping of a file that
  //! cannot change, so that the reader's passes need not touch every page of the mapping.
  [[nodiscard]] frame::CsvInput csv() const noexcept {
    return {bytes(), descriptor_};
  }

 private:
  friend Result<InputBytes> map_fd(int fd);
  Mapping mapping_;
  std::unique_ptr<std::byte[]> owned_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  int descriptor_ = -1;  // borrowed, the caller's: set only for a sealed file

};

//! The whole file behind `fd` (borrowed, never closed): "Mmap failed: {}" with the system's
//! error text when its size cannot be read or it cannot be mapped or read.
Result<InputBytes> map_fd(int fd);

}  // namespace velkor::refinery
