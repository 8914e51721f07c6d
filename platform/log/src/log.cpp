/*
 * Hands out one spdlog logger per target, all writing to one shared stdout colour sink with a UTC
 * timestamp pattern. Each logger's level comes from the Filter built out of SPDLOG_LEVEL. A
 * process-wide Registry, guarded by its mutex, records every logger. `get` creates a missing
 * logger, and with it an automatic-colour sink if none exists yet. `install` replaces the sink and
 * the filter, then re-points every logger already handed out. Loggers got before `install`
 * therefore end up configured like later ones, and until then every target logs at info.
 */
#include "log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace velkor::log {
namespace {

// Upper-case level names padded to one width, as "time LEVEL target: message" reads best.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> names = {"TRACE", "DEBUG", " INFO", " WARN",
                                                              "ERROR", " CRIT", "  OFF"};
    // Indexed by spdlog's numeric level, trace 0 through off 6, which matches the seven names in
    // order.
    const auto name = names[static_cast<std::size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // `%^` and `%$` mark the range the sink colours, so only the padded level name from the `*` flag
  // is coloured.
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

// Both `level_in` and the name table cast between Level and spdlog levels by number, which is only
// right while these values agree.
static_assert(static_cast<int>(Level::trace) == spdlog::level::trace &&
              static_cast<int>(Level::debug) == spdlog::level::debug &&
              static_cast<int>(Level::info) == spdlog::level::info &&
              static_cast<int>(Level::warn) == spdlog::level::warn &&
              static_cast<int>(Level::err) == spdlog::level::err &&
              static_cast<int>(Level::critical) == spdlog::level::critical &&
              static_cast<int>(Level::off) == spdlog::level::off);

spdlog::level::level_enum level_in(const Registry& reg, std::string_view target) {
  const Level level = reg.filter ? reg.filter->level_for(target) : Level::info;
  return static_cast<spdlog::level::level_enum>(level);
}

}  // namespace

Filter filter_from_env(const char* spdlog_level, const InstallOptions& options,
                       std::vector<std::string>* rejected) {
  // An unset variable is parsed as an empty spec.
  Filter filter = Filter::parse(spdlog_level != nullptr ? spdlog_level : "", rejected);
  // When the spec gave no usable directive, everything defaults to errors only.
  if (filter.empty()) filter.set_default(Level::err);
  // A forced default replaces every target-less directive from the environment, so a bare level
  // there has no effect; target directives still apply.
  if (options.forced_default) filter.set_default(*options.forced_default);
  return filter;
}

void install(const InstallOptions& options) {
  std::vector<std::string> rejected;
  Filter filter = filter_from_env(std::getenv("SPDLOG_LEVEL"), options, &rejected);
  // Rejected items are reported on stderr before the registry lock is taken.
  for (const auto& item : rejected) {
    std::fprintf(stderr, "warning: ignoring log directive \"%s\" in SPDLOG_LEVEL (expected a level "
                 "or target=level)\n", item.c_str());
  }
  const char* no_color = std::getenv("NO_COLOR");
  // Only a non-empty NO_COLOR turns colours off; otherwise colours are forced on rather than
  // detected.
  const bool colours = no_color == nullptr || no_color[0] == '\0';

  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  reg.sink = make_sink(colours ? spdlog::color_mode::always : spdlog::color_mode::never);
  reg.filter = std::move(filter);
  // Loggers created before this call are given the new sink and their level under the new filter.
  for (auto& [target, logger] : reg.loggers) {
    logger->sinks() = {reg.sink};
    logger->set_level(level_in(reg, target));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  // The map's transparent comparator lets a string_view look up an entry without building a
  // std::string.
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  if (!reg.sink) reg.sink = make_sink(spdlog::color_mode::automatic);
  auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
  logger->set_level(level_in(reg, target));
  reg.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace velkor::log
