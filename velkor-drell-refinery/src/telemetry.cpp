// Peak-memory telemetry: reads VmHWM from the process status file and appends it to a local
// audit file. Both routines swallow every failure: telemetry never changes an analysis result.
#include "telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "fd/ownership.h"
#include "fd/unique_fd.h"
#include "log/log.h"

namespace velkor::refinery {
namespace telemetry_detail {
namespace {

constexpr std::string_view kFileName = "automation_telemetry.log";

std::shared_ptr<spdlog::logger> logger() { return log::get("velkor_drell_refinery::telemetry"); }

bool read_whole_file(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Digits only with an optional leading "+", and no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::uint64_t peak_rss_bytes_from(const std::string& status_path) {
  std::string text;
  if (!read_whole_file(status_path, text) || !is_valid_utf8(text)) return 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("VmHWM:")) continue;
    const auto words = split_words(line);
    if (words.size() < 2) continue;
    // The kernel reports kibibytes; the unit word is not checked.
    if (const auto kib = parse_u64(words[1])) return *kib * 1024;
  }
  return 0;
}

std::string telemetry_path(std::optional<std::string_view> home, std::string_view fallback_dir) {
  std::string dir(home && is_valid_utf8(*home) ? *home : fallback_dir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += kFileName;
  return dir;
}

void append_telemetry_for(std::optional<std::string_view> home, std::string_view fallback_dir,
                          std::uint64_t bytes) {
  const std::string path = telemetry_path(home, fallback_dir);
  // Without HOME the file lies in /tmp, where any user can plant a link or a file of their own
  // first: never follow a link, never block on a FIFO, and write only into our own file.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd) {
    if (errno == ELOOP) logger()->warn("Telemetry line skipped: {} is a symbolic link", path);
    return;
  }
  if (auto own = check_own_file(fd.get()); !own) {
    logger()->warn("Telemetry line skipped: {} is not ours to write: {}", path, own.error());
    return;
  }
  const std::string line = "[DENSITY_AUDIT] Peak RSS: " + std::to_string(bytes) + " bytes\n";
  // One write keeps the line whole beside other processes appending to the same file; a
  // failure is ignored on purpose.
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace telemetry_detail

std::uint64_t peak_rss_bytes() {
  return telemetry_detail::peak_rss_bytes_from(std::string(telemetry_detail::kStatusPath));
}

void append_telemetry(std::uint64_t bytes) {
  const char* home = std::getenv("HOME");
  telemetry_detail::append_telemetry_for(
      home ? std::optional<std::string_view>(home) : std::nullopt, telemetry_detail::kFallbackDir,
      bytes);
}

}  // namespace velkor::refinery
