// Process-wide logging: one spdlog logger per target (the module path, for example
// "velkor_drell_refinery::ingest"), all writing formatted lines to standard output.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace velkor::log {

//! The logger of `target`, created on first use with the process's filter level for it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace velkor::log
