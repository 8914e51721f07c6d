// The columnar engine's data model: typed columns with a validity bitmap, and a frame, an
// ordered list of named columns of equal length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::frame {

enum class DataType { Int64, Float64, Bool, Utf8 };

//! One column. Values of absent (null) rows are unspecified (zero for numbers, empty text).
class Column {
 public:
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] DataType type() const noexcept { return type_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  [[nodiscard]] bool is_valid(std::size_t row) const noexcept {
    return (validity_[row >> 6] >> (row & 63)) & 1U;
  }
  [[nodiscard]] std::size_t null_count() const noexcept { return null_count_; }
  //! Bit `row` of word `row / 64` is set when the row holds a value.
  [[nodiscard]] std::span<const std::uint64_t> validity() const noexcept { return validity_; }

  //! Type-specific storage; each is empty unless the column has that type.
  [[nodiscard]] std::span<const std::int64_t> i64() const noexcept { return i64_; }
  [[nodiscard]] std::span<const double> f64() const noexcept { return f64_; }
  [[nodiscard]] std::span<const std::uint8_t> bools() const noexcept { return bools_; }
  //! Text of row `row` of a Utf8 column (valid UTF-8, quotes already removed).
  [[nodiscard]] std::string_view text(std::size_t row) const noexcept {
    return {text_bytes_ + text_offsets_[row], text_offsets_[row + 1] - text_offsets_[row]};
  }

 private:
  friend class ColumnBuilder;
  std::string name_;
  DataType type_ = DataType::Float64;
  std::size_t size_ = 0;
  std::size_t null_count_ = 0;
  std::vector<std::uint64_t> validity_;
  std::vector<std::int64_t> i64_;
  std::vector<double> f64_;
  std::vector<std::uint8_t> bools_;
  // Utf8: row i is text_bytes_[text_offsets_[i], text_offsets_[i + 1]).
  std::vector<std::uint64_t> text_offsets_;
  const char* text_bytes_ = nullptr;
  std::shared_ptr<const std::vector<char>> text_storage_;
};

//! An ordered list of named columns, all of `num_rows()` rows.
class Frame {
 public:
  [[nodiscard]] std::size_t num_rows() const noexcept { return num_rows_; }
  [[nodiscard]] std::span<const Column> columns() const noexcept { return columns_; }
  //! The column called `name`, or null.
  [[nodiscard]] const Column* column(std::string_view name) const noexcept;

 private:
  friend class FrameBuilder;
  std::vector<Column> columns_;
  std::size_t num_rows_ = 0;
};

}  // namespace velkor::frame
