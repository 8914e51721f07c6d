// Temporary placeholders until the implementations land.
#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "analyze/stats.h"
namespace velkor::refinery {
// The thread count is narrowed to int for the oneapi task_arena, and the pool keeps the unnarrowed
// count too.
Result<AnalysisPool> AnalysisPool::with_threads(std::size_t n) { return AnalysisPool(std::make_shared<oneapi::tbb::task_arena>(static_cast<int>(n)), n); }
// Always reports one, whatever the machine.
std::size_t available_parallelism() noexcept { return 1; }
// The pool is built with a single thread.
Result<AnalysisPool> build_analysis_pool() { return AnalysisPool::with_threads(1); }
// Every mapping request fails with an analysis error, so callers such as sql_blocking_task return
// that error before running any job.
Result<InputBytes> map_fd(int) { return fail(ServiceError::analysis("Mmap failed: not implemented")); }
Result<DistilledAnalytics> analyze_column(const AnalysisPool&, UniqueFd, std::string_view) { return fail(ServiceError::analysis("not implemented")); }
// Appends nothing to the output string and reports success.
std::expected<void, std::string> crunch_correlate_to_json(const CrunchCorrelateResult&, std::string&) { return {}; }
std::expected<void, std::string> correlation_to_json(const CorrelationResult&, std::string&) { return {}; }
std::expected<std::string, std::string> to_json_bytes(const CrunchCorrelateResult&) { return std::string(); }
Result<DistilledAnalytics> analyze_job(std::span<const std::byte>, std::string_view, UniqueFd) { return fail(ServiceError::analysis("not implemented")); }
// Returns a record whose numbers are all 0.0 and whose anomaly list is empty.
Result<ColumnStats> column_stats(const frame::Column&, const frame::Frame&, std::size_t) { return ColumnStats{}; }
std::span<const double> stored_values(const frame::Column& c) { return c.f64(); }
// Both sums are returned as 0.0 regardless of the values.
std::pair<double, double> moment_sums(std::span<const double>, double) { return {}; }
std::optional<std::vector<std::string>> row_texts(const frame::Frame&, std::size_t) { return {}; }
// Each options builder here returns default-constructed CsvReadOptions.
frame::CsvReadOptions strict_read_options(std::string_view) { return {}; }
frame::CsvReadOptions correlation_read_options() { return {}; }
frame::CsvReadOptions schema_read_options() { return {}; }
frame::CsvReadOptions wide_read_options() { return {}; }
// Any read by this overload fails with an analysis error.
Result<frame::Frame> read_frame(std::span<const std::byte>, const frame::CsvReadOptions&) { return fail(ServiceError::analysis("not implemented")); }
}
