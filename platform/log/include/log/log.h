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

namespace velkor::log {

using Level = spdlog::level::level_enum;

//! One filter directive: a bare level (no target) or "target=level".
struct Directive {
  std::optional<std::string> target;
  Level level;

  friend bool operator==(const Directive&, const Directive&) = default;
};

//! The level filter: a list of directives. A target's level is that of the directive with the
//! longest target that is the target itself or one of its parent module paths; without one,
//! that of the last target-less directive; without that, nothing is written.
class Filter {
 public:
  //! Parses a comma-separated list such as "info,velkor_hub::executor=debug". Directives that
  //! do not parse are left out; each is described in `rejected` when it is given.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  //! Replaces every target-less directive by one at `level`.
  void set_default(Level level);
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }
  [[nodiscard]] bool empty() const noexcept { return directives_.empty(); }

 private:
  std::vector<Directive> directives_;
};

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
