/*
 * Adds an ostream sink with its own pattern to the named logger for the capture's lifetime, and
 * the sink appends each formatted line to an in-memory stream. lines() splits that stream's
 * current text at line feeds.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "log/log.h"

namespace velkor::testing {

LogCapture::LogCapture(std::string_view target, const std::string& pattern)
    : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
  sink_->set_pattern(pattern);
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() { std::erase(logger_->sinks(), sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(out_.str());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace velkor::testing
