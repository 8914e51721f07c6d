// How long a test waits for an event before it takes the wait for a hang. Tests wait for the
// event itself; this limit only ends a wait for one that never comes, so it lies far past what
// the event takes on a loaded machine under the sanitizers (a service's start among them), and
// well inside a test program's own time limit.
#pragma once

#include <chrono>
#include <thread>

namespace velkor::testing {

inline constexpr std::chrono::seconds kHangGuard{120};

//! Polls `done` until it holds; false if it still does not after kHangGuard.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkor::testing
