// The analysis operations' entry points: each maps the received memory file, runs its job on the
// analysis pool while the caller waits, releases the mapping and settles the descriptor.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "analyze/clean.h"
#include "analyze/pool.h"
#include "analyze/records.h"
#include "fd/unique_fd.h"
#include "velkor_protocol/distilled_analytics.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

//! Descriptor passed into the job; on success it comes back as the record's handle.
Result<DistilledAnalytics> analyze_column(const AnalysisPool& pool, UniqueFd fd,
                                          std::string_view column);
//! Descriptor closed after the job; the telemetry line is appended after the job.
Result<CorrelationResult> correlate_columns(const AnalysisPool& pool, UniqueFd fd,
                                            std::string_view query);
Result<CrunchCorrelateResult> crunch_and_correlate(const AnalysisPool& pool, UniqueFd fd,
                                                   std::string_view column,
                                                   std::string_view corr_columns);
//! Descriptor passed into the job; on success it comes back as the record's handle.
Result<SchemaInspection> inspect_schema(const AnalysisPool& pool, UniqueFd fd);
//! Descriptor closed after the job; returns the new "cleaned_data.csv" memory file.
Result<UniqueFd> clean_data(const AnalysisPool& pool, UniqueFd fd,
                            std::vector<CleanDataStrategy> strategies);

//! The course every entry point shares: map `fd` (borrowed), run `job(bytes)` on the pool and
//! wait, call `after_job()` once the job has returned (only when the mapping succeeded), release
//! the mapping, return the job's result. A mapping failure is returned without running the job;
//! the caller still owns `fd` and decides when it is closed.
struct NoAfterJob {
  void operator()() const noexcept {}
};
template <class Job, class AfterJob = NoAfterJob>
auto run_mapped_job(const AnalysisPool& pool, const UniqueFd& fd, Job&& job,
                    AfterJob&& after_job = {})
    -> std::invoke_result_t<Job, frame::CsvInput> {
  auto input = map_fd(fd.get());
  if (!input) return fail(std::move(input.error()));
  auto result = run_and_wait(pool, [&] { return std::forward<Job>(job)(input->csv()); });
  std::forward<AfterJob>(after_job)();
  return result;
}

}  // namespace velkor::refinery
