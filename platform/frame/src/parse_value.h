// Parsing of one field's text as each column type, shared by the reader and the casts.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include <fast_float/fast_float.h>

namespace velkor::frame::detail {

inline bool parse_i64(const char* b, const char* e, std::int64_t& out) noexcept {
  if (b == e) return false;
  const auto r = std::from_chars(b, e, out);
  return r.ec == std::errc{} && r.ptr == e;
}

//! Decimal and scientific forms, "nan", "inf" and "infinity" in any case; no leading '+'.
inline bool parse_f64(const char* b, const char* e, double& out) noexcept {
  if (b == e) return false;
  const auto r = fast_float::from_chars(b, e, out);
  return r.ec == std::errc{} && r.ptr == e;
}

inline bool parse_bool(const char* b, const char* e, std::uint8_t& out) noexcept {
  const auto lower_equals = [&](std::string_view word) {
    if (static_cast<std::size_t>(e - b) != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = b[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (lower_equals("true")) {
    out = 1;
    return true;
  }
  if (lower_equals("false")) {
    out = 0;
    return true;
  }
  return false;
}

}  // namespace velkor::frame::detail
