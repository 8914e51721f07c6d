// Columns and frames: construction from values, lookups, column replacement.
#include "frame/frame.h"

#include <cassert>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "column_access.h"

namespace velkor::frame {

// Maps each type to its short display name; "?" is returned only for a value outside the four
// enumerators.
std::string_view type_name(DataType type) noexcept {
  switch (type) {
    case DataType::Int64: return "i64";
    case DataType::Float64: return "f64";
    case DataType::Bool: return "bool";
    case DataType::Utf8: return "str";
  }
  return "?";
}

namespace {

// 2 MiB (2 << 20 bytes). It is the alignment and rounding unit for large buffers, and twice it (4
// MiB) is the size from which allocations go through the kept-buffer pool.
constexpr std::size_t kHuge = std::size_t{2} << 20;

// Large buffers in use (with their sizes) and those kept for reuse, by size.
class KeptBuffers {
 public:
  // The pool is built on the first call; later calls return the same object.
  static KeptBuffers& get() {
    static auto* kept = new KeptBuffers();  // never destroyed: buffers may be freed at exit
    return *kept;
  }

  // A kept buffer of at least `bytes` and less than twice that, or null.
  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // lower_bound finds the smallest kept size not below the request. Example: with 6 MiB and 10
    // MiB kept, a 4 MiB request takes the 6 MiB buffer (6 < 8); with only 10 MiB kept it gets
    // null, because 10 ≥ 2 × 4.
    const auto fit = free_.lower_bound(bytes);
    if (fit == free_.end() || fit->first >= 2 * bytes) return nullptr;
    void* p = fit->second;
    kept_bytes_ -= fit->first;
    // The buffer is recorded under its real kept size, so give_back later returns the whole block
    // to the pool rather than the smaller requested size.
    in_use_.emplace(p, fit->first);
    free_.erase(fit);
    return p;
  }
  // Registers a freshly allocated large buffer so that free_bytes recognises it and routes it back
  // to the pool.
  void track(void* p, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    in_use_.emplace(p, bytes);
  }
  // False when `p` is not a large buffer.
  bool give_back(void* p) {
    std::unique_lock lock(mutex_);
    const auto found = in_use_.find(p);
    if (found == in_use_.end()) return false;
    const std::size_t bytes = found->second;
    in_use_.erase(found);
    // A buffer is kept only while the pool's total stays within limit_; otherwise it is freed
    // after the mutex is released.
    if (kept_bytes_ + bytes <= limit_) {
      free_.emplace(bytes, p);
      kept_bytes_ += bytes;
      return true;
    }
    lock.unlock();
    std::free(p);
    return true;
  }
  // Empties only the free list; buffers still in use stay tracked. The list is swapped out under
  // the lock and freed afterwards, so free() never runs while the mutex is held.
  void release() {
    std::multimap<std::size_t, void*> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(free_);
      kept_bytes_ = 0;
    }
    for (const auto& [bytes, p] : released) std::free(p);
  }
  std::size_t kept_bytes() {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
  }

 private:
  // limit_ becomes one eighth of physical memory when that is known (16 GiB gives 2 GiB),
  // otherwise it keeps its 512 MiB default.
  KeptBuffers() {
    if (const auto memory = physical_memory_bytes()) limit_ = *memory / 8;
  }
  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> in_use_;
  std::multimap<std::size_t, void*> free_;
  std::size_t kept_bytes_ = 0;
  std::size_t limit_ = std::size_t{512} << 20;
};

}  // namespace

void* allocate_bytes(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= 2 * kHuge) {
    // Rounds up to a multiple of 2 MiB, which std::aligned_alloc requires of its size. Example: 5
    // MiB becomes 6 MiB.
    bytes = (bytes + kHuge - 1) / kHuge * kHuge;
    KeptBuffers& kept = KeptBuffers::get();
    if ((p = kept.take(bytes)) != nullptr) return p;
    p = std::aligned_alloc(kHuge, bytes);
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
    // track can throw while allocating a map node; the buffer is freed before rethrowing so that
    // it is not lost.
    try {
      kept.track(p, bytes);
    } catch (...) {
      std::free(p);
      throw;
    }
    return p;
  }
  p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The pool is asked first; give_back returns false for buffers from the small malloc path, which
// then fall through to std::free.
void free_bytes(void* p) noexcept {
  if (p == nullptr) return;
  try {
    if (KeptBuffers::get().give_back(p)) return;
  } catch (...) {
    // Keeping it failed (no memory for the list's node): it is freed instead.
    std::free(p);
    return;
  }
  std::free(p);
}

void release_kept_buffers() noexcept { KeptBuffers::get().release(); }

std::size_t kept_buffer_bytes() noexcept { return KeptBuffers::get().kept_bytes(); }

std::shared_ptr<ColumnStorage> ColumnAccess::allocate(DataType type, std::size_t rows) {
  auto storage = std::make_shared<ColumnStorage>();
  // One validity bit per row, in 64-bit words; 100 rows need 2 words, and zero rows still get one
  // word.
  const std::size_t words = rows == 0 ? 1 : (rows + 63) / 64;
  storage->validity = allocate_buffer<std::uint64_t>(words);
  // Every row starts absent; the builders set a bit for each present row.
  std::memset(storage->validity.get(), 0, words * sizeof(std::uint64_t));
  // Only the buffers of the given type are allocated; the others stay null. Text columns get
  // offset and length arrays, and owned_text starts empty.
  switch (type) {
    case DataType::Int64: storage->i64 = allocate_buffer<std::int64_t>(rows); break;
    case DataType::Float64: storage->f64 = allocate_buffer<double>(rows); break;
    case DataType::Bool: storage->bools = allocate_buffer<std::uint8_t>(rows); break;
    case DataType::Utf8:
      storage->text_offsets = allocate_buffer<std::uint64_t>(rows);
      storage->text_lengths = allocate_buffer<std::uint32_t>(rows);
      break;
  }
  return storage;
}

// Copies raw pointers out of storage into the column, and storage_ keeps those buffers alive.
// owned_text_ is taken from owned_text.data() here, so owned_text must be complete before this
// call.
Column ColumnAccess::assemble(std::string name, DataType type, std::size_t rows,
                              std::size_t null_count, std::shared_ptr<ColumnStorage> storage,
                              const char* borrowed_text) {
  Column c;
  c.name_ = std::move(name);
  c.type_ = type;
  c.size_ = rows;
  c.null_count_ = null_count;
  c.validity_ = storage->validity.get();
  c.i64_ = storage->i64.get();
  c.f64_ = storage->f64.get();
  c.bools_ = storage->bools.get();
  c.text_offsets_ = storage->text_offsets.get();
  c.text_lengths_ = storage->text_lengths.get();
  c.borrowed_text_ = borrowed_text;
  c.owned_text_ = storage->owned_text.data();
  c.storage_ = std::move(storage);
  return c;
}

// Does not check column sizes; callers pass columns of `rows` rows.
Frame ColumnAccess::make_frame(std::vector<Column> columns, std::size_t rows) {
  Frame f;
  f.columns_ = std::move(columns);
  f.num_rows_ = rows;
  return f;
}

// Copies the column; only the name differs.
Column Column::renamed(std::string name) const {
  Column c = *this;
  c.name_ = std::move(name);
  return c;
}

namespace {

// Fills validity from `valid` (empty = all present) and returns the null count.
std::size_t fill_validity(ColumnStorage& s, std::size_t rows, std::span<const std::uint8_t> valid) {
  std::size_t nulls = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const bool present = valid.empty() || valid[i] != 0;
    if (present) {
      s.validity[i >> 6] |= std::uint64_t{1} << (i & 63);
    } else {
      ++nulls;
    }
  }
  return nulls;
}

bool present_at(std::span<const std::uint8_t> valid, std::size_t i) {
  return valid.empty() || valid[i] != 0;
}

}  // namespace

// Absent rows store 0, and kernels rely on this (mean sums all stored values, fill_null_zero
// copies them). The size check on `valid` is a debug-only assert.
Column Column::from_i64(std::string name, std::span<const std::int64_t> values,
                        std::span<const std::uint8_t> valid) {
  assert(valid.empty() || valid.size() == values.size());
  auto s = ColumnAccess::allocate(DataType::Int64, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) s->i64[i] = present_at(valid, i) ? values[i] : 0;
  const std::size_t nulls = fill_validity(*s, values.size(), valid);
  return ColumnAccess::assemble(std::move(name), DataType::Int64, values.size(), nulls,
                                std::move(s), nullptr);
}

Column Column::from_f64(std::string name, std::span<const double> values,
                        std::span<const std::uint8_t> valid) {
  assert(valid.empty() || valid.size() == values.size());
  auto s = ColumnAccess::allocate(DataType::Float64, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) s->f64[i] = present_at(valid, i) ? values[i] : 0.0;
  const std::size_t nulls = fill_validity(*s, values.size(), valid);
  return ColumnAccess::assemble(std::move(name), DataType::Float64, values.size(), nulls,
                                std::move(s), nullptr);
}

Column Column::from_bools(std::string name, std::span<const std::uint8_t> values,
                          std::span<const std::uint8_t> valid) {
  assert(valid.empty() || valid.size() == values.size());
  auto s = ColumnAccess::allocate(DataType::Bool, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Present values are normalised to 0 or 1; absent rows store 0.
    s->bools[i] = present_at(valid, i) && values[i] != 0 ? 1 : 0;
  }
  const std::size_t nulls = fill_validity(*s, values.size(), valid);
  return ColumnAccess::assemble(std::move(name), DataType::Bool, values.size(), nulls,
                                std::move(s), nullptr);
}

Column Column::from_texts(std::string name,
                          std::span<const std::optional<std::string_view>> values) {
  auto s = ColumnAccess::allocate(DataType::Utf8, values.size());
  // Reserving the total up front lets the appends below fill owned_text without reallocating.
  std::size_t total = 0;
  for (const auto& v : values) total += v ? v->size() : 0;
  s->owned_text.reserve(total);
  std::size_t nulls = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The kOwnedText bit marks an offset into owned_text rather than borrowed input; null rows get
    // the current offset and length 0.
    s->text_offsets[i] = s->owned_text.size() | kOwnedText;
    if (values[i]) {
      s->text_lengths[i] = static_cast<std::uint32_t>(values[i]->size());
      s->owned_text.append(*values[i]);
      s->validity[i >> 6] |= std::uint64_t{1} << (i & 63);
    } else {
      s->text_lengths[i] = 0;
      ++nulls;
    }
  }
  return ColumnAccess::assemble(std::move(name), DataType::Utf8, values.size(), nulls,
                                std::move(s), nullptr);
}

std::expected<Frame, std::string> Frame::from_columns(std::vector<Column> columns) {
  // The row count comes from the first column; an empty list gives a frame of 0 rows.
  const std::size_t rows = columns.empty() ? 0 : columns.front().size();
  for (const Column& c : columns) {
    if (c.size() != rows) {
      return std::unexpected("column '" + c.name() + "' has " + std::to_string(c.size()) +
                             " rows, expected " + std::to_string(rows));
    }
  }
  return ColumnAccess::make_frame(std::move(columns), rows);
}

// With duplicate names, the first matching column is returned.
const Column* Frame::column(std::string_view name) const noexcept {
  const auto index = column_index(name);
  return index ? &columns_[*index] : nullptr;
}

std::optional<std::size_t> Frame::column_index(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name() == name) return i;
  }
  return std::nullopt;
}

// The index must be in range. Removing the last column resets the row count to 0, which matches
// what from_columns gives for an empty list.
void Frame::remove_column(std::size_t index) {
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(index));
  if (columns_.empty()) num_rows_ = 0;
}

void Frame::replace_column(std::size_t index, Column column) {
  // The row count is checked only by a debug assert.
  assert(column.size() == num_rows_);
  columns_[index] = std::move(column);
}

std::optional<std::size_t> physical_memory_bytes() noexcept {
  // sysconf returns -1 when a value is unavailable, which the check below turns into nullopt.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace velkor::frame
