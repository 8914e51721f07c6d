// Fuzz harness: any bytes through the UTF-8 check and, when they pass, the point parser. Every
// point must carry the number of a line that exists, in increasing order, and parsing in pieces
// must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "main/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!pimra::is_valid_utf8(std::as_bytes(std::span(data, size)))) return 0;
  const auto points = pimra::parse_csv_points(text);
  if (!points) std::abort();  // far fewer lines than the limit
  float previous = -1.0f;
  for (const pimra::Point& p : *points) {
    if (!(p.x > previous) || p.x >= static_cast<float>(size)) std::abort();
    previous = p.x;
  }
  // Parsed in small pieces on several threads, the text gives the same points, bit for bit.
  const pimra::Parallelism pieces{.min_piece_bytes = 1, .max_pieces = 5};
  if (!pimra::is_valid_utf8(std::as_bytes(std::span(data, size)), pieces)) std::abort();
  const auto in_pieces = pimra::parse_csv_points(text, pimra::kMaxPoints, pieces);
  if (!in_pieces || in_pieces->size() != points->size() ||
      (!points->empty() && std::memcmp(in_pieces->data(), points->data(),
                                       points->size() * sizeof(pimra::Point)) != 0)) {
    std::abort();
  }
  return 0;
}
