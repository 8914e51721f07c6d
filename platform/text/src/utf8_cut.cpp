#include "text/utf8_cut.h"

namespace velkor::text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

//! The length a lead byte announces (0 for a byte that cannot start a character).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // A character is at most 4 bytes long: its lead byte lies at most 3 bytes before the cut.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 &&
         is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  const std::size_t length = sequence_length(static_cast<unsigned char>(text[start]));
  // Cut before the character only when the cut really falls inside a well-formed one.
  if (start < max_bytes && length > max_bytes - start) return text.substr(0, start);
  return text.substr(0, max_bytes);
}

std::string shortened(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(utf8_prefix(text, max_bytes));
  out += kCutMark;
  return out;
}

}  // namespace velkor::text
