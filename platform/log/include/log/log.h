// Process-wide logging: one spdlog logger per target (the module path, for example
// "velkor_drell_refinery::ingest"), all writing "time level target: message" lines to standard
// output through one sink, with a per-target level taken from a directive filter.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.h"

namespace velkor::log {

struct InstallOptions {
  //! A target-less directive added after the environment's, replacing any target-less one
  //! (the refinery writes its info lines unless a directive names one of its targets).
  std::optional<Level> forced_default;
};

//! Builds the filter from the SPDLOG_LEVEL variable (error lines only when it yields no
//! directive; unparsable directives are skipped with a warning on standard error), applies
//! `options`, and switches colours off when NO_COLOR is set and not empty. Loggers that exist
//! already are reconfigured. Call once, early, before other threads log.
void install(const InstallOptions& options = {});

//! The filter that `install` builds from the variable's text (null: unset).
Filter filter_from_env(const char* spdlog_level, const InstallOptions& options,
                       std::vector<std::string>* rejected = nullptr);

//! The logger of `target`, created on first use with the process's filter level for it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

//! `text` made safe to place inside one log line: it can no longer break the line or steer the
//! terminal. Control characters (C0, DEL, C1), the line and paragraph separators and bytes that
//! are not UTF-8 are written as escapes (\n, \r, \t, \0, \u{1b}, \x{ff}); a backslash is
//! doubled so that escapes stay unambiguous. Every text that a caller supplies (arguments,
//! paths, error texts that quote data) goes through this before it is logged.
std::string escaped(std::string_view text);

}  // namespace velkor::log
