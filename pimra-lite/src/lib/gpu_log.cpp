#include "lib/gpu_log.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace pimra::log {
namespace {

Filter g_filter;
bool g_colour = false;
thread_local HeldRecords* t_held = nullptr;

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Level>, 9> kNames = {{
      {"trace", Level::trace},
      {"debug", Level::debug},
      {"info", Level::info},
      {"warn", Level::warn},
      {"warning", Level::warn},
      {"error", Level::error},
      {"err", Level::error},
      {"critical", Level::critical},
      {"off", Level::off},
  }};
  for (const auto& [name, level] : kNames) {
    if (name.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < word.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(word[i])) == name[i];
    if (same) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const unsigned char c : target) {
    if (!std::isalnum(c) && c != '_' && c != ':' && c != '-' && c != '.') return false;
  }
  return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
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
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    std::optional<Directive> directive;
    if (const auto eq = item.find('='); eq == std::string_view::npos) {
      if (const auto level = parse_level(item)) directive = Directive{std::nullopt, *level};
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const auto level = parse_level(trim(item.substr(eq + 1)));
      if (level && valid_target(target)) directive = Directive{std::string(target), *level};
    }
    if (directive) {
      filter.directives_.push_back(std::move(*directive));
    } else if (rejected != nullptr) {
      rejected->emplace_back(item);
    }
  }
  return filter;
}

Level Filter::limit_for(std::string_view target) const {
  if (directives_.empty()) return Level::error;
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const Directive& d : directives_) {
    if (!d.target) {
      fallback = &d;
    } else if (covers(*d.target, target) &&
               (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  if (best != nullptr) return best->level;
  if (fallback != nullptr) return fallback->level;
  return Level::off;
}

void install_from_environment() {
  std::vector<std::string> rejected;
  const char* spec = std::getenv("SPDLOG_LEVEL");
  g_filter = Filter::parse(spec != nullptr ? spec : "", &rejected);
  for (const std::string& item : rejected) {
    const std::string line = fmt::format(
        "warning: ignoring log directive {:?} in SPDLOG_LEVEL (expected a level or "
        "target=level)\n",
        item);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const char* no_colour = std::getenv("NO_COLOR");
  g_colour = no_colour == nullptr || no_colour[0] == '\0';
}

bool enabled(std::string_view target, Level level) {
  return level != Level::off &&
         static_cast<int>(level) <= static_cast<int>(g_filter.limit_for(target));
}

void write(std::string_view target, Level level, std::string_view message) {
  if (!enabled(target, level)) return;
  const std::string line =
      g_colour ? fmt::format("[{}{}\x1b[0m {}] {}\n", level_colour(level), level_name(level),
                             target, message)
               : fmt::format("[{} {}] {}\n", level_name(level), target, message);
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

HoldRecords::HoldRecords(HeldRecords& held) noexcept : previous_(std::exchange(t_held, &held)) {}

HoldRecords::~HoldRecords() { t_held = previous_; }

}  // namespace pimra::log
