#include "lib/gpu_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace pimra::log {
namespace {

Filter g_filter;
bool g_colour = false;

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* level_name(Level level) {
  switch (level) {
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

Filter parse_filter(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        filter.default_level = *level;
        any = true;
      } else if (directive == "gpu" || directive == "gui") {
        // A bare target admits everything of it.
        (directive == "gpu" ? filter.gpu : filter.gui) = Level::trace;
        (directive == "gpu" ? filter.gpu_set : filter.gui_set) = true;
        any = true;
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    const auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!level) {
      std::fprintf(stderr, "warning: invalid logging directive '%.*s' ignored\n",
                   static_cast<int>(directive.size()), directive.data());
      continue;
    }
    if (target == "gpu") {
      filter.gpu = *level;
      filter.gpu_set = true;
    } else if (target == "gui") {
      filter.gui = *level;
      filter.gui_set = true;
    }
    any = true;
  }
  if (!any) filter.default_level = Level::error;
  return filter;
}

void install_from_environment() {
  const char* directives = std::getenv("VELKOR_LOG");
  g_filter = parse_filter(directives != nullptr ? directives : "");
  const char* style = std::getenv("VELKOR_LOG_STYLE");
  const std::string_view style_text = style != nullptr ? style : "auto";
  if (style_text == "always") {
    g_colour = true;
  } else if (style_text == "never") {
    g_colour = false;
  } else {
    g_colour = ::isatty(STDERR_FILENO) == 1;
  }
}

bool enabled(std::string_view target, Level level) {
  Level limit = g_filter.default_level;
  if (target == "gpu" && g_filter.gpu_set) limit = g_filter.gpu;
  if (target == "gui" && g_filter.gui_set) limit = g_filter.gui;
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(limit);
}

void write(std::string_view target, Level level, std::string_view message) {
  if (!enabled(target, level)) return;
  std::string line;
  if (g_colour) line += level_colour(level);
  line += "[";
  line += level_name(level);
  if (g_colour) line += "\x1b[0m";
  line += " ";
  line += target;
  line += "] ";
  line += message;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pimra::log
