// Owning, move-only handles for the DuckDB C API objects a query needs: each one releases its
// object with the matching duckdb_destroy_* / close / disconnect call.
#pragma once

#include <duckdb.h>

#include <utility>

namespace velkor::sql::detail {

template <class Raw, void (*Release)(Raw*)>
class Handle {
 public:
  Handle() noexcept = default;
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] Raw get() const noexcept { return raw_; }
  //! For C API calls that create the object through an out-parameter. Some of them hand out
  //! an object even when they fail (to carry the error text), so the handle takes it either way.
  [[nodiscard]] Raw* out() noexcept {
    reset();
    return &raw_;
  }
  void reset() noexcept {
    if (raw_ != nullptr) Release(&raw_);
    raw_ = nullptr;
  }

 private:
  Raw raw_ = nullptr;
};

using Config = Handle<duckdb_config, duckdb_destroy_config>;
using Database = Handle<duckdb_database, duckdb_close>;
using Connection = Handle<duckdb_connection, duckdb_disconnect>;
using Prepared = Handle<duckdb_prepared_statement, duckdb_destroy_prepare>;
using Pending = Handle<duckdb_pending_result, duckdb_destroy_pending>;
using Chunk = Handle<duckdb_data_chunk, duckdb_destroy_data_chunk>;
using LogicalType = Handle<duckdb_logical_type, duckdb_destroy_logical_type>;
using TableFunction = Handle<duckdb_table_function, duckdb_destroy_table_function>;

//! duckdb_result is a struct, not a pointer; it needs destroying once it was filled in, also
//! when the call that filled it failed.
class QueryResult {
 public:
  QueryResult() noexcept = default;
  // The struct only points at what DuckDB allocated, so it can change hands.
  QueryResult(QueryResult&& other) noexcept
      : result_(other.result_), filled_(std::exchange(other.filled_, false)) {}
  QueryResult& operator=(QueryResult&&) = delete;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
  ~QueryResult() {
    if (filled_) duckdb_destroy_result(&result_);
  }
  [[nodiscard]] duckdb_result* out() noexcept {
    filled_ = true;
    return &result_;
  }
  [[nodiscard]] duckdb_result* get() noexcept { return &result_; }

 private:
  duckdb_result result_{};
  bool filled_ = false;
};

}  // namespace velkor::sql::detail
