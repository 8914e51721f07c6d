// How long a test waits for an event before it takes the wait for a hang. Tests wait for the
// event itself; this limit only ends a wait for one that never comes, so it lies far past what
// the event takes on a loaded machine under the sanitizers (a service's start among them), and
// well inside a test program's own time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

//! For a wait that cannot be given up, such as a call that returns only once the work it runs
//! has ended: if the watch still lives after kHangGuard, the test program ends at once with
//! status 1 and `what` on standard error. A wait that can never end would otherwise last until
//! the test runner kills the program, with no word of which wait it was.
class HangWatch {
 public:
  explicit HangWatch(std::string what)
      : thread_([this, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, kHangGuard, [this] { return over_; })) return;
          std::fflush(stdout);  // what the test framework has written so far
          std::fprintf(stderr, "Hang: %s (still waiting after %lld s)\n", what.c_str(),
                       static_cast<long long>(kHangGuard.count()));
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~HangWatch() {
    {
      const std::lock_guard lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace velkor::testing
