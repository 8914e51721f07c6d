// The renderer's command line: options, defaults, help, version and about texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace pimra {

inline constexpr const char* kProgramName = "pimra-lite";
inline constexpr const char* kVersion = "0.5.0";

struct Args {
  std::optional<std::int32_t> fd;    //!< inherited memory-file descriptor with the CSV text
  std::optional<std::string> file;   //!< path of the CSV text (used when fd is absent)
  std::string format = "sparkline";  //!< "png"/"PNG" give PNG; anything else JPEG
  std::uint32_t width = 1000;
  std::uint32_t height = 400;
  std::optional<std::string> output;  //!< image path; absent: base64 on standard output
};

//! What the process does instead of a run: print `text` to standard output (help, version,
//! status 0) or to standard error (an option error, status 2), then end with `status`.
struct ArgsExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

//! Parses argv[1..]; usage lines name the program by the file name of argv[0].
[[nodiscard]] std::expected<Args, ArgsExit> parse_args(int argc, const char* const* argv);

}  // namespace pimra
