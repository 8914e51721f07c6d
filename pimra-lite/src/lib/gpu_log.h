// The renderer's library logger: records of the GPU layer (EGL and GL debug messages) and of the
// GUI toolkit go to standard error, filtered by VELKOR_LOG ("warn", "gpu=debug,gui=info", ...),
// coloured according to VELKOR_LOG_STYLE ("auto", "always", "never").
#pragma once

#include <string_view>

namespace pimra::log {

enum class Level { off = 0, error, warn, info, debug, trace };

//! Reads the filter and style variables; without a filter only error records are written.
void install_from_environment();

//! Whether a record of `target` ("gpu" or "gui") at `level` passes the installed filter.
[[nodiscard]] bool enabled(std::string_view target, Level level);

//! Writes one record (if enabled) as "[LEVEL target] message".
void write(std::string_view target, Level level, std::string_view message);

//! Parses a directive list; exposed for tests. Unparsable directives are skipped.
struct Filter {
  Level default_level = Level::error;
  Level gpu = Level::off;  // meaningful only when gpu_set
  Level gui = Level::off;
  bool gpu_set = false;
  bool gui_set = false;
};
[[nodiscard]] Filter parse_filter(std::string_view directives);

}  // namespace pimra::log
