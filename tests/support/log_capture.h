// Captures what one log target writes while the capture lives, so a test can check its lines.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::testing {

class LogCapture {
 public:
  //! `pattern` is the spdlog pattern of the captured lines ("%v": the message alone).
  explicit LogCapture(std::string_view target, const std::string& pattern = "%v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  //! The captured lines, without their line feeds.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace velkor::testing
