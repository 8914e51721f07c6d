/*
 * Cuts a text into line-aligned pieces for parallel work, sized by the given parallelism.
 */
#include "main/text_pieces.h"

#include <algorithm>
#include <thread>

namespace pimra {

std::vector<std::string_view> split_at_lines(std::string_view text,
                                             const Parallelism& parallelism) {
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t most = parallelism.max_pieces > 0 ? parallelism.max_pieces : processors;
  // One piece per min_piece_bytes at most: 10 MiB with the default 1 MiB on 8 processors gives 8.
  const std::size_t parts =
      std::clamp<std::size_t>(text.size() / std::max<std::size_t>(parallelism.min_piece_bytes, 1),
                              1, most);
  std::vector<std::string_view> pieces;
  pieces.reserve(parts);
  std::size_t begin = 0;
  for (std::size_t k = 1; begin < text.size(); ++k) {
    std::size_t end = text.size();
    if (k < parts) {
      // Each cut goes after the first line feed at or past its even share, never before begin;
      // with no line feed left, the piece takes the rest, so fewer pieces may result.
      const auto newline = text.find('\n', std::max(begin, text.size() / parts * k));
      if (newline != std::string_view::npos) end = newline + 1;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return pieces;
}

}  // namespace pimra
