/*
 * Turns a comma-separated directive spec into a Filter and answers which level a target gets from
 * it. `parse` splits on commas, trims each item and makes it either a target-less level or a
 * `target=level` directive. Items it cannot use go to the optional `rejected` list. `set_default`
 * swaps out every target-less directive for one new one. `level_for` prefers the longest target
 * directive that covers the target, then the last target-less one, then off.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velkor::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matching ignores case, so "WARN" and "Warn" both parse. "warning" is an alias of warn and "err"
// of error; any other text gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, Level>, 9> names = {{
      {"trace", Level::trace},
      {"debug", Level::debug},
      {"info", Level::info},
      {"warn", Level::warn},
      {"warning", Level::warn},
      {"error", Level::err},
      {"err", Level::err},
      {"critical", Level::critical},
      {"off", Level::off},
  }};
  for (const auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  // An empty target is refused, so an item like "=info" is rejected rather than kept as a
  // target-less directive.
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A directive's target covers the target itself and everything below it in the module path.
bool covers(std::string_view directive_target, std::string_view target) {
  // Example: "velkor_drell" is a prefix of "velkor_drell_refinery" but leaves "_refinery", which
  // does not start with "::", so it does not cover it; "velkor_drell_refinery" does cover
  // "velkor_drell_refinery::dbus_service".
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter filter;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view raw = spec.substr(0, comma);
    // Without a comma the whole rest was taken and the loop ends; a trailing comma also leaves an
    // empty spec.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    const std::string_view item = trim(raw);
    // Blank items such as the middle of "a, ,b" are skipped silently and never reported as
    // rejected.
    if (item.empty()) continue;

    const auto eq = item.find('=');
    std::optional<Directive> directive;
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) directive = Directive{std::nullopt, *level};
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const auto level = parse_level(trim(item.substr(eq + 1)));
      // Both halves must be usable: "x=" fails on its empty level, "velkor_hub=loud" on its
      // unknown level.
      if (level && valid_target(target)) directive = Directive{std::string(target), *level};
    }
    if (directive) {
      filter.directives_.push_back(std::move(*directive));
    } else if (rejected != nullptr) {
      rejected->push_back(std::string(item));
    }
  }
  return filter;
}

void Filter::set_default(Level level) {
  // Removes all target-less directives, not just the last, so exactly one remains afterwards and
  // it is appended at the end.
  std::erase_if(directives_, [](const Directive& d) { return !d.target; });
  directives_.push_back(Directive{std::nullopt, level});
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      // A later target-less directive replaces an earlier one, so in "debug,trace" trace is the
      // fallback.
      fallback = &d;
    } else if (covers(*d.target, target) &&
               (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  if (best != nullptr) return best->level;
  if (fallback != nullptr) return fallback->level;
  // A filter with no directives at all switches the target off.
  return Level::off;
}

}  // namespace velkor::log
