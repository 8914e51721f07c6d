// Owning, move-only handle for one file descriptor: closed when the handle is dropped.
#pragma once

#include <utility>

namespace velkor {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  //! Takes ownership of `fd` (a negative value means "no descriptor").
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  //! Gives up ownership without closing; the handle becomes empty.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  //! Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velkor
