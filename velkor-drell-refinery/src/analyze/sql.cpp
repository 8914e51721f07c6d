// The SqlQuery operation: a task thread per query (so that the caller can stop waiting), the
// analysis pool for the query itself, and an interrupt that keeps being sent to a query whose
// caller gave up on it until its task has returned. The interrupt reaches every stage of the
// task's work: the read of the data set, the query, and the writing of its result.
#include "analyze/sql.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "analyze/frame_read.h"
#include "fd/io.h"
#include "fd/os_error.h"
#include "frame/csv_reader.h"
#include "frame/frame.h"
#include "sql/query.h"

namespace velkor::refinery {
namespace {

//! How often an abandoned query is interrupted again: DuckDB drops an interrupt that arrives
//! before the query has started executing.
constexpr auto kInterruptRepeat = std::chrono::milliseconds(20);

//! The result text goes into its file this many bytes at a time, the stop looked at in between.
constexpr std::size_t kWritePieceBytes = std::size_t{8} << 20;

//! A header line longer than this holds more columns or longer names than a query is run over,
//! so the read stops there rather than copy a huge header first.
constexpr std::size_t kMostHeaderBytes = std::size_t{4} << 20;
// Within the bounds, each name is at most doubled by quoting, with two quotes and a comma per
// column and a line end.
static_assert(kMostHeaderBytes >= 2 * sql::kMostColumnNameBytes + 3 * sql::kMostColumns + 2);

std::atomic<std::size_t> g_abandoned_tasks{0};

//! What the waiting caller and the task share.
struct SqlCall {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<UniqueFd>> outcome;
  bool finished = false;
  bool abandoned = false;
};

//! Keeps interrupting until the task has finished, then lets the call go.
void interrupt_until_finished(std::shared_ptr<SqlCall> call,
                              std::shared_ptr<sql::QueryInterrupter> interrupter) {
  std::unique_lock lock(call->mutex);
  while (!call->finished) {
    interrupter->interrupt();
    call->changed.wait_for(lock, kInterruptRepeat);
  }
}

//! Memory that an abandoned query's work left for later jobs goes back to the system as soon as
//! its task has ended, rather than after the service has been idle a while: nobody asked for that
//! work, so the next caller should find the service as it was before the call.
void give_back_memory_of_abandoned_query() noexcept {
  frame::release_kept_buffers();
  sql::release_kept_text_buffers();
  ::malloc_trim(0);
}

//! The task with its failures as values: an exception that escapes it (memory exhausted, say)
//! ends the task without a result rather than the process.
Result<UniqueFd> run_task(SqlTaskState state) {
  try {
    return sql_blocking_task(std::move(state));
  } catch (const std::exception& error) {
    return fail(ServiceError::analysis(std::string("Task joined failed: the task failed: ") +
                                       error.what()));
  }
}

//! The query's table read from the CSV text: only the columns the query names when its text
//! tells them, else every column. In a read of some columns the others are still checked and
//! typed as a full read does, so the table and any read failure are the same.
class CsvTable {
 public:
  //! A stop asked for through `stop` ends a read that is under way.
  CsvTable(frame::CsvInput csv, std::stop_token stop) : csv_(csv), stop_(std::move(stop)) {
    frame::CsvReadOptions header_only = options();
    header_only.max_rows = 0;
    // A header that cannot be read is reported by the full read.
    if (auto header = frame::read_csv_columns(csv, header_only)) names_ = std::move(header->names);
  }

  [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }
  //! The read failure once load has failed: "Failed to read CSV data: ...".
  [[nodiscard]] ServiceError take_read_failure() { return std::move(*read_failure_); }

  std::expected<sql::TableColumns, std::string> load(
      const std::optional<std::vector<std::size_t>>& positions) {
    if (!positions) {
      auto frame = read_frame(csv_, options());
      if (!frame) return failed(std::move(frame.error()));
      all_ = std::move(*frame);
      return sql::whole_table(all_);
    }
    frame::CsvReadOptions some = options();
    for (const std::size_t j : *positions) some.columns.push_back(names_[j]);
    some.whole_rows = true;  // the types of the other columns, which the table declares
    auto read = read_frame_columns(csv_, some);
    if (!read) return failed(std::move(read.error()));
    some_ = std::move(*read);
    sql::TableColumns table;
    table.loaded = &some_.frame;
    table.names = some_.names;
    table.types = some_.types;
    table.is_loaded.assign(some_.names.size(), 0);
    for (const std::size_t position : some_.positions) table.is_loaded[position] = 1;
    table.rows = some_.frame.num_rows();
    return table;
  }

 private:
  [[nodiscard]] frame::CsvReadOptions options() const {
    frame::CsvReadOptions o = wide_read_options();
    o.max_header_bytes = kMostHeaderBytes;
    o.stop = stop_;
    return o;
  }
  std::unexpected<std::string> failed(ServiceError error) {
    read_failure_.emplace(std::move(error));
    return std::unexpected(read_failure_->text());
  }

  frame::CsvInput csv_;
  std::stop_token stop_;
  std::vector<std::string> names_;
  frame::CsvColumns some_;
  frame::Frame all_;
  std::optional<ServiceError> read_failure_;
};

}  // namespace

std::size_t default_most_result_bytes() noexcept {
  static const std::size_t most = [] {
    const auto memory = frame::physical_memory_bytes();
    return memory ? *memory / 4 : std::size_t{1} << 30;
  }();
  return most;
}

Result<UniqueFd> sql_job(frame::CsvInput csv, std::string_view query, std::size_t threads,
                         sql::QueryInterrupter* interrupter, std::size_t most_result_bytes) {
  // A task whose caller gave up while it waited for the pool skips the read as well.
  if (interrupter != nullptr && interrupter->requested()) {
    return fail(
        ServiceError::analysis("SQL execution failed: Interrupted before the query started"));
  }

  const std::stop_token stop =
      interrupter != nullptr ? interrupter->stop_token() : std::stop_token();
  CsvTable table(csv, stop);
  sql::TableSource source;
  source.names = table.names();
  source.named_columns_only = csv.bytes.size() >= kNamedColumnsMinBytes;
  source.load = [&](const std::optional<std::vector<std::size_t>>& positions) {
    return table.load(positions);
  };

  // The file is created when the first text arrives, so that a query that fails before giving
  // any result leaves no file behind.
  UniqueFd result;
  std::size_t result_bytes = 0;
  bool create_failed = false;
  source.drop_output = [&] { result.reset(); };
  const auto sink = [&](std::string_view text) -> sql::SinkResult {
    if (!result) {
      result.reset(::memfd_create("sql_result.csv", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      if (!result) {
        create_failed = true;
        return std::unexpected(std::string("cannot create a memfd"));
      }
    }
    if (text.size() > most_result_bytes - result_bytes) {
      return std::unexpected(fmt::format("the result is larger than {} bytes, the most it may be",
                                         most_result_bytes));
    }
    result_bytes += text.size();
    // A batch of text may be gigabytes: a stop ends its writing between pieces.
    for (std::size_t at = 0; at < text.size(); at += kWritePieceBytes) {
      if (stop.stop_requested()) return std::unexpected(std::string(sql::kInterruptedText));
      if (auto written = write_all(result.get(), text.substr(at, kWritePieceBytes)); !written) {
        return written;
      }
    }
    return {};
  };
  auto done =
      sql::query_to_csv(source, query, sql::QuerySettings{.threads = threads}, sink, interrupter);
  if (!done) {
    switch (done.error().stage) {
      case sql::QueryError::Stage::Load:
        return fail(table.take_read_failure());
      case sql::QueryError::Stage::Compile:
        return fail(ServiceError::analysis("SQL compilation failed: " + done.error().text));
      case sql::QueryError::Stage::Execute:
        return fail(ServiceError::analysis("SQL execution failed: " + done.error().text));
      case sql::QueryError::Stage::Output:
        if (create_failed)
          return fail(ServiceError::analysis("Failed to create memfd: " + done.error().text));
        return fail(ServiceError::analysis("Failed to write CSV: " + done.error().text));
    }
  }
  if (!result) {
    // Every successful query writes at least its header line; nothing arrived only if the
    // result has no columns at all.
    if (auto empty = sink(""); !empty)
      return fail(ServiceError::analysis("Failed to create memfd: " + empty.error()));
  }
  return result;
}

Result<UniqueFd> sql_blocking_task(SqlTaskState state) {
  // `state` is a parameter, so it is released when this function returns: the input descriptor
  // is closed on every path, after the mapping is gone.
  auto input = map_fd(state.input.get());
  if (!input) return fail(std::move(input.error()));
  if (state.before_job) state.before_job();
  auto outcome = run_and_wait(state.pool, [&] {
    return sql_job(input->csv(), state.query, state.pool.threads(), state.interrupter.get());
  });
  input = Result<InputBytes>{};  // release the mapping before the descriptor
  return outcome;
}

Result<UniqueFd> execute_sql(const AnalysisPool& pool, UniqueFd input, std::string_view query,
                             const SqlCallOptions& options) {
  auto call = std::make_shared<SqlCall>();
  auto interrupter = std::make_shared<sql::QueryInterrupter>();
  SqlTaskState state{std::string(query), pool, std::move(input), interrupter, options.before_job};

  std::thread task;
  try {
    task = std::thread([call, state = std::move(state)]() mutable {
      auto outcome = run_task(std::move(state));
      std::unique_lock lock(call->mutex);
      call->finished = true;
      call->changed.notify_all();
      if (!call->abandoned) {
        call->outcome.emplace(std::move(outcome));
        return;
      }
      lock.unlock();
      // Nobody waits for this outcome any more: a result file is closed unseen, an error dropped.
      { auto discarded = std::move(outcome); }
      give_back_memory_of_abandoned_query();
      g_abandoned_tasks.fetch_sub(1);
    });
  } catch (const std::system_error& error) {
    return fail(ServiceError::analysis(
        std::string("Task joined failed: cannot start the query task: ") + error.what()));
  }
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  task.detach();

  std::unique_lock lock(call->mutex);
  if (call->changed.wait_until(lock, deadline, [&] { return call->finished; })) {
    return std::move(*call->outcome);
  }
  call->abandoned = true;
  g_abandoned_tasks.fetch_add(1);
  lock.unlock();

  try {
    std::thread(interrupt_until_finished, call, interrupter).detach();
  } catch (const std::system_error&) {
    // No thread for the repeats: one interrupt still stops a query that is already running.
    interrupter->interrupt();
  }
  return fail(ServiceError::systemic_seizure("SQL Query Timeout: Complexity limit exceeded"));
}

std::size_t abandoned_sql_tasks() noexcept { return g_abandoned_tasks.load(); }

}  // namespace velkor::refinery
