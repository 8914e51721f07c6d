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

//! The short type name shown to users: "i64", "f64", "bool", "str".
std::string_view type_name(DataType type) noexcept;

//! One column. Immutable once built; copies share their storage. Values of absent (null) rows
//! are zero for numbers, false for booleans and the empty text for texts.
class Column {
 public:
  Column() = default;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] DataType type() const noexcept { return type_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  [[nodiscard]] bool is_valid(std::size_t row) const noexcept {
    return (validity_[row >> 6] >> (row & 63)) & 1U;
  }
  [[nodiscard]] std::size_t null_count() const noexcept { return null_count_; }
  //! Bit `row % 64` of word `row / 64` is set when the row holds a value; bits past size()
  //! are zero.
  [[nodiscard]] std::span<const std::uint64_t> validity() const noexcept {
    return {validity_, (size_ + 63) / 64};
  }

  //! Type-specific storage; each is empty unless the column has that type.
  [[nodiscard]] std::span<const std::int64_t> i64() const noexcept {
    return type_ == DataType::Int64 ? std::span<const std::int64_t>{i64_, size_}
                                    : std::span<const std::int64_t>{};
  }
  [[nodiscard]] std::span<const double> f64() const noexcept {
    return type_ == DataType::Float64 ? std::span<const double>{f64_, size_}
                                      : std::span<const double>{};
  }
  [[nodiscard]] std::span<const std::uint8_t> bools() const noexcept {
    return type_ == DataType::Bool ? std::span<const std::uint8_t>{bools_, size_}
                                   : std::span<const std::uint8_t>{};
  }
  //! Text of row `row` of a Utf8 column (valid UTF-8, quotes already removed).
  [[nodiscard]] std::string_view text(std::size_t row) const noexcept {
    const std::uint64_t at = text_offsets_[row];
    const char* base = (at & kOwnedText) != 0 ? owned_text_ : borrowed_text_;
    return {base + (at & ~kOwnedText), text_lengths_[row]};
  }

  //! The same column under another name (storage shared).
  [[nodiscard]] Column renamed(std::string name) const;

  //! Builds columns from values; `valid` empty means every row holds a value, otherwise it has
  //! one entry per row (0 = absent). Absent rows store the type's zero whatever is passed.
  static Column from_i64(std::string name, std::span<const std::int64_t> values,
                         std::span<const std::uint8_t> valid = {});
  static Column from_f64(std::string name, std::span<const double> values,
                         std::span<const std::uint8_t> valid = {});
  static Column from_bools(std::string name, std::span<const std::uint8_t> values,
                           std::span<const std::uint8_t> valid = {});
  //! Texts are copied into storage the column owns; std::nullopt is an absent row.
  static Column from_texts(std::string name, std::span<const std::optional<std::string_view>> values);

  static constexpr std::uint64_t kOwnedText = std::uint64_t{1} << 63;

 private:
  friend struct ColumnAccess;  // the engine's own builders (reader, kernels)
  std::string name_;
  DataType type_ = DataType::Float64;
  std::size_t size_ = 0;
  std::size_t null_count_ = 0;
  // Raw views into the shared buffers below, kept for branch-free accessors.
  const std::uint64_t* validity_ = nullptr;
  const std::int64_t* i64_ = nullptr;
  const double* f64_ = nullptr;
  const std::uint8_t* bools_ = nullptr;
  // Utf8: row i is base[offset & ~kOwnedText, + length) where base is owned_text_ when the
  // kOwnedText bit is set (unescaped or built texts) and borrowed_text_ otherwise (the bytes
  // the frame was read from, which must outlive it).
  const std::uint64_t* text_offsets_ = nullptr;
  const std::uint32_t* text_lengths_ = nullptr;
  const char* borrowed_text_ = nullptr;
  const char* owned_text_ = nullptr;
  std::shared_ptr<const void> storage_;  // keeps every buffer above alive
};

//! An ordered list of named columns, all of `num_rows()` rows. Column names may repeat; lookups
//! by name find the first.
class Frame {
 public:
  Frame() = default;
  //! All columns must have the same size; the result is an error text otherwise.
  static std::expected<Frame, std::string> from_columns(std::vector<Column> columns);

  [[nodiscard]] std::size_t num_rows() const noexcept { return num_rows_; }
  [[nodiscard]] std::span<const Column> columns() const noexcept { return columns_; }
  //! The first column called `name`, or null.
  [[nodiscard]] const Column* column(std::string_view name) const noexcept;
  //! Position of the first column called `name`.
  [[nodiscard]] std::optional<std::size_t> column_index(std::string_view name) const noexcept;

  //! Removes the column at `index`; a frame left without columns has no rows either.
  void remove_column(std::size_t index);
  //! Puts `column` (same size) in place of the column at `index`.
  void replace_column(std::size_t index, Column column);

 private:
  friend struct ColumnAccess;
  std::vector<Column> columns_;
  std::size_t num_rows_ = 0;
};

//! Column buffers of finished work are kept, up to an eighth of the physical memory, so that the
//! next read finds its memory already in place instead of touching fresh pages. This gives them
//! all back to the system; a service calls it once it has been idle for a while.
void release_kept_buffers() noexcept;

//! Bytes held by kept buffers.
std::size_t kept_buffer_bytes() noexcept;

//! The machine's physical memory in bytes, from which memory bounds are taken; nothing when the
//! system does not tell.
std::optional<std::size_t> physical_memory_bytes() noexcept;

}  // namespace velkor::frame
