// Arena objects that were in /dev/shm before the data plane opened its own, each in a way that
// makes it not ours alone: both ends of the data plane must refuse them and leave them be.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velkor::testing {

//! Creates an object at `path` (a /dev/shm path). A failed assertion or a skip lands in the
//! running test: check IsSkipped() afterwards.
using PlantArena = std::function<void(const std::string& path)>;

//! Another user's object, writable by all, `size` bytes long; the test skips where this process
//! cannot act as another user.
PlantArena plant_other_users_arena(off_t size);

//! An object of ours, given `mode` after its creation.
PlantArena plant_arena_with_mode(mode_t mode);

//! A symbolic link to a file of ours at `path + ".target"` (the test removes that file too).
void plant_link_to_own_file(const std::string& path);

}  // namespace velkor::testing
