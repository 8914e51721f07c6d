#include "log/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>
#include <string>

namespace velkor::log {

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stdout_color_mt(name);
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace velkor::log
