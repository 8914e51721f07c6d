// The engine's own access to column and frame internals: buffer allocation without zeroing (so
// that the parallel parse touches new memory first) and assembly of built columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace velkor::frame {

//! Gives a buffer of allocate_bytes back: a large one is kept for the next allocation of about
//! its size (see release_kept_buffers), up to a limit.
void free_bytes(void* p) noexcept;
struct FreeBuffer {
  void operator()(void* p) const noexcept { free_bytes(p); }
};
//! An uninitialised array of a trivial type. Large ones ask for transparent huge pages, and are
//! kept when freed: the first touch of fresh memory is what a parse spends most of its time on
//! otherwise, and one job's columns are about the size of the next one's.
template <class T>
using Buffer = std::unique_ptr<T[], FreeBuffer>;
void* allocate_bytes(std::size_t bytes);
template <class T>
Buffer<T> allocate_buffer(std::size_t n) {
  return Buffer<T>(static_cast<T*>(allocate_bytes((n == 0 ? 1 : n) * sizeof(T))));
}

//! Storage of one column, allocated once; the column's raw views point into it.
struct ColumnStorage {
  Buffer<std::uint64_t> validity;
  Buffer<std::int64_t> i64;
  Buffer<double> f64;
  Buffer<std::uint8_t> bools;
  Buffer<std::uint64_t> text_offsets;
  Buffer<std::uint32_t> text_lengths;
  std::string owned_text;
  std::shared_ptr<const void> borrowed_owner;  // keeps borrowed texts of another column alive
};

struct ColumnAccess {
  //! Allocates uninitialised storage for `rows` rows of `type` (validity words zeroed).
  static std::shared_ptr<ColumnStorage> allocate(DataType type, std::size_t rows);
  //! A column over `storage`; texts with no owned bit refer to `borrowed_text`.
  static Column assemble(std::string name, DataType type, std::size_t rows, std::size_t null_count,
                         std::shared_ptr<ColumnStorage> storage, const char* borrowed_text);
  static const char* borrowed_text(const Column& c) noexcept { return c.borrowed_text_; }
  static const std::shared_ptr<const void>& storage(const Column& c) noexcept { return c.storage_; }
  static const std::uint64_t* text_offsets(const Column& c) noexcept { return c.text_offsets_; }
  static const std::uint32_t* text_lengths(const Column& c) noexcept { return c.text_lengths_; }
  static Frame make_frame(std::vector<Column> columns, std::size_t rows);
};

}  // namespace velkor::frame
