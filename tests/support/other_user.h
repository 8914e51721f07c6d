// Runs a piece of a test as another local user ("nobody"), for checks against objects that
// someone else created first in /tmp or /dev/shm.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace velkor::testing {

//! Runs `body` in a forked child under the user and group of "nobody" with umask 0 and returns
//! the child's exit status (what `body` returned). Fails with the reason when this process
//! cannot change its user (it is not root, or there is no such user): the test then skips.
std::expected<int, std::string> run_as_other_user(const std::function<int()>& body);

}  // namespace velkor::testing
