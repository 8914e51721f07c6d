#include "support/page_trap.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace velkor::testing {
namespace {

//! What the fault handler needs of one trap that is set: written before `set` and left alone
//! until `set` is cleared and no fault is in the handler any more.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<bool> set{false};
  std::atomic<int> in_handler{0};
  std::byte* begin = nullptr;
  std::byte* end = nullptr;
  int touch_write = -1;
  int release_read = -1;
};
constexpr int kSlots = 4;
Slot g_slots[kSlots];

std::mutex g_handler_mutex;  // guards the two below
int g_traps_set = 0;
struct sigaction g_previous {};

//! A fault on trapped pages tells that trap's thread and waits until it has let them go; any
//! other fault is passed on to the handler that was there before (the sanitizer's report, or the
//! default action once this handler has stepped aside).
void on_fault(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  auto* at = static_cast<std::byte*>(info->si_addr);
  for (Slot& slot : g_slots) {
    slot.in_handler.fetch_add(1);
    if (slot.set.load() && at >= slot.begin && at < slot.end) {
      const char byte = 't';
      while (::write(slot.touch_write, &byte, 1) < 0 && errno == EINTR) {
      }
      char answer = 0;
      while (::read(slot.release_read, &answer, 1) < 0 && errno == EINTR) {
      }
      slot.in_handler.fetch_sub(1);
      errno = saved_errno;
      return;  // the access is made again, now that the pages may be touched
    }
    slot.in_handler.fetch_sub(1);
  }
  const struct sigaction& previous = g_previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);  // the faulting access, made again, ends the process
  }
  errno = saved_errno;
}

bool install_handler() {
  const std::lock_guard lock(g_handler_mutex);
  if (g_traps_set == 0) {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSEGV, &action, &g_previous) != 0) return false;
  }
  ++g_traps_set;
  return true;
}

void remove_handler() {
  const std::lock_guard lock(g_handler_mutex);
  if (--g_traps_set == 0) ::sigaction(SIGSEGV, &g_previous, nullptr);
}

}  // namespace

Mapping mapped_text(std::string_view text) {
  const std::size_t length = text.empty() ? 1 : text.size();
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return {};
  Mapping mapping(at, length, text.size());
  std::memcpy(at, text.data(), text.size());
  if (::mprotect(at, length, PROT_READ) != 0) return {};
  return mapping;
}

std::vector<FileMapping> mappings_of_file(ino_t inode) {
  std::vector<FileMapping> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device;
    ino_t mapped = 0;
    if (!(fields >> range >> permissions >> offset >> device >> mapped) || mapped != inode) {
      continue;
    }
    const std::size_t dash = range.find('-');
    const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    FileMapping mapping;
    mapping.bytes = {reinterpret_cast<const std::byte*>(begin),
                     static_cast<std::size_t>(end - begin)};
    mapping.protection = (permissions[0] == 'r' ? PROT_READ : 0) |
                         (permissions[1] == 'w' ? PROT_WRITE : 0) |
                         (permissions[2] == 'x' ? PROT_EXEC : 0);
    found.push_back(mapping);
  }
  return found;
}

std::optional<FileMapping> mapping_of_file(ino_t inode) {
  const auto all = mappings_of_file(inode);
  if (all.empty()) return std::nullopt;
  return all.front();
}

PageTrap::PageTrap(std::span<const std::byte> region, int protection,
                   std::function<void()> on_touch)
    : protection_(protection), on_touch_(std::move(on_touch)) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(region.data());
  const auto begin = (first + page - 1) / page * page;
  const auto end = (first + region.size()) / page * page;
  if (begin >= end) return;
  for (int i = 0; i < kSlots && slot_ < 0; ++i) {
    if (!g_slots[i].taken.exchange(true)) slot_ = i;
  }
  if (slot_ < 0) return;
  begin_ = reinterpret_cast<std::byte*>(begin);
  end_ = reinterpret_cast<std::byte*>(end);

  int touch[2];
  int release[2];
  if (::pipe2(touch, O_CLOEXEC) != 0) return;
  touch_read_.reset(touch[0]);
  touch_write_.reset(touch[1]);
  if (::pipe2(release, O_CLOEXEC) != 0) return;
  release_read_.reset(release[0]);
  release_write_.reset(release[1]);

  Slot& slot = g_slots[slot_];
  slot.begin = begin_;
  slot.end = end_;
  slot.touch_write = touch_write_.get();
  slot.release_read = release_read_.get();
  if (!install_handler()) return;
  handler_installed_ = true;
  slot.set.store(true);
  thread_ = std::thread([this] { run(); });
  if (::mprotect(begin_, end_ - begin_, PROT_NONE) != 0) {
    restored_.store(true);
    return;  // the destructor ends the thread and removes the handler
  }
  armed_ = true;
}

void PageTrap::run() {
  char byte = 0;
  ssize_t n;
  while ((n = ::read(touch_read_.get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && byte == 't') {
    touched_.store(true);
    on_touch_();
  }
  restore();
  release_write_.reset();  // every access waiting on the pages goes on
}

void PageTrap::restore() noexcept {
  if (!restored_.exchange(true)) ::mprotect(begin_, end_ - begin_, protection_);
}

PageTrap::~PageTrap() {
  if (thread_.joinable()) {
    // A trap that nobody touched: the thread wakes up, puts the pages back and ends.
    const char byte = 'q';
    (void)!::write(touch_write_.get(), &byte, 1);
    thread_.join();
  }
  if (slot_ < 0) return;
  Slot& slot = g_slots[slot_];
  if (handler_installed_) {
    restore();
    release_write_.reset();
    slot.set.store(false);
    // Faults taken before that may still be on their way out of the handler.
    while (slot.in_handler.load() != 0) std::this_thread::yield();
    remove_handler();
  }
  slot.touch_write = -1;
  slot.release_read = -1;
  slot.taken.store(false);
}

}  // namespace velkor::testing
