/*
 * Formats log records and sends them to standard error or to a thread's held buffer.
 * install_from_environment sets the shared filter and colour flag that enabled and write read;
 * before it runs, the empty filter passes only error and critical. A live HoldRecords sends this
 * thread's writes into a HeldRecords, which write_all later writes out in order.
 */
#include "lib/gpu_log.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace pimra::log {
namespace {

Filter g_filter;
bool g_colour = false;
// Per thread, so holding records on one thread leaves other threads writing directly.
thread_local HeldRecords* t_held = nullptr;

// Off, and any value outside the switch, maps to off, which no record passes.
Level from_platform(velkor::log::Level level) {
  using Platform = velkor::log::Level;
  switch (level) {
    case Platform::trace:
      return Level::trace;
    case Platform::debug:
      return Level::debug;
    case Platform::info:
      return Level::info;
    case Platform::warn:
      return Level::warn;
    case Platform::err:
      return Level::error;
    case Platform::critical:
      return Level::critical;
    case Platform::off:
      break;
  }
  return Level::off;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::critical:
      return "CRITICAL";
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::critical:
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    default:
      return "\x1b[34m";
  }
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter filter;
  filter.directives_ = velkor::log::Filter::parse(spec, rejected);
  return filter;
}

Level Filter::limit_for(std::string_view target) const {
  if (directives_.empty()) return Level::error;
  return from_platform(directives_.level_for(target));
}

void install_from_environment() {
  std::vector<std::string> rejected;
  const char* spec = std::getenv("SPDLOG_LEVEL");
  // An unset variable parses like an empty spec, leaving no directives and so the error limit.
  g_filter = Filter::parse(spec != nullptr ? spec : "", &rejected);
  for (const std::string& item : rejected) {
    const std::string line = fmt::format(
        "warning: ignoring log directive {:?} in SPDLOG_LEVEL (expected a level or "
        "target=level)\n",
        item);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour stays on when NO_COLOR is unset or empty.
  g_colour = no_colour == nullptr || no_colour[0] == '\0';
}

bool enabled(std::string_view target, Level level) {
  // Lower numbers are more severe: under an info limit (4), warn (3) passes and debug (5) does
  // not.
  return level != Level::off &&
         static_cast<int>(level) <= static_cast<int>(g_filter.limit_for(target));
}

void write(std::string_view target, Level level, std::string_view message) {
  if (!enabled(target, level)) return;
  const std::string line =
      g_colour ? fmt::format("[{}{}\x1b[0m {}] {}\n", level_colour(level), level_name(level),
                             target, message)
               : fmt::format("[{} {}] {}\n", level_name(level), target, message);
  // Held lines are kept already formatted, colour codes included.
  if (t_held != nullptr) {
    t_held->lines_.push_back(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void HeldRecords::write_all() {
  for (const std::string& line : lines_) std::fwrite(line.data(), 1, line.size(), stderr);
  lines_.clear();
}

// Saving the previous buffer lets holds nest; they must end in the reverse order of their
// creation.
HoldRecords::HoldRecords(HeldRecords& held) noexcept : previous_(std::exchange(t_held, &held)) {}

HoldRecords::~HoldRecords() { t_held = previous_; }

}  // namespace pimra::log
