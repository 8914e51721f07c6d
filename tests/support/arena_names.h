// Data-plane names of their own for each test, and the shared-memory objects behind them, so that
// parallel test programs never meet each other or a running refinery.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fd/mapping.h"
#include "velkor_protocol/arena.h"

namespace velkor::testing {

//! {"<prefix>_test_<pid>_<n>", "/<prefix>_test_arena_<pid>_<n>"}, never the same twice in a process.
arena::ArenaNames unique_arena_names(std::string_view prefix);

//! Whether the POSIX shared-memory object `name` (with or without its leading '/') exists.
bool shm_exists(std::string_view name);

//! The shared-memory object that holds the publish-subscribe service of `names`.
std::string service_segment(const arena::ArenaNames& names);

//! The arena object of `names` (the data area, then the record table) mapped read-only, as
//! another reader maps it; empty when it cannot be opened or mapped.
Mapping map_arena_object(const arena::ArenaNames& names);

//! Removes the arena and the service segment of `names`, whichever exist.
void unlink_arena_objects(const arena::ArenaNames& names);

//! Removes the objects of `names` and the `extra` files when it goes out of scope, also when
//! the test stops half-way.
class ArenaCleanup {
 public:
  explicit ArenaCleanup(arena::ArenaNames names, std::vector<std::string> extra = {})
      : names_(std::move(names)), extra_(std::move(extra)) {}
  ArenaCleanup(const ArenaCleanup&) = delete;
  ArenaCleanup& operator=(const ArenaCleanup&) = delete;
  ~ArenaCleanup();

 private:
  arena::ArenaNames names_;
  std::vector<std::string> extra_;
};

}  // namespace velkor::testing
