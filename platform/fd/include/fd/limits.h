// The process's limit on open descriptors. A service holds a descriptor per queued call or per
// finished node, so both services lift the usual soft limit of 1024 to the hard one at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velkor {

//! Raises the soft limit on open descriptors to the hard limit; the limit now in force, or the
//! OS error text when it could not be read or raised.
std::expected<std::uint64_t, std::string> raise_open_file_limit();

}  // namespace velkor
