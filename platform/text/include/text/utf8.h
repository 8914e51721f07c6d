// Walking UTF-8 text the way the standard defines it well-formed: no overlong forms, no
// surrogates, nothing above U+10FFFF. One walk for every reader that checks or repairs text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::text {

struct Utf8Step {
  std::size_t length;  //!< of the well-formed sequence, or of the ill-formed part to replace
  bool valid;
};

//! The next step through `text` (not empty): a well-formed sequence, or the longest ill-formed
//! prefix that lossy decoding replaces by one U+FFFD.
Utf8Step next_utf8(std::string_view text) noexcept;

//! Whether all of `text` is well-formed (runs of ASCII are checked eight bytes at a time).
bool is_valid_utf8(std::string_view text) noexcept;

//! `text` with each ill-formed part (as next_utf8 steps over it) replaced by U+FFFD: what a
//! D-Bus string may carry of bytes that another program wrote.
std::string to_valid_utf8(std::string_view text);

}  // namespace velkor::text
