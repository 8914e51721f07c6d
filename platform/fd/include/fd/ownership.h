// Whether a file that another local user could have planted first (in /tmp or /dev/shm) may be
// used. Both checks look at the file actually opened (fstat on the descriptor), not at whatever
// a name leads to now.
#pragma once

#include <expected>
#include <string>

namespace velkor {

//! The file open on `fd` is a regular file of this process's user. The error says why not, for
//! example "it belongs to uid 65534, not to uid 1000".
std::expected<void, std::string> check_own_file(int fd);

//! As check_own_file, and nobody but the owner can write it (group members count as others):
//! "it is writable by others (mode 0666)".
std::expected<void, std::string> check_own_private_file(int fd);

}  // namespace velkor
