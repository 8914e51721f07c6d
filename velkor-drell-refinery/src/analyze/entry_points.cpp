// The Analyze entry point; the other entry points live beside their jobs.
#include "analyze/entry_points.h"

#include "analyze/stats.h"

namespace velkor::refinery {

Result<DistilledAnalytics> analyze_column(const AnalysisPool& pool, UniqueFd fd,
                                          std::string_view column) {
  // The job owns the descriptor from here: it closes it on failure or returns it in the record.
  // If the mapping fails the job never runs and `fd` closes when this function returns.
  return run_mapped_job(pool, fd, [&](frame::CsvInput bytes) {
    return analyze_job(bytes, column, std::move(fd));
  });
}

}  // namespace velkor::refinery
