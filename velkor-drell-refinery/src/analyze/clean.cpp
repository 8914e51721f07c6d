// Cleaning job and its entry point: steps applied to the parsed table, which is then written
// as CSV into a new memory file in bounded pieces.
#include "analyze/clean.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "analyze/entry_points.h"
#include "analyze/frame_read.h"
#include "fd/io.h"
#include "fd/os_error.h"
#include "frame/csv_writer.h"
#include "frame/kernels.h"

namespace velkor::refinery {
namespace {

constexpr std::string_view kCleanedFileName = "cleaned_data.csv";
// Rows formatted per piece, and the text held back before it is written out.
constexpr std::size_t kRowsPerPiece = 8192;
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// Keywords that cannot be carried out change nothing; only a failing "drop_row" is an error.
Result<void> apply_step(frame::Frame& table, const CleanDataStrategy& step) {
  if (step.strategy == "drop_column") {
    if (auto index = table.column_index(step.column)) table.remove_column(*index);
  } else if (step.strategy == "fill_zero") {
    const auto index = table.column_index(step.column);
    if (!index) return {};
    const frame::Column& column = table.columns()[*index];
    if (column.null_count() == 0) return {};
    // Text columns have no zero; the engine refuses them and the column stays as it is.
    if (auto filled = frame::fill_null_zero(column)) {
      table.replace_column(*index, filled->renamed(column.name()));
    }
  } else if (step.strategy == "drop_row") {
    auto kept = frame::drop_nulls(table, step.column);
    if (!kept)
      return fail(ServiceError::analysis(fmt::format("Drop nulls failed: {}", kept.error())));
    table = std::move(*kept);
  }
  return {};
}

std::expected<void, std::string> write_table(int fd, const frame::Frame& table) {
  std::string buffer;
  frame::CsvWriter writer(buffer);
  for (const frame::Column& column : table.columns()) writer.text(column.name());
  writer.end_row();
  const std::size_t rows = table.num_rows();
  for (std::size_t first = 0; first < rows; first += kRowsPerPiece) {
    frame::write_rows(writer, table, first, std::min(rows, first + kRowsPerPiece));
    if (buffer.size() >= kFlushBytes) {
      if (auto written = write_all(fd, buffer); !written) return written;
      buffer.clear();
    }
  }
  return write_all(fd, buffer);
}

}  // namespace

Result<UniqueFd> clean_job(frame::CsvInput csv,
                           std::vector<CleanDataStrategy> strategies) {
  auto table = read_frame(csv, wide_read_options());
  if (!table) return fail(std::move(table.error()));
  for (const CleanDataStrategy& step : strategies) {
    if (auto applied = apply_step(*table, step); !applied) return fail(std::move(applied.error()));
  }

  UniqueFd output(memfd_create(kCleanedFileName.data(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!output) {
    return fail(ServiceError::analysis("Failed to create memfd: cannot create a memfd"));
  }
  if (auto written = write_table(output.get(), *table); !written) {
    return fail(ServiceError::analysis(fmt::format("Failed to write CSV: {}", written.error())));
  }
  return output;
}

Result<UniqueFd> clean_data(const AnalysisPool& pool, UniqueFd fd,
                            std::vector<CleanDataStrategy> strategies) {
  // The input descriptor closes when this returns, whatever the outcome.
  return run_mapped_job(pool, fd, [&](frame::CsvInput csv) {
    return clean_job(csv, std::move(strategies));
  });
}

}  // namespace velkor::refinery
