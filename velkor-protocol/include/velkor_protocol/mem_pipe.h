// MemPipe: a fixed-capacity memory file ("sovereign_pipe") that is filled once from its start
// and then sealed against shrinking and writing, so every holder of the descriptor can rely on
// its content and length.
#pragma once

#include <cstdint>
#include <span>

#include "fd/unique_fd.h"
#include "velkor_protocol/service_error.h"

namespace velkor {

class MemPipe {
 public:
  //! Creates the memory file and sets its length to `capacity`.
  static Result<MemPipe> create(std::uint64_t capacity);

  //! Copies `data` to the start of the file, then seals it. Fails without touching the file
  //! when `data` is larger than the capacity.
  Result<void> write(std::span<const std::byte> data);
  //! Adds the shrink and write seals, for owners that filled the file through the descriptor.
  Result<void> seal();

  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  //! The descriptor stays owned by the MemPipe; duplicate it to outlive the MemPipe.
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  MemPipe(std::uint64_t capacity, UniqueFd fd) : capacity_(capacity), fd_(std::move(fd)) {}

  std::uint64_t capacity_;
  UniqueFd fd_;
};

}  // namespace velkor
