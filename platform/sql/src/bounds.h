// Bounds on work that DuckDB does in one piece, which an interrupt cannot end: a query that
// would need more is refused before DuckDB starts on it.
//
// DuckDB looks at an interrupt between chunks of rows, but not while one function builds one
// value (repeat('x', 2000000000) runs 10 s and more in a byte-by-byte loop, folded as a constant
// while the query is compiled), nor while it binds a table (see kMostColumns). Its memory limit
// does not count either.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sql/query.h"

namespace velkor::sql::detail {

//! The largest value, in bytes, that one call of a function that builds a value of a size its
//! arguments give (repeat, lpad, ...) may build. DuckDB builds one value in one piece, and
//! copies a whole chunk of 2048 rows of them, as many chunks at once as it has threads: 512 MiB
//! a chunk at this bound.
inline constexpr std::size_t kMostBuiltValueBytes = std::size_t{256} << 10;

//! Why a table of these column names is refused (kMostColumns, kMostColumnNameBytes), or
//! nothing when it is not.
std::optional<std::string> oversized_names(std::span<const std::string> names);

//! Whether `query` may call one of the functions that oversized_value looks at (a quick look
//! at the text, so that other queries are not parsed for it).
bool may_build_large_values(std::string_view query);

//! Why the query, as DuckDB's parser serialises it (json_serialize_sql), is refused: a call of
//! a value-building function whose constant arguments (or the calls it is given, of such
//! functions) give a value larger than kMostBuiltValueBytes. Nothing when no such call is found;
//! a count or a bound that is not a constant leaves the size unknown.
std::optional<std::string> oversized_value(const nlohmann::json& tree);

}  // namespace velkor::sql::detail
