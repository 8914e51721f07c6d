// One query, start to end: a fresh locked-down in-memory database, the frame registered as the
// table "dataset", the statement compiled and checked to be a read, then executed as a stream
// whose chunks go through the CSV writer to the sink.
#include "sql/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include "bounds.h"
#include "dataset_scan.h"
#include "duckdb_handles.h"
#include "interrupter.h"
#include "result_writer.h"

namespace velkor::sql {
namespace {

//! The scan of a range of the table's rows, for queries that run over several ranges at once.
constexpr const char* kRowRangeScan = "dataset_row_range";

std::unexpected<QueryError> failure(QueryError::Stage stage, std::string text) {
  return std::unexpected(QueryError{stage, std::move(text)});
}

//! A query stopped by its interrupter, in whichever stage.
std::unexpected<QueryError> interrupted() {
  return failure(QueryError::Stage::Execute, std::string(kInterruptedText));
}

//! What the stages around DuckDB look at between chunks and pieces (never stopped without an
//! interrupter).
std::stop_token stop_of(const QueryInterrupter* interrupter) {
  return interrupter != nullptr ? interrupter->stop_token() : std::stop_token();
}

std::size_t default_memory_limit() {
  // The frame and the mapped input live outside DuckDB's accounting, so leave it half.
  const auto memory = frame::physical_memory_bytes();
  return memory ? *memory / 2 : std::size_t{1} << 30;
}

//! Opens an in-memory database that can reach nothing but what is registered in it. Every
//! setting is applied at open time, the configuration lock last, so no statement can undo them.
std::expected<detail::Database, std::string> open_locked_database(const QuerySettings& settings) {
  detail::Config config;
  if (duckdb_create_config(config.out()) != DuckDBSuccess)
    return std::unexpected("cannot create a DuckDB configuration");
  const std::size_t memory_limit =
      settings.memory_limit_bytes != 0 ? settings.memory_limit_bytes : default_memory_limit();
  const std::string threads = std::to_string(std::max<std::size_t>(1, settings.threads));
  const std::string memory = fmt::format("{}MiB", std::max<std::size_t>(1, memory_limit >> 20));
  const std::pair<const char*, const char*> options[] = {
      {"threads", threads.c_str()},
      {"memory_limit", memory.c_str()},
      // An empty temporary directory turns spilling off: a query cannot fill the disk.
      {"temp_directory", ""},
      {"enable_external_access", "false"},
      {"autoinstall_known_extensions", "false"},
      {"autoload_known_extensions", "false"},
      {"allow_community_extensions", "false"},
      {"allow_unsigned_extensions", "false"},
      {"lock_configuration", "true"},
  };
  for (const auto& [name, value] : options) {
    if (duckdb_set_config(config.get(), name, value) != DuckDBSuccess) {
      return std::unexpected(fmt::format("cannot set DuckDB option {} to '{}'", name, value));
    }
  }
  detail::Database database;
  char* error = nullptr;
  if (duckdb_open_ext(nullptr, database.out(), config.get(), &error) != DuckDBSuccess) {
    std::string text = error != nullptr ? error : "cannot open an in-memory DuckDB database";
    duckdb_free(error);
    return std::unexpected(std::move(text));
  }
  return database;
}

//! Offers the frame as the table "dataset": a table function scans it and a view of the same
//! name makes it a plain table name. A frame without columns gets no table at all, so a query
//! over it fails as over an unknown table.
std::expected<void, std::string> register_dataset(duckdb_connection connection,
                                                  const TableColumns& table, std::size_t threads,
                                                  std::atomic<bool>& unloaded_read) {
  if (table.names.empty()) return {};
  if (!detail::register_dataset_scan(connection, "dataset", table, threads, unloaded_read) ||
      !detail::register_dataset_scan(connection, kRowRangeScan, table, threads, unloaded_read,
                                     true)) {
    return std::unexpected("cannot register the dataset scan");
  }
  detail::QueryResult result;
  if (duckdb_query(connection, "CREATE TEMPORARY VIEW dataset AS SELECT * FROM dataset()",
                   result.out()) != DuckDBSuccess) {
    const char* error = duckdb_result_error(result.get());
    return std::unexpected(error != nullptr ? error : "cannot create the dataset view");
  }
  return {};
}

std::string prepare_error(const detail::Prepared& prepared, const char* fallback) {
  const char* error = prepared.get() != nullptr ? duckdb_prepare_error(prepared.get()) : nullptr;
  return error != nullptr ? error : fallback;
}

//! How each result column is written, from the result's types.
std::expected<std::vector<detail::ValueFormat>, QueryError> result_formats(
    duckdb_result* result, const std::vector<std::string>& names) {
  std::vector<detail::ValueFormat> formats;
  const idx_t count = duckdb_column_count(result);
  for (idx_t j = 0; j < count; ++j) {
    detail::LogicalType type;
    *type.out() = duckdb_column_logical_type(result, j);
    auto format = detail::describe_type(type.get());
    if (!format) {
      return failure(QueryError::Stage::Compile,
                     fmt::format("result column {} \"{}\": {}", j + 1,
                                 j < names.size() ? names[j] : "", format.error()));
    }
    formats.push_back(std::move(*format));
  }
  return formats;
}

//! A text buffer taken from those kept between queries, and given back with its capacity: the
//! text of a large result is written into pages already in place instead of fresh ones, whose
//! first touch costs more than writing the text (measured: 200 ns a row into a fresh buffer, 60
//! into a used one).
class KeptText {
 public:
  KeptText() {
    std::lock_guard lock(mutex());
    if (!kept().empty()) {
      text.swap(kept().back());
      kept().pop_back();
      kept_bytes() -= text.capacity();
    }
  }
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;
  std::string& operator*() noexcept { return text; }
  std::string* operator->() noexcept { return &text; }
  ~KeptText() {
    text.clear();
    try {
      std::lock_guard lock(mutex());
      if (kept_bytes() + text.capacity() <= kMostBytes) {
        kept_bytes() += text.capacity();
        kept().push_back(std::move(text));
      }
    } catch (...) {
      // Not kept, then: no memory for the list.
    }
  }

  static void release() noexcept {
    std::vector<std::string> released;
    std::lock_guard lock(mutex());
    released.swap(kept());
    kept_bytes() = 0;
  }

 private:
  static constexpr std::size_t kMostBytes = std::size_t{256} << 20;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& kept() {
    static auto* k = new std::vector<std::string>();  // never destroyed: queries may end at exit
    return *k;
  }
  static std::size_t& kept_bytes() {
    static std::size_t bytes = 0;
    return bytes;
  }
  std::string text;
};

//! Rows taken from the result at once and written to text by one task.
constexpr idx_t kBatchRows = 16384;

//! The result's rows to the sink in order, `header` (taken, left empty) before the first of
//! them. Chunks are fetched one batch at a time in order, written to text by several tasks at
//! once, and handed to the sink in order again: the text is most of the work for a result of
//! many rows. A stop asked for through `stop` is seen before each chunk is fetched, inside the
//! text of a chunk and before each batch goes to the sink, and fails the query.
std::expected<void, QueryError> write_rows(duckdb_result& result,
                                           const std::vector<detail::ValueFormat>& formats,
                                           std::string& header, const CsvSink& sink,
                                           const std::stop_token& stop) {
  struct Batch {
    std::vector<detail::Chunk> chunks;
    KeptText text;
  };
  const std::size_t in_flight =
      2 * static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  // A batch is done with once the sink has its text, and batches finish in order, so the batch
  // for the n-th fetch can reuse slot n % in_flight, and its text buffer with it.
  std::vector<Batch> slots(in_flight);
  std::size_t next_slot = 0;
  bool ended = false;
  // Written by the last stage only; the first stage, which may run at the same time on another
  // thread, reads the flag.
  std::optional<QueryError> sink_failure;
  std::atomic<bool> failed{false};
  oneapi::tbb::parallel_pipeline(
      in_flight,
      oneapi::tbb::make_filter<void, Batch*>(
          oneapi::tbb::filter_mode::serial_in_order,
          [&](oneapi::tbb::flow_control& control) -> Batch* {
            if (ended || failed.load() || stop.stop_requested()) {
              control.stop();
              return nullptr;
            }
            Batch& batch = slots[next_slot];
            next_slot = (next_slot + 1) % in_flight;
            batch.chunks.clear();
            idx_t rows = 0;
            while (rows < kBatchRows && !stop.stop_requested()) {
              detail::Chunk chunk;
              *chunk.out() = duckdb_fetch_chunk(result);
              if (chunk.get() == nullptr) {
                ended = true;
                break;
              }
              rows += duckdb_data_chunk_get_size(chunk.get());
              batch.chunks.push_back(std::move(chunk));
            }
            if (batch.chunks.empty()) {
              control.stop();
              return nullptr;
            }
            batch.text->clear();
            *batch.text += header;  // the header line goes out with the first rows
            header.clear();
            return &batch;
          }) &
          oneapi::tbb::make_filter<Batch*, Batch*>(
              oneapi::tbb::filter_mode::parallel,
              [&](Batch* batch) {
                detail::ResultWriter writer(*batch->text, formats, stop);
                for (const detail::Chunk& chunk : batch->chunks) {
                  if (!writer.rows(chunk.get())) break;  // stopped: the text goes nowhere
                }
                batch->chunks.clear();
                return batch;
              }) &
          oneapi::tbb::make_filter<Batch*, void>(
              oneapi::tbb::filter_mode::serial_in_order, [&](Batch* batch) {
                if (sink_failure || stop.stop_requested()) return;
                if (auto sent = sink(*batch->text); !sent) {
                  sink_failure = QueryError{QueryError::Stage::Output, std::move(sent.error())};
                  failed.store(true);
                }
              }));
  // A stop may have made the sink fail too: the stop is what ended the query.
  if (stop.stop_requested()) return interrupted();
  if (sink_failure) return std::unexpected(std::move(*sink_failure));
  return {};
}

//! Starts the prepared query as a stream of chunks.
std::expected<detail::QueryResult, QueryError> start_stream(duckdb_prepared_statement statement) {
  detail::Pending pending;
  if (duckdb_pending_prepared_streaming(statement, pending.out()) != DuckDBSuccess) {
    const char* error = pending.get() != nullptr ? duckdb_pending_error(pending.get()) : nullptr;
    return failure(QueryError::Stage::Execute, error != nullptr ? error : "cannot start the query");
  }
  detail::QueryResult result;
  if (duckdb_execute_pending(pending.get(), result.out()) != DuckDBSuccess) {
    const char* error = duckdb_result_error(result.get());
    return failure(QueryError::Stage::Execute, error != nullptr ? error : "the query failed");
  }
  return result;
}

//! The failure a stream reports once it has ended, if any.
std::expected<void, QueryError> stream_outcome(duckdb_result* result) {
  if (const char* error = duckdb_result_error(result); error != nullptr) {
    return failure(QueryError::Stage::Execute, error);
  }
  return {};
}

std::expected<void, QueryError> stream_result(duckdb_prepared_statement statement,
                                              const std::vector<std::string>& names,
                                              const CsvSink& sink, const std::stop_token& stop) {
  auto result = start_stream(statement);
  if (!result) return std::unexpected(std::move(result.error()));
  auto formats = result_formats(result->get(), names);
  if (!formats) return std::unexpected(std::move(formats.error()));
  std::string header;
  detail::ResultWriter(header, *formats).header(names);
  if (auto written = write_rows(*result->get(), *formats, header, sink, stop); !written) {
    return written;
  }
  // A failure after some chunks shows only once the stream has ended.
  if (auto ended = stream_outcome(result->get()); !ended) return ended;
  if (!header.empty()) {  // no rows: the header line alone
    if (auto sent = sink(header); !sent) {
      return failure(QueryError::Stage::Output, std::move(sent.error()));
    }
  }
  return {};
}

//! Rows of the table per range when a query runs over several ranges at once: a multiple of the
//! scan block, and at least this many.
constexpr std::size_t kMinRangeRows = std::size_t{64} << 10;

//! Whether each row of the query's result comes from one row of the table alone, in table order:
//! its plan does nothing but compute and filter rows of one scan of the table. Then the results
//! over consecutive ranges of rows, put one after another, are the result over all of them.
//! Functions that give the time or the transaction are read once per transaction, so a query
//! that may call one stays whole.
bool computes_row_by_row(duckdb_connection connection, const std::string& query) {
  const std::string lower = detail::ascii_lower(query);
  for (const char* per_transaction :
       {"now", "current", "today", "transaction", "txid", "nextval", "currval", "setseed"}) {
    if (lower.find(per_transaction) != std::string::npos) return false;
  }
  detail::QueryResult explained;
  if (duckdb_query(connection, ("EXPLAIN (FORMAT JSON) " + query).c_str(), explained.out()) !=
      DuckDBSuccess) {
    return false;
  }
  char* text = duckdb_value_varchar(explained.get(), 1, 0);
  if (text == nullptr) return false;
  const nlohmann::json plan = nlohmann::json::parse(text, nullptr, false);
  duckdb_free(text);
  if (!plan.is_array() || plan.size() != 1) return false;
  const nlohmann::json* node = &plan[0];
  for (;;) {
    if (!node->is_object()) return false;
    const auto name = node->find("name");
    const auto children = node->find("children");
    if (name == node->end() || !name->is_string() || children == node->end() ||
        !children->is_array()) {
      return false;
    }
    std::string kind = name->get<std::string>();
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    if (kind == "PROJECTION" || kind == "FILTER") {
      if (children->size() != 1) return false;
      node = &(*children)[0];
      continue;
    }
    // The scan of the whole table shows under the function's name.
    if (!children->empty()) return false;
    const auto info = node->find("extra_info");
    if (info == node->end() || !info->is_object()) return false;
    const auto function = info->find("Function");
    return function != info->end() && function->is_string() &&
           detail::ascii_lower(function->get<std::string>()) == "dataset";
  }
}

//! One range of rows of the query's result, as CSV text.
struct RangePart {
  std::size_t first = 0;
  std::size_t end = 0;
  bool with_header = false;
  KeptText text;
  std::optional<QueryError> error;
};

//! Runs the query over the rows [part.first, part.end) on `connection`, whose "dataset" is made
//! to be those rows.
void run_range(duckdb_connection connection, const std::string& query,
               const std::vector<std::string>& names, const std::stop_token& stop,
               RangePart& part) {
  const auto fail_with = [&](QueryError::Stage stage, std::string text) {
    part.error = QueryError{stage, std::move(text)};
  };
  // DuckDB drops an interrupt sent before a query starts; a range that starts after one was
  // asked for is stopped here, with the text of a query interrupted while it ran.
  const auto stopped = [&] {
    fail_with(QueryError::Stage::Execute, std::string(kInterruptedText));
  };
  if (stop.stop_requested()) return stopped();
  detail::QueryResult view;
  const std::string define = fmt::format(
      "CREATE OR REPLACE TEMPORARY VIEW dataset AS SELECT * FROM {}({}, {})", kRowRangeScan,
      part.first, part.end);
  if (duckdb_query(connection, define.c_str(), view.out()) != DuckDBSuccess) {
    const char* error = duckdb_result_error(view.get());
    return fail_with(QueryError::Stage::Compile,
                     error != nullptr ? error : "cannot define the rows");
  }
  detail::Prepared prepared;
  if (duckdb_prepare(connection, query.c_str(), prepared.out()) != DuckDBSuccess) {
    return fail_with(QueryError::Stage::Compile,
                     prepare_error(prepared, "the query could not be prepared"));
  }
  auto result = start_stream(prepared.get());
  if (!result) return fail_with(result.error().stage, std::move(result.error().text));
  auto formats = result_formats(result->get(), names);
  if (!formats) return fail_with(formats.error().stage, std::move(formats.error().text));
  detail::ResultWriter writer(*part.text, *formats, stop);
  if (part.with_header) writer.header(names);
  for (;;) {
    if (stop.stop_requested()) return stopped();
    detail::Chunk chunk;
    *chunk.out() = duckdb_fetch_chunk(*result->get());
    if (chunk.get() == nullptr) break;
    if (!writer.rows(chunk.get())) return stopped();
  }
  if (auto ended = stream_outcome(result->get()); !ended) {
    fail_with(ended.error().stage, std::move(ended.error().text));
  }
}

//! Runs a query that computes row by row over consecutive ranges of the table's rows, several at
//! once, each on a connection of its own, and hands their parts to the sink in order. A failure
//! is the one of the first range that fails, as it would be for the whole table read in order.
//! The ranges run in a database of their own without worker threads: each range is one stream
//! that its connection's thread runs best itself, the lanes being the parallel part.
std::expected<void, QueryError> stream_row_ranges(const TableColumns& table,
                                                  const std::string& query,
                                                  const std::vector<std::string>& names,
                                                  const QuerySettings& settings,
                                                  const CsvSink& sink,
                                                  QueryInterrupter* interrupter,
                                                  std::atomic<bool>& unloaded_read) {
  const std::stop_token stop = stop_of(interrupter);
  QuerySettings single = settings;
  single.threads = 1;
  auto database = open_locked_database(single);
  if (!database) return failure(QueryError::Stage::Compile, std::move(database.error()));
  const std::size_t lanes = settings.threads;
  const std::size_t rows = table.rows;
  std::vector<detail::Connection> connections(lanes);
  std::vector<std::unique_ptr<AttachedInterrupter>> attached;
  for (detail::Connection& connection : connections) {
    if (duckdb_connect(database->get(), connection.out()) != DuckDBSuccess) {
      return failure(QueryError::Stage::Execute, "cannot connect to the in-memory DuckDB database");
    }
    attached.push_back(std::make_unique<AttachedInterrupter>(interrupter, connection.get()));
  }
  if (auto registered = register_dataset(connections[0].get(), table, 1, unloaded_read);
      !registered) {
    // The connections already listen for the interrupt, which can end the registration too.
    if (stop.stop_requested()) return interrupted();
    return failure(QueryError::Stage::Compile, std::move(registered.error()));
  }
  // About eight ranges per lane, so that lanes finishing at different times wait little.
  std::size_t range_rows = std::max(kMinRangeRows, (rows + lanes * 8 - 1) / (lanes * 8));
  constexpr std::size_t kBlock = detail::kScanBlockRows;
  range_rows = (range_rows + kBlock - 1) / kBlock * kBlock;
  const std::size_t ranges = (rows + range_rows - 1) / range_rows;
  // Ranges finish in order, so the range of the n-th token can take slot and connection n % lanes.
  std::vector<RangePart> slots(lanes);
  std::size_t next = 0;
  // As in write_rows: the last stage writes the failure, the first reads the flag.
  std::optional<QueryError> stopped;
  std::atomic<bool> failed{false};
  oneapi::tbb::parallel_pipeline(
      lanes,
      oneapi::tbb::make_filter<void, std::size_t>(
          oneapi::tbb::filter_mode::serial_in_order,
          [&](oneapi::tbb::flow_control& control) -> std::size_t {
            if (next == ranges || failed.load() || stop.stop_requested()) {
              control.stop();
              return 0;
            }
            RangePart& part = slots[next % lanes];
            part.first = next * range_rows;
            part.end = std::min(rows, part.first + range_rows);
            part.with_header = next == 0;
            part.text->clear();
            part.error.reset();
            return next++;
          }) &
          oneapi::tbb::make_filter<std::size_t, std::size_t>(
              oneapi::tbb::filter_mode::parallel,
              [&](std::size_t n) {
                run_range(connections[n % lanes].get(), query, names, stop, slots[n % lanes]);
                return n;
              }) &
          oneapi::tbb::make_filter<std::size_t, void>(
              oneapi::tbb::filter_mode::serial_in_order, [&](std::size_t n) {
                if (stopped || stop.stop_requested()) return;
                RangePart& part = slots[n % lanes];
                if (part.error) {
                  stopped = std::move(part.error);
                  failed.store(true);
                  return;
                }
                if (auto sent = sink(*part.text); !sent) {
                  stopped = QueryError{QueryError::Stage::Output, std::move(sent.error())};
                  failed.store(true);
                }
              }));
  if (stop.stop_requested()) return interrupted();
  if (stopped) return std::unexpected(std::move(*stopped));
  return {};
}

const char* statement_kind_name(duckdb_statement_type type) {
  switch (type) {
    case DUCKDB_STATEMENT_TYPE_INSERT:
      return "INSERT";
    case DUCKDB_STATEMENT_TYPE_UPDATE:
      return "UPDATE";
    case DUCKDB_STATEMENT_TYPE_DELETE:
      return "DELETE";
    case DUCKDB_STATEMENT_TYPE_EXPLAIN:
      return "EXPLAIN";
    case DUCKDB_STATEMENT_TYPE_CREATE:
      return "CREATE";
    case DUCKDB_STATEMENT_TYPE_COPY:
      return "COPY";
    case DUCKDB_STATEMENT_TYPE_CALL:
      return "CALL";
    case DUCKDB_STATEMENT_TYPE_PRAGMA:
      return "PRAGMA";
    case DUCKDB_STATEMENT_TYPE_VARIABLE_SET:
      return "SET VARIABLE";
    case DUCKDB_STATEMENT_TYPE_SET:
      return "SET";
    case DUCKDB_STATEMENT_TYPE_ALTER:
      return "ALTER";
    case DUCKDB_STATEMENT_TYPE_TRANSACTION:
      return "transaction";
    case DUCKDB_STATEMENT_TYPE_PREPARE:
      return "PREPARE";
    case DUCKDB_STATEMENT_TYPE_EXECUTE:
      return "EXECUTE";
    case DUCKDB_STATEMENT_TYPE_EXPORT:
      return "EXPORT";
    case DUCKDB_STATEMENT_TYPE_VACUUM:
      return "VACUUM";
    case DUCKDB_STATEMENT_TYPE_ANALYZE:
      return "ANALYZE";
    case DUCKDB_STATEMENT_TYPE_DETACH:
      return "DETACH";
    case DUCKDB_STATEMENT_TYPE_DROP:
      return "DROP";
    case DUCKDB_STATEMENT_TYPE_ATTACH:
      return "ATTACH";
    case DUCKDB_STATEMENT_TYPE_LOAD:
      return "LOAD";
    default:
      return "non-query";
  }
}

std::expected<void, QueryError> require_select(const detail::Prepared& prepared) {
  const duckdb_statement_type type = duckdb_prepared_statement_type(prepared.get());
  if (type == DUCKDB_STATEMENT_TYPE_SELECT) return {};
  return failure(
      QueryError::Stage::Compile,
      fmt::format(
          "only queries that read (SELECT, optionally with WITH) are accepted, not {} statements",
          statement_kind_name(type)));
}

}  // namespace

TableColumns whole_table(const frame::Frame& frame) {
  TableColumns table;
  table.loaded = &frame;
  for (const frame::Column& column : frame.columns()) {
    table.names.push_back(column.name());
    table.types.push_back(column.type());
  }
  table.is_loaded.assign(table.names.size(), 1);
  table.rows = frame.num_rows();
  return table;
}

namespace {

//! A locked-down database and its one connection.
struct Session {
  detail::Database database;
  detail::Connection connection;
};

std::expected<Session, QueryError> open_session(const QuerySettings& settings) {
  Session session;
  auto database = open_locked_database(settings);
  if (!database) return failure(QueryError::Stage::Compile, std::move(database.error()));
  session.database = std::move(*database);
  if (duckdb_connect(session.database.get(), session.connection.out()) != DuckDBSuccess) {
    return failure(QueryError::Stage::Compile, "cannot connect to the in-memory DuckDB database");
  }
  return session;
}

//! Registers `table` as "dataset" on the session, then compiles and runs the query.
//! `unloaded_read` tells a failure because the query would read a column not loaded.
std::expected<void, QueryError> run_over(Session& session, const TableColumns& table,
                                         std::string_view query, const QuerySettings& settings,
                                         const CsvSink& sink, QueryInterrupter* interrupter,
                                         std::atomic<bool>& unloaded_read) {
  duckdb_connection connection = session.connection.get();
  if (auto registered = register_dataset(connection, table, settings.threads, unloaded_read);
      !registered) {
    return failure(QueryError::Stage::Compile, std::move(registered.error()));
  }

  // DuckDB reads the text up to its terminator; an embedded NUL would hide the rest of it.
  if (query.find('\0') != std::string_view::npos) {
    return failure(QueryError::Stage::Compile, "the query text contains a NUL character");
  }
  const std::string text(query);
  detail::Prepared prepared;
  if (duckdb_prepare(connection, text.c_str(), prepared.out()) != DuckDBSuccess) {
    return failure(QueryError::Stage::Compile,
                   prepare_error(prepared, "the query could not be prepared"));
  }
  if (auto read_only = require_select(prepared); !read_only) return read_only;

  const idx_t column_count = duckdb_prepared_statement_column_count(prepared.get());
  std::vector<std::string> names;
  for (idx_t j = 0; j < column_count; ++j) {
    // The name is the caller's copy, to be freed with duckdb_free.
    const char* name = duckdb_prepared_statement_column_name(prepared.get(), j);
    names.emplace_back(name != nullptr ? name : "");
    duckdb_free(const_cast<char*>(name));
  }

  AttachedInterrupter attached(interrupter, connection);
  if (attached.requested())
    return failure(QueryError::Stage::Execute, "Interrupted before the query started");
  if (settings.threads > 1 && table.rows >= 2 * kMinRangeRows &&
      computes_row_by_row(connection, text)) {
    return stream_row_ranges(table, text, names, settings, sink, interrupter, unloaded_read);
  }
  return stream_result(prepared.get(), names, sink, stop_of(interrupter));
}

//! The parser's own view of the query text (json_serialize_sql), or nothing when the text does
//! not parse.
std::optional<nlohmann::json> parse_tree(Session& session, std::string_view query) {
  if (query.find('\0') != std::string_view::npos) return std::nullopt;
  detail::Prepared prepared;
  if (duckdb_prepare(session.connection.get(), "SELECT json_serialize_sql($1::VARCHAR)",
                     prepared.out()) != DuckDBSuccess) {
    return std::nullopt;
  }
  const std::string text(query);
  if (duckdb_bind_varchar(prepared.get(), 1, text.c_str()) != DuckDBSuccess) return std::nullopt;
  detail::QueryResult result;
  if (duckdb_execute_prepared(prepared.get(), result.out()) != DuckDBSuccess) return std::nullopt;
  char* serialized = duckdb_value_varchar(result.get(), 0, 0);
  if (serialized == nullptr) return std::nullopt;
  nlohmann::json tree = nlohmann::json::parse(serialized, nullptr, false);
  duckdb_free(serialized);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  const auto error = tree.find("error");
  if (error == tree.end() || !error->is_boolean() || error->get<bool>()) return std::nullopt;
  return tree;
}

//! See referenced_columns: every column reference of the parsed query, wherever it stands.
std::optional<std::vector<std::size_t>> referenced_columns_in(const nlohmann::json& tree,
                                                              std::span<const std::string> names) {
  // DuckDB's names of the columns are unique regardless of ASCII case.
  std::unordered_map<std::string, std::size_t> position;
  const std::vector<std::string> table_names = detail::unique_column_names(names);
  for (std::size_t j = 0; j < table_names.size(); ++j) {
    position.emplace(detail::ascii_lower(table_names[j]), j);
  }
  std::vector<std::uint8_t> used(names.size(), 0);
  bool known = true;
  const auto visit = [&](const auto& self, const nlohmann::json& node) -> void {
    if (!known) return;
    if (node.is_object()) {
      const auto kind = node.find("class");
      if (kind != node.end() && kind->is_string()) {
        if (*kind == "STAR" || *kind == "POSITIONAL_REFERENCE") {
          known = false;
          return;
        }
        if (*kind == "COLUMN_REF") {
          const auto parts = node.find("column_names");
          if (parts == node.end() || !parts->is_array() || parts->empty() ||
              !parts->back().is_string()) {
            known = false;
            return;
          }
          const auto at = position.find(detail::ascii_lower(parts->back().get<std::string>()));
          if (at == position.end()) {
            known = false;
            return;
          }
          used[at->second] = 1;
        }
      }
      for (const auto& item : node.items()) self(self, item.value());
    } else if (node.is_array()) {
      for (const auto& value : node) self(self, value);
    }
  };
  visit(visit, tree);
  if (!known) return std::nullopt;
  std::vector<std::size_t> columns;
  for (std::size_t j = 0; j < used.size(); ++j) {
    if (used[j] != 0) columns.push_back(j);
  }
  return columns;
}

//! A query opened over a table of `names`, with the parse of its text when it was needed
//! (`with_tree`, or a text that may call a value-building function), and refused when DuckDB
//! would work on it in one piece for too long (see bounds.h).
struct CheckedQuery {
  Session session;
  std::optional<nlohmann::json> tree;
};

std::expected<CheckedQuery, QueryError> open_checked(std::string_view query,
                                                     std::span<const std::string> names,
                                                     const QuerySettings& settings,
                                                     bool with_tree) {
  if (auto refused = detail::oversized_names(names)) {
    return failure(QueryError::Stage::Compile, std::move(*refused));
  }
  auto session = open_session(settings);
  if (!session) return std::unexpected(std::move(session.error()));
  CheckedQuery checked{std::move(*session), std::nullopt};
  if (with_tree || detail::may_build_large_values(query)) {
    checked.tree = parse_tree(checked.session, query);
  }
  if (checked.tree) {
    if (auto refused = detail::oversized_value(*checked.tree)) {
      return failure(QueryError::Stage::Compile, std::move(*refused));
    }
  }
  return checked;
}

}  // namespace

std::expected<void, QueryError> query_to_csv(const frame::Frame& frame, std::string_view query,
                                             const QuerySettings& settings, const CsvSink& sink,
                                             QueryInterrupter* interrupter) {
  const TableColumns table = whole_table(frame);
  auto checked = open_checked(query, table.names, settings, false);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::atomic<bool> unloaded_read{false};  // every column is loaded
  return run_over(checked->session, table, query, settings, sink, interrupter, unloaded_read);
}

std::expected<void, QueryError> query_to_csv(const TableSource& source, std::string_view query,
                                             const QuerySettings& settings, const CsvSink& sink,
                                             QueryInterrupter* interrupter) {
  const std::stop_token stop = stop_of(interrupter);
  const bool named_only = !source.names.empty() && source.named_columns_only;
  auto checked = open_checked(query, source.names, settings, named_only);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto columns = named_only && checked->tree
                           ? referenced_columns_in(*checked->tree, source.names)
                           : std::nullopt;
  // A load that a stop ended fails as the query does.
  auto table = source.load(columns);
  if (stop.stop_requested()) return interrupted();
  if (!table) return failure(QueryError::Stage::Load, std::move(table.error()));
  std::atomic<bool> unloaded_read{false};
  auto done =
      run_over(checked->session, *table, query, settings, sink, interrupter, unloaded_read);
  if (done || !unloaded_read.load()) return done;
  if (stop.stop_requested()) return interrupted();

  // The query reads a column it does not name: run it again over every column, in a fresh
  // database (the first one, gone first, holds the partial table under the name "dataset").
  checked->session.connection.reset();
  checked->session.database.reset();
  auto session = open_session(settings);
  if (!session) return std::unexpected(std::move(session.error()));
  if (source.drop_output) source.drop_output();
  table = source.load(std::nullopt);
  if (stop.stop_requested()) return interrupted();
  if (!table) return failure(QueryError::Stage::Load, std::move(table.error()));
  return run_over(*session, *table, query, settings, sink, interrupter, unloaded_read);
}

void release_kept_text_buffers() noexcept { KeptText::release(); }

std::optional<std::vector<std::size_t>> referenced_columns(std::string_view query,
                                                           std::span<const std::string> names) {
  auto session = open_session(QuerySettings{});
  if (!session) return std::nullopt;
  const auto tree = parse_tree(*session, query);
  if (!tree) return std::nullopt;
  return referenced_columns_in(*tree, names);
}

}  // namespace velkor::sql
