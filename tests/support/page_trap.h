// A trap in memory that some code under test reads: the first access to the trapped pages, on
// whichever thread, waits while the test's action runs on the trap's own thread, and then goes on
// as if nothing had happened. So a test can make something happen at a point that the code
// reaches by touching given bytes (a stop asked for while a read is under way, an interrupt while
// a query scans its table), rather than after a sleep and in the hope that the code is there.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "fd/mapping.h"
#include "fd/unique_fd.h"

namespace velkor::testing {

//! A private read-only mapping of its own holding `text` from a page start on, so that pages of
//! it can be trapped; empty when the system refuses.
Mapping mapped_text(std::string_view text);

//! Where this process maps a file and the protection the mapping has: how a test finds the pages
//! of a file that the code under test mapped itself.
struct FileMapping {
  std::span<const std::byte> bytes;
  int protection = PROT_NONE;
};
//! Every mapping of the file, in the order of /proc/self/maps (by address).
std::vector<FileMapping> mappings_of_file(ino_t inode);
//! The first of them.
std::optional<FileMapping> mapping_of_file(ino_t inode);

class PageTrap {
 public:
  //! Makes the whole pages inside `region` inaccessible. Their first access runs `on_touch` (on
  //! the trap's thread, where it may take locks and wait) while the access waits; then the pages
  //! get `protection` back (what they had before) and every access waiting on them goes on.
  //! A few traps may be set at once, on pages of their own. The pages must only be read or
  //! written by code, never handed to the kernel (a system call would fail on them instead of
  //! waiting).
  PageTrap(std::span<const std::byte> region, int protection, std::function<void()> on_touch);
  //! Gives the pages their protection back (whether they were touched or not), ends the thread
  //! and puts back the fault handler that was there before.
  ~PageTrap();
  PageTrap(const PageTrap&) = delete;
  PageTrap& operator=(const PageTrap&) = delete;

  //! The pages were made inaccessible: false when `region` holds no whole page, too many traps
  //! are set, or the system refused.
  [[nodiscard]] bool armed() const noexcept { return armed_; }
  //! Something touched the pages: `on_touch` has been started.
  [[nodiscard]] bool touched() const noexcept { return touched_.load(); }
  //! For pages that nobody touched and that went away with their mapping (the code under test
  //! unmapped them): they are left alone from now on rather than given their protection back.
  void forget() noexcept { restored_.store(true); }

 private:
  void run();
  void restore() noexcept;

  std::byte* begin_ = nullptr;  // whole pages [begin_, end_)
  std::byte* end_ = nullptr;
  int protection_ = PROT_READ;
  std::function<void()> on_touch_;
  bool armed_ = false;
  int slot_ = -1;  // where the fault handler finds this trap
  bool handler_installed_ = false;
  std::atomic<bool> touched_{false};
  std::atomic<bool> restored_{false};
  // A fault writes a byte to `touch_` and waits until `release_` is closed.
  UniqueFd touch_read_, touch_write_, release_read_, release_write_;
  std::thread thread_;
};

}  // namespace velkor::testing
