#include "log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace velkor::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A directive's target covers the target itself and everything below it in the module path.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Upper-case level names padded to one width, as "time LEVEL target: message" reads best.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> names = {"TRACE", "DEBUG", " INFO", " WARN",
                                                              "ERROR", " CRIT", "  OFF"};
    const auto name = names[static_cast<std::size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

// Every logger handed out, so that `install` can reconfigure those created before it ran.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::sink_ptr sink;
  std::optional<Filter> filter;  // none before install: every target at info
};

Registry& registry() {
  static Registry instance;
  return instance;
}

spdlog::sink_ptr make_sink(spdlog::color_mode mode) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  sink->set_formatter(make_formatter());
  return sink;
}

Level level_in(const Registry& reg, std::string_view target) {
  return reg.filter ? reg.filter->level_for(target) : Level::info;
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter filter;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view raw = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    const std::string_view item = trim(raw);
    if (item.empty()) continue;

    const auto eq = item.find('=');
    std::optional<Directive> directive;
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) directive = Directive{std::nullopt, *level};
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const auto level = parse_level(trim(item.substr(eq + 1)));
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
  std::erase_if(directives_, [](const Directive& d) { return !d.target; });
  directives_.push_back(Directive{std::nullopt, level});
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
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

Filter filter_from_env(const char* spdlog_level, const InstallOptions& options,
                       std::vector<std::string>* rejected) {
  Filter filter = Filter::parse(spdlog_level != nullptr ? spdlog_level : "", rejected);
  if (filter.empty()) filter.set_default(Level::err);
  if (options.forced_default) filter.set_default(*options.forced_default);
  return filter;
}

void install(const InstallOptions& options) {
  std::vector<std::string> rejected;
  Filter filter = filter_from_env(std::getenv("SPDLOG_LEVEL"), options, &rejected);
  for (const auto& item : rejected) {
    std::fprintf(stderr, "warning: ignoring log directive \"%s\" in SPDLOG_LEVEL (expected a level "
                 "or target=level)\n", item.c_str());
  }
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || no_color[0] == '\0';

  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  reg.sink = make_sink(colours ? spdlog::color_mode::always : spdlog::color_mode::never);
  reg.filter = std::move(filter);
  for (auto& [target, logger] : reg.loggers) {
    logger->sinks() = {reg.sink};
    logger->set_level(level_in(reg, target));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  if (!reg.sink) reg.sink = make_sink(spdlog::color_mode::automatic);
  auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
  logger->set_level(level_in(reg, target));
  reg.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace velkor::log
