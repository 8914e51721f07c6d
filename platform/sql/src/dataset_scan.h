// The table function that offers a frame's columns to DuckDB without copying the table: each
// call fills DuckDB's vectors for one block of rows straight from the columns.
#pragma once

#include <duckdb.h>

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "sql/query.h"

namespace velkor::sql::detail {

//! Rows per call of the scan: DuckDB's vector size, a multiple of 64 so that a block starts at a
//! validity word.
inline constexpr std::size_t kScanBlockRows = 2048;

//! The names the scan gives the frame's columns. DuckDB matches names regardless of (ASCII)
//! case and refuses a table with two equal names, so a column whose name an earlier column
//! already uses, ignoring case, is renamed to the first of name_2, name_3, ... that neither an
//! earlier column nor any column of the frame uses: "id,ID,id" becomes "id,ID_2,id_3". An
//! empty name is first replaced by column_N (N its 1-based position).
std::vector<std::string> unique_column_names(std::span<const std::string> names);

//! `name` with ASCII letters in lower case, as DuckDB compares names.
std::string ascii_lower(std::string_view name);

//! Registers the table function `name` on `connection`; it scans `table` (whose loaded columns
//! must outlive every query of the connection) with at most `max_threads` threads. A query that
//! would read a column that is not loaded fails, and `unloaded_read` is set. With `row_range`,
//! the function takes two BIGINT arguments, the first row (a multiple of kScanBlockRows) and the
//! end of the rows it scans. Returns false when DuckDB refuses the registration.
bool register_dataset_scan(duckdb_connection connection, const char* name,
                           const TableColumns& table, std::size_t max_threads,
                           std::atomic<bool>& unloaded_read, bool row_range = false);

}  // namespace velkor::sql::detail
