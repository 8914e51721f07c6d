// Small blocking I/O helpers over raw descriptors.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velkor {

//! Writes all of `text` at the descriptor's file position, retrying short and interrupted
//! writes; on failure the OS error text ("<description> (os error N)").
std::expected<void, std::string> write_all(int fd, std::string_view text);

//! Reads up to `n` bytes from `offset` into `out`, retrying short and interrupted reads, and
//! stops early only at the end of the file; the count read, or the errno of a failed read.
std::expected<std::size_t, int> pread_up_to(int fd, char* out, std::size_t n, std::size_t offset);

}  // namespace velkor
