/*
 * Builds RunError values and renders them in two forms: display, the text with any os error
 * number, for messages, and debug, in the Os { ... } or Other(...) style, for the final report.
 */
#include "main/run_error.h"

#include <fmt/format.h>

#include <cstring>

namespace pimra {
namespace {

// Only double quotes and backslashes are escaped; every other character, newlines included, passes
// through.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string os_debug(int code, const std::string& message) {
  return fmt::format("Os {{ code: {}, message: {} }}", code, quoted(message));
}

}  // namespace

RunError RunError::os(int errnum) {
  return RunError{Kind::os, errnum, std::strerror(errnum), false};
}

RunError RunError::other(std::string message) {
  return RunError{Kind::other, 0, std::move(message), false};
}

RunError RunError::other_wrapping_os(int errnum) {
  return RunError{Kind::other, errnum, std::strerror(errnum), true};
}

std::string RunError::display() const {
  // A wrapped other error shows its errno the way an os error does.
  if (kind == Kind::os || wraps_os) return fmt::format("{} (os error {})", message, os_code);
  return message;
}

std::string RunError::debug() const {
  if (kind == Kind::os) return os_debug(os_code, message);
  if (wraps_os) return fmt::format("Other({})", os_debug(os_code, message));
  return fmt::format("Other({})", quoted(message));
}

}  // namespace pimra
