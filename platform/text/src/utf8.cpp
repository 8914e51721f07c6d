/*
 * Walks UTF-8 one step at a time. next_utf8 reads a lead byte and narrows the allowed range of the
 * second byte for the leads that could start an overlong, surrogate or above-range sequence. It
 * reports either the length of a well-formed sequence or the length of the ill-formed prefix.
 * is_valid_utf8 and to_valid_utf8 both walk with it, so checking and repair agree on what is
 * ill-formed.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace velkor::text {

// Precondition: text is not empty, since text[0] is read unchecked.
Utf8Step next_utf8(std::string_view text) noexcept {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF start nothing, so one byte is consumed.
    return {1, false};
  }
  for (std::size_t i = 1; i <= continuation; ++i) {
    // A sequence cut short by the end, or broken at byte i, covers only the i bytes before it: E2
    // 82 followed by 'a' gives {2, false}.
    if (i >= text.size()) return {i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return {i, false};
    // Only the second byte has narrowed bounds; every later continuation byte takes the full
    // range.
    low = 0x80;
    high = 0xBF;
  }
  return {continuation + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    if (text.size() >= 8) {
      std::uint64_t word;
      // memcpy reads the word without alignment concerns; a zero result after masking the high
      // bits means all eight bytes are ASCII.
      std::memcpy(&word, text.data(), 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        text.remove_prefix(8);
        continue;
      }
    }
    const Utf8Step step = next_utf8(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = next_utf8(text);
    // Each ill-formed step, whatever its length, becomes exactly one replacement character.
    valid.append(step.valid ? text.substr(0, step.length) : std::string_view("\xEF\xBF\xBD"));
    text.remove_prefix(step.length);
  }
  return valid;
}

}  // namespace velkor::text
