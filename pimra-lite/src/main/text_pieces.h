// Work on a large text shared among threads: the text is cut into pieces that end right after
// a line feed, so that no line and no UTF-8 sequence is split, and each piece runs on a thread
// of its own.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace pimra {

struct Parallelism {
  //! The smallest piece worth a thread: below it, starting the thread costs more than it saves.
  std::size_t min_piece_bytes = std::size_t{1} << 20;
  //! At most this many pieces; 0 means one per processor.
  unsigned max_pieces = 0;
};

//! Consecutive pieces that together are the whole text; every piece but the last ends with a
//! line feed. An empty text gives no piece.
[[nodiscard]] std::vector<std::string_view> split_at_lines(std::string_view text,
                                                           const Parallelism& parallelism);

//! Calls `work(i)` for every i below `count`, the first on this thread and the others on
//! threads of their own (on this thread too when no thread can be started), and returns when
//! all have returned.
template <class Work>
void for_each_piece(std::size_t count, const Work& work) {
  std::vector<std::jthread> threads;
  if (count > 1) threads.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      work(i);  // no thread to be had (a process limit): the work is done all the same
    }
  }
  if (count > 0) work(0);
}  // the threads are joined here

}  // namespace pimra
