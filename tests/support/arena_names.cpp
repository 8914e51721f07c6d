// Per-test data-plane names and their shared-memory objects.
#include "support/arena_names.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "fd/unique_fd.h"

namespace velkor::testing {

arena::ArenaNames unique_arena_names(std::string_view prefix) {
  // The static atomic counter keeps names distinct across calls and threads of one process, and
  // the pid separates processes.
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::string stem(prefix);
  // With prefix "vt" and pid 1234 this gives {"vt_test_1234_0", "/vt_test_arena_1234_0"}; only the
  // arena name carries the leading '/' that shm_open takes.
  return {stem + "_test_" + tag, "/" + stem + "_test_arena_" + tag};
}

Mapping map_arena_object(const arena::ArenaNames& names) {
  const UniqueFd fd(::shm_open(names.arena.c_str(), O_RDONLY, 0));
  // An object that cannot be opened yields an empty Mapping rather than an error.
  if (!fd) return {};
  void* base = ::mmap(nullptr, arena::kArenaObjectSize, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return {};
  return Mapping(base, arena::kArenaObjectSize, arena::kArenaObjectSize);
}

bool shm_exists(std::string_view name) {
  // substr of the bool drops the leading '/' only when present, because true converts to 1.
  return std::filesystem::exists("/dev/shm/" + std::string(name.substr(name.starts_with('/'))));
}

std::string service_segment(const arena::ArenaNames& names) {
  return "/velkor_pubsub_" + names.service;
}

// Failures of shm_unlink, such as an object that was never created, are ignored.
void unlink_arena_objects(const arena::ArenaNames& names) {
  ::shm_unlink(names.arena.c_str());
  ::shm_unlink(service_segment(names).c_str());
}

ArenaCleanup::~ArenaCleanup() {
  unlink_arena_objects(names_);
  for (const auto& path : extra_) ::unlink(path.c_str());
}

}  // namespace velkor::testing
