// The SqlQuery operation: one caller-written query over the received data set (the table
// "dataset"), answered with a new memory file "sql_result.csv" holding the result as CSV.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "frame/csv_reader.h"
#include "analyze/pool.h"
#include "fd/unique_fd.h"
#include "sql/query.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! How long a caller waits for a query, from the hand-over of its task.
inline constexpr std::chrono::nanoseconds kSqlTimeLimit = std::chrono::seconds(10);

//! From this size of CSV text on, a query reads only the columns it names: below it, reading
//! every column costs less than finding out which those are.
inline constexpr std::size_t kNamedColumnsMinBytes = std::size_t{64} << 10;

//! The most bytes a result file may hold by default: a quarter of the physical memory, where
//! the file lives.
std::size_t default_most_result_bytes() noexcept;

//! Reads `csv`, runs `query` over it with DuckDB workers as many as `threads` and writes the
//! result into a new, unsealed memory file "sql_result.csv" whose file position is left at the
//! end of the text. `interrupter` (may be null) lets another thread stop the job, in whichever
//! stage it is: the job then fails as an interrupted query ("SQL execution failed: ..."). A
//! result of more than `most_result_bytes` fails as "Failed to write CSV: ...", rather than
//! take the machine's memory before its time limit comes.
Result<UniqueFd> sql_job(frame::CsvInput csv, std::string_view query, std::size_t threads,
                         sql::QueryInterrupter* interrupter = nullptr,
                         std::size_t most_result_bytes = default_most_result_bytes());

//! What the task owns for its whole run; all of it is released when the task ends.
struct SqlTaskState {
  std::string query;
  AnalysisPool pool;
  UniqueFd input;
  std::shared_ptr<sql::QueryInterrupter> interrupter;
  //! Runs once the input is mapped, before the job is handed to the pool (empty: nothing).
  std::function<void()> before_job;
};

//! How execute_sql waits; only tests change the defaults.
struct SqlCallOptions {
  //! From the hand-over of the task to the timeout answer.
  std::chrono::nanoseconds time_limit = kSqlTimeLimit;
  //! See SqlTaskState::before_job: tests hold a task there to see what it keeps meanwhile.
  std::function<void()> before_job;
};

//! Maps the input, runs sql_job on the analysis pool and waits for it, releases the mapping and
//! closes the input descriptor, whatever the outcome.
Result<UniqueFd> sql_blocking_task(SqlTaskState state);

//! Runs the query in a task of its own and waits at most `options.time_limit`.
//! When the limit passes first the answer is SystemicSeizure "SQL Query Timeout: Complexity
//! limit exceeded"; the query is then interrupted, again and again until its task has returned
//! (the read of the data set, the query and the writing of its result each stop within a chunk
//! or a few MiB), the task's outcome is discarded (its result file closed unseen) and the memory
//! kept for later jobs is given back. The task closes `input` when it ends, so an abandoned query
//! keeps its input open until it has stopped.
Result<UniqueFd> execute_sql(const AnalysisPool& pool, UniqueFd input, std::string_view query,
                             const SqlCallOptions& options = {});

//! Tasks given up at their time limit that have not ended yet.
std::size_t abandoned_sql_tasks() noexcept;

}  // namespace velkor::refinery
