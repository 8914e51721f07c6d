// The engine's own access to column and frame internals: buffer allocation without zeroing (so
// that the parallel parse touches new memory first) and assembly of built columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace velkor::frame {

//! Storage of one column, allocated once; the column's raw views point into it.
struct ColumnStorage {
  std::unique_ptr<std::uint64_t[]> validity;
  std::unique_ptr<std::int64_t[]> i64;
  std::unique_ptr<double[]> f64;
  std::unique_ptr<std::uint8_t[]> bools;
  std::unique_ptr<std::uint64_t[]> text_offsets;
  std::unique_ptr<std::uint32_t[]> text_lengths;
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
