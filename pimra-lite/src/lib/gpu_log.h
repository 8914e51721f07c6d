// The renderer's library logger: records of the GPU layer (EGL and GL debug messages, target
// "gpu") and of the GUI toolkit (target "gui") go to standard error. The level filter comes from
// SPDLOG_LEVEL with the directive syntax the services use ("warn", "gpu=debug,gui=info", ...);
// colours are on unless NO_COLOR is set to a non-empty value. The directives are parsed by the
// platform's filter; records are written here, without spdlog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.h"

namespace pimra::log {

//! Ordered from most to least severe: a record passes when its level is at most the limit.
enum class Level { off = 0, critical, error, warn, info, debug, trace };

//! A target's limit is that of the directive with the longest target that is the target itself
//! or one of its parent paths ("a" covers "a::b"); without one, that of the last target-less
//! directive; without any directive at all, error.
class Filter {
 public:
  //! Parses a comma-separated directive list; directives that do not parse are left out and,
  //! when `rejected` is given, listed there.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  [[nodiscard]] Level limit_for(std::string_view target) const;

 private:
  velkor::log::Filter directives_;
};

//! Reads SPDLOG_LEVEL and NO_COLOR; skipped directives are named in a warning on standard error.
void install_from_environment();

//! Whether a record of `target` at `level` passes the installed filter.
[[nodiscard]] bool enabled(std::string_view target, Level level);

//! Writes one record (if enabled) as "[LEVEL target] message", or keeps it in the buffer that
//! holds this thread's records.
void write(std::string_view target, Level level, std::string_view message);

//! Records that a thread made while they were held, kept for writing later or never.
class HeldRecords {
 public:
  //! Writes the kept records, in the order they were made, and forgets them.
  void write_all();

 private:
  friend class HoldRecords;
  friend void write(std::string_view, Level, std::string_view);
  std::vector<std::string> lines_;
};

//! While it lives, the records this thread makes go into `held` instead of standard error.
class HoldRecords {
 public:
  explicit HoldRecords(HeldRecords& held) noexcept;
  ~HoldRecords();
  HoldRecords(const HoldRecords&) = delete;
  HoldRecords& operator=(const HoldRecords&) = delete;

 private:
  HeldRecords* previous_;
};

}  // namespace pimra::log
