// Scan of a frame for DuckDB: bind announces the columns and the exact row count, init takes the
// projected columns, and each call claims the next block of rows from a shared counter, so that
// any number of DuckDB threads can scan at once.
#include "dataset_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "duckdb_handles.h"

namespace velkor::sql::detail {
namespace {

using frame::Column;
using frame::DataType;
using frame::Frame;

struct ScanFunctionInfo {
  //! Per table column, its values, or null when it is not loaded.
  std::vector<const Column*> columns;
  std::vector<DataType> types;
  std::size_t rows;
  std::size_t max_threads;
  //! The name DuckDB knows each column by (see unique_column_names).
  std::vector<std::string> names;
  std::atomic<bool>* unloaded_read;
};

//! The rows one query scans: all of them, or a range given as the arguments.
struct ScanRange {
  std::size_t first;
  std::size_t end;
};

struct ScanState {
  std::atomic<std::size_t> next_row{0};
  std::size_t end = 0;
  //! For output vector j, the frame column it is filled from.
  std::vector<const Column*> columns;
};

duckdb_type duckdb_type_of(DataType type) {
  switch (type) {
    case DataType::Int64:
      return DUCKDB_TYPE_BIGINT;
    case DataType::Float64:
      return DUCKDB_TYPE_DOUBLE;
    case DataType::Bool:
      return DUCKDB_TYPE_BOOLEAN;
    case DataType::Utf8:
      return DUCKDB_TYPE_VARCHAR;
  }
  return DUCKDB_TYPE_VARCHAR;
}

// The range's arguments, when the function takes them: a first row that starts a scan block
// and an end within the table.
std::optional<ScanRange> bound_range(duckdb_bind_info info, std::size_t rows) {
  if (duckdb_bind_get_parameter_count(info) != 2) return ScanRange{0, rows};
  std::int64_t bounds[2];
  for (idx_t i = 0; i < 2; ++i) {
    duckdb_value value = duckdb_bind_get_parameter(info, i);
    const bool absent = duckdb_is_null_value(value);
    bounds[i] = absent ? -1 : duckdb_get_int64(value);
    duckdb_destroy_value(&value);
  }
  const auto [first, end] = bounds;
  if (first < 0 || end < first || static_cast<std::uint64_t>(end) > rows ||
      first % static_cast<std::int64_t>(kScanBlockRows) != 0) {
    return std::nullopt;
  }
  return ScanRange{static_cast<std::size_t>(first), static_cast<std::size_t>(end)};
}

void bind(duckdb_bind_info info) {
  const auto* scan = static_cast<const ScanFunctionInfo*>(duckdb_bind_get_extra_info(info));
  const auto range = bound_range(info, scan->rows);
  if (!range) {
    duckdb_bind_set_error(info, "dataset scan: rows out of range");
    return;
  }
  for (std::size_t j = 0; j < scan->types.size(); ++j) {
    LogicalType type;
    *type.out() = duckdb_create_logical_type(duckdb_type_of(scan->types[j]));
    duckdb_bind_add_result_column(info, scan->names[j].c_str(), type.get());
  }
  duckdb_bind_set_bind_data(info, new ScanRange(*range),
                            [](void* p) { delete static_cast<ScanRange*>(p); });
  duckdb_bind_set_cardinality(info, range->end - range->first, true);
}

void init(duckdb_init_info info) {
  const auto* scan = static_cast<const ScanFunctionInfo*>(duckdb_init_get_extra_info(info));
  const auto* range = static_cast<const ScanRange*>(duckdb_init_get_bind_data(info));
  auto state = new ScanState;
  state->next_row.store(range->first);
  state->end = range->end;
  const idx_t projected = duckdb_init_get_column_count(info);
  state->columns.reserve(projected);
  for (idx_t i = 0; i < projected; ++i) {
    const idx_t index = duckdb_init_get_column_index(info, i);
    if (index >= scan->columns.size()) {
      delete state;
      duckdb_init_set_error(info, "dataset scan: a column beyond the table was requested");
      return;
    }
    if (scan->columns[index] == nullptr) {
      delete state;
      scan->unloaded_read->store(true);
      duckdb_init_set_error(info, "dataset scan: a column that is not loaded was requested");
      return;
    }
    state->columns.push_back(scan->columns[index]);
  }
  duckdb_init_set_init_data(info, state, [](void* p) { delete static_cast<ScanState*>(p); });
  duckdb_init_set_max_threads(info, scan->max_threads);
}

void copy_validity(const Column& column, std::size_t first, std::size_t rows, duckdb_vector out) {
  if (column.null_count() == 0) return;
  duckdb_vector_ensure_validity_writable(out);
  std::uint64_t* mask = duckdb_vector_get_validity(out);
  const auto words = column.validity().subspan(first / 64, (rows + 63) / 64);
  std::memcpy(mask, words.data(), words.size_bytes());
}

void fill_text(const Column& column, std::size_t first, std::size_t rows, duckdb_vector out) {
  auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(out));
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string_view text = column.text(first + i);
    duckdb_string_t& s = strings[i];
    // DuckDB compares the inline bytes as whole words, so unused bytes must be zero.
    std::memset(&s, 0, sizeof s);
    s.value.inlined.length = static_cast<std::uint32_t>(text.size());
    if (text.size() <= sizeof s.value.inlined.inlined) {
      std::memcpy(s.value.inlined.inlined, text.data(), text.size());
    } else {
      // Points into the frame's text storage, which outlives the query.
      std::memcpy(s.value.pointer.prefix, text.data(), sizeof s.value.pointer.prefix);
      s.value.pointer.ptr = const_cast<char*>(text.data());
    }
  }
}

void fill(const Column& column, std::size_t first, std::size_t rows, duckdb_vector out) {
  void* data = duckdb_vector_get_data(out);
  switch (column.type()) {
    case DataType::Int64:
      std::memcpy(data, column.i64().data() + first, rows * sizeof(std::int64_t));
      break;
    case DataType::Float64:
      std::memcpy(data, column.f64().data() + first, rows * sizeof(double));
      break;
    case DataType::Bool: {
      auto* flags = static_cast<bool*>(data);
      const std::uint8_t* values = column.bools().data() + first;
      for (std::size_t i = 0; i < rows; ++i) flags[i] = values[i] != 0;
      break;
    }
    case DataType::Utf8:
      fill_text(column, first, rows, out);
      break;
  }
  copy_validity(column, first, rows, out);
}

void scan(duckdb_function_info info, duckdb_data_chunk output) {
  auto* state = static_cast<ScanState*>(duckdb_function_get_init_data(info));
  const std::size_t total = state->end;
  const std::size_t first = state->next_row.fetch_add(kScanBlockRows, std::memory_order_relaxed);
  if (first >= total) {
    duckdb_data_chunk_set_size(output, 0);
    return;
  }
  const std::size_t rows = std::min(kScanBlockRows, total - first);
  for (std::size_t j = 0; j < state->columns.size(); ++j) {
    fill(*state->columns[j], first, rows, duckdb_data_chunk_get_vector(output, j));
  }
  duckdb_data_chunk_set_size(output, rows);
}

}  // namespace

std::string ascii_lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<std::string> unique_column_names(std::span<const std::string> columns) {
  // DuckDB folds ASCII letters only, so "É" and "é" may stay side by side.
  std::unordered_set<std::string> given;
  for (const std::string& column : columns) {
    if (!column.empty()) given.insert(ascii_lower(column));
  }
  std::unordered_set<std::string> used;
  const auto free = [&](const std::string& name) {
    const std::string key = ascii_lower(name);
    return !used.contains(key) && !given.contains(key);
  };
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::string& own = columns[j];
    std::string name = own;
    if (own.empty() || used.contains(ascii_lower(own))) {
      // Left to itself, DuckDB would name an empty one by position, possibly like another
      // column. A new name never takes one that a column of the file carries, so that a
      // later column named "a_2" keeps its own name.
      const std::string base = own.empty() ? "column_" + std::to_string(j + 1) : own;
      name = base;
      // An empty name takes its positional name itself when that is free.
      if (!own.empty() || !free(name)) {
        for (std::size_t k = 2;; ++k) {
          name = base + "_" + std::to_string(k);
          if (free(name)) break;
        }
      }
    }
    used.insert(ascii_lower(name));
    names.push_back(std::move(name));
  }
  return names;
}

bool register_dataset_scan(duckdb_connection connection, const char* name,
                           const TableColumns& table, std::size_t max_threads,
                           std::atomic<bool>& unloaded_read, bool row_range) {
  auto info = std::make_unique<ScanFunctionInfo>();
  const auto loaded = table.loaded->columns();
  std::size_t next_loaded = 0;
  for (std::size_t j = 0; j < table.names.size(); ++j) {
    info->columns.push_back(table.is_loaded[j] != 0 ? &loaded[next_loaded++] : nullptr);
  }
  info->types = table.types;
  info->rows = table.rows;
  info->max_threads = std::max<std::size_t>(1, max_threads);
  info->names = unique_column_names(table.names);
  info->unloaded_read = &unloaded_read;
  TableFunction function;
  *function.out() = duckdb_create_table_function();
  duckdb_table_function_set_name(function.get(), name);
  if (row_range) {
    for (int i = 0; i < 2; ++i) {
      LogicalType bound;
      *bound.out() = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
      duckdb_table_function_add_parameter(function.get(), bound.get());
    }
  }
  duckdb_table_function_set_extra_info(function.get(), info.release(),
                                       [](void* p) { delete static_cast<ScanFunctionInfo*>(p); });
  duckdb_table_function_set_bind(function.get(), bind);
  duckdb_table_function_set_init(function.get(), init);
  duckdb_table_function_set_function(function.get(), scan);
  duckdb_table_function_supports_projection_pushdown(function.get(), true);
  return duckdb_register_table_function(connection, function.get()) == DuckDBSuccess;
}

}  // namespace velkor::sql::detail
