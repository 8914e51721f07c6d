// log::escaped: caller-supplied text inside a log line, with everything that could end the line
// or reach the terminal as a control sequence written as an escape.
#include <fmt/format.h>

#include "log/log.h"

namespace velkor::log {
namespace {

//! The code point of the well-formed UTF-8 character at the start of `text` and its length, or
//! a length of 0 when the bytes there are not one.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

Decoded decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
  return {cp, length};
}

bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (needs_escape(c)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const Decoded d = decode(text);
    if (d.length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", c);
      text.remove_prefix(1);
    } else {
      if (needs_escape(d.code_point)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                       static_cast<std::uint32_t>(d.code_point));
      } else {
        out.append(text.substr(0, d.length));
      }
      text.remove_prefix(d.length);
    }
  }
  return out;
}

}  // namespace velkor::log
