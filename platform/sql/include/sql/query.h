// Runs one read-only SQL query over a frame, offered to DuckDB as the table "dataset", and
// streams the result as CSV text (header line first) to a caller-supplied sink.
//
//   velkor::sql::QuerySettings settings{.threads = 8};
//   std::string csv;
//   auto done = velkor::sql::query_to_csv(frame, "SELECT count(*) FROM dataset", settings,
//                                         [&](std::string_view text) -> velkor::sql::SinkResult {
//                                           csv += text;
//                                           return {};
//                                         });
//
// Each call opens its own in-memory database, so nothing is shared or kept between queries. The
// database is locked down before the query is compiled: no file or network access, no extension
// installing or loading, no spilling to disk, a memory limit, and a locked configuration. Only
// statements that read (SELECT, with or without WITH) are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"

namespace velkor::sql {

struct QuerySettings {
  //! DuckDB's worker count (database-wide); at least 1.
  std::size_t threads = 1;
  //! DuckDB's memory limit in bytes; 0 picks half of the machine's physical memory.
  std::size_t memory_limit_bytes = 0;
};

struct QueryError {
  enum class Stage {
    Compile,  //!< parsing, binding, unknown names, refused statements
    Execute,  //!< reported while the query ran (including after some result rows)
    Output,   //!< the sink refused the text
    Load,     //!< a TableSource could not load its columns (its own text)
  };
  Stage stage;
  std::string text;  //!< DuckDB's own message, or the sink's
};

//! The widest table a query runs over: DuckDB binds a table's columns in one piece that an
//! interrupt cannot end (about 0.5 s for 10,000 columns, 6 s for 50,000, and 0.27 s per MiB of
//! names on our machines), so a table with more columns or longer names is refused before it
//! starts, with Stage::Compile.
inline constexpr std::size_t kMostColumns = 10'000;
inline constexpr std::size_t kMostColumnNameBytes = std::size_t{1} << 20;

//! What the sink returns: nothing on success, an error text to stop the query.
using SinkResult = std::expected<void, std::string>;
//! Receives the CSV text in pieces, in order. Each piece ends at a line end.
using CsvSink = std::function<SinkResult(std::string_view)>;

//! Stops a query from another thread. A request made before the query starts is kept, so the
//! query then fails at once; a request made while it runs interrupts DuckDB, and the stages
//! around it (loading the table, fetching, formatting and handing on the result) look at the
//! request once per chunk or piece. DuckDB may miss an interrupt that arrives while it sets up
//! execution, so a caller that must stop the query repeats `interrupt()` until `query_to_csv`
//! has returned.
class QueryInterrupter {
 public:
  void interrupt() noexcept;
  [[nodiscard]] bool requested() const noexcept { return stop_.stop_requested(); }
  //! Stopped once interrupt() was called: for the work a query's caller does for it (reading
  //! its table, writing its result) to end with the query.
  [[nodiscard]] std::stop_token stop_token() const noexcept { return stop_.get_token(); }

 private:
  friend class AttachedInterrupter;
  std::mutex mutex_;
  std::vector<void*> connections_;  // the running query's duckdb_connections, while attached
  std::stop_source stop_;
};

//! The error text of a query that an interrupt stopped, whichever stage it stopped in (DuckDB's
//! own text for an interrupted query).
inline constexpr std::string_view kInterruptedText = "INTERRUPT Error: Interrupted!";

//! A table of which only some columns may hold their values: every column has its name and type,
//! `loaded` holds those that are loaded (in table order), and `is_loaded` says which they are.
struct TableColumns {
  const frame::Frame* loaded = nullptr;
  std::vector<std::string> names;
  std::vector<frame::DataType> types;
  std::vector<std::uint8_t> is_loaded;
  std::size_t rows = 0;
};

//! Every column of `frame`, loaded.
TableColumns whole_table(const frame::Frame& frame);

//! The columns (positions among `names`, the table's column names) that `query` may read from
//! the table "dataset", or std::nullopt when that cannot be told from the query's text: it does
//! not parse, or it holds a star, a positional reference or a name that is no column's (an
//! alias, a whole-row reference). A column a query reads but does not name (a join's USING
//! column) is missing from the list; query_to_csv then runs the query again over every column.
std::optional<std::vector<std::size_t>> referenced_columns(std::string_view query,
                                                           std::span<const std::string> names);

//! A table whose columns are loaded when a query needs them.
struct TableSource {
  //! The table's column names (none: there is no table).
  std::vector<std::string> names;
  //! False loads every column at once, without looking for the named ones (which costs about
  //! a millisecond: more than a small table's columns).
  bool named_columns_only = true;
  //! Loads the columns at the given positions among `names`, or every column for
  //! std::nullopt; the result's columns must outlive the query. An error text fails the query
  //! with Stage::Load.
  std::function<std::expected<TableColumns, std::string>(
      const std::optional<std::vector<std::size_t>>& positions)>
      load;
  //! Called before a query runs again over every column: what the sink received of the first
  //! run is to be dropped.
  std::function<void()> drop_output;
};

//! Runs `query` over `source`, loading only the columns it names (referenced_columns) when that
//! can be told, else all; a query that reads a column it does not name runs again over all.
//! The columns are loaded after the text is parsed and before it is compiled.
std::expected<void, QueryError> query_to_csv(const TableSource& source, std::string_view query,
                                             const QuerySettings& settings, const CsvSink& sink,
                                             QueryInterrupter* interrupter = nullptr);

//! The text buffers of finished queries are kept (up to 256 MiB) for the next query's result
//! text; this gives them back to the system. A service calls it once it has been idle a while.
void release_kept_text_buffers() noexcept;

//! Runs `query` over `frame` and streams the result to `sink`. The frame must outlive the call.
//! Result values of types the frame does not hold (dates, decimals, lists, ...) are written in
//! DuckDB's text form, except that a time of day always has nine fractional digits
//! (12:34:56.000000000) and a FLOAT is written like a double, in its own shortest form. The
//! query text is run exactly as given, whatever its result types.
std::expected<void, QueryError> query_to_csv(const frame::Frame& frame, std::string_view query,
                                             const QuerySettings& settings, const CsvSink& sink,
                                             QueryInterrupter* interrupter = nullptr);

}  // namespace velkor::sql
