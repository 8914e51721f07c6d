// Cutting text that quotes caller-supplied data (values, column names, paths) to a bounded
// length without splitting a UTF-8 character: D-Bus refuses strings that are not valid UTF-8,
// so a cut inside a character would cost the reader the whole message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::text {

//! What `shortened` appends to a text it has cut, so that readers see that it goes on.
inline constexpr std::string_view kCutMark = "...";

//! The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
//! character. Bytes that are not part of a well-formed character count as characters of their
//! own, so invalid input is cut at `max_bytes` exactly.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

//! `text` unchanged when it holds at most `max_bytes` bytes; otherwise its utf8_prefix of
//! `max_bytes` followed by kCutMark.
std::string shortened(std::string_view text, std::size_t max_bytes);

}  // namespace velkor::text
