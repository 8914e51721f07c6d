// Small blocking I/O helpers over raw descriptors.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velkor {

//! Writes all of `text` at the descriptor's file position, retrying short and interrupted
//! writes; on failure the OS error text ("<description> (os error N)").
std::expected<void, std::string> write_all(int fd, std::string_view text);

}  // namespace velkor
