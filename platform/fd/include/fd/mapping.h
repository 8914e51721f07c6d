// Owning, move-only handle for one memory mapping: unmapped when the handle is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velkor {

class Mapping {
 public:
  Mapping() noexcept = default;
  //! Takes ownership of the mapping [addr, addr + mapped_len). `size` is the number of bytes
  //! that are meaningful to readers; it may be smaller than `mapped_len` (an empty file is
  //! mapped as one byte because the kernel refuses empty mappings).
  Mapping(void* addr, std::size_t mapped_len, std::size_t size) noexcept
      : addr_(addr), mapped_len_(mapped_len), size_(size) {}
  Mapping(Mapping&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)),
        mapped_len_(std::exchange(other.mapped_len_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      addr_ = std::exchange(other.addr_, nullptr);
      mapped_len_ = std::exchange(other.mapped_len_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  [[nodiscard]] bool valid() const noexcept { return addr_ != nullptr; }
  [[nodiscard]] void* data() const noexcept { return addr_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::span<const std::byte> bytes() const noexcept {
    return {static_cast<const std::byte*>(addr_), size_};
  }
  [[nodiscard]] std::span<std::byte> writable_bytes() const noexcept {
    return {static_cast<std::byte*>(addr_), size_};
  }

  //! Unmaps now (if mapped); the handle becomes empty.
  void reset() noexcept;

 private:
  void* addr_ = nullptr;
  std::size_t mapped_len_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velkor
