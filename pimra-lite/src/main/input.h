// The run's input: the CSV text of a file or an inherited descriptor (mapped when it is a memory
// file sealed against change, else read into memory of our own), its UTF-8 check, and its lines
// turned into points in place.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fd/mapping.h"
#include "fd/unique_fd.h"
#include "lib/point_list.h"
#include "main/args.h"
#include "main/run_error.h"
#include "main/text_pieces.h"

namespace pimra {

//! Our own copy of a text, in memory from malloc: given back, it serves later allocations of
//! the run without being faulted in again.
struct CopiedText {
  struct Free {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
  };
  std::unique_ptr<char, Free> bytes;
  std::size_t size = 0;
};

struct InputMapping {
  velkor::Mapping mapping;  //!< a sealed memory file's own pages
  CopiedText copy;          //!< or, for anything else, a copy of its text
  velkor::UniqueFd fd;      //!< the --fd descriptor, owned by the run; none for --file

  [[nodiscard]] std::string_view text() const noexcept {
    if (copy.bytes) return {copy.bytes.get(), copy.size};
    return {static_cast<const char*>(mapping.data()), mapping.size()};
  }
  //! Gives the text back; the descriptor stays.
  void release_text() noexcept {
    mapping.reset();
    copy = {};
  }
};

//! Loads the --fd descriptor (which wins) or the --file path: a regular file of any kind, up to
//! the size it reports. The descriptor is the run's from the start: on failure it is closed.
//! Precondition: one of them is present.
[[nodiscard]] std::expected<InputMapping, RunError> map_input(const Args& args);

//! Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
//! A large text is checked in pieces on several threads.
[[nodiscard]] bool is_valid_utf8(std::span<const std::byte> bytes,
                                 const Parallelism& parallelism = {});

//! The largest input the LTTB pass can bind: 128 MiB of 8-byte points.
inline constexpr std::size_t kMaxPoints = 16'777'216;

//! The text holds more points than the limit; parsing stopped at the first one past it.
struct TooManyPoints {
  std::size_t limit;
};

//! The points of a one-column CSV text: the first line is the header; every later line takes
//! the next line number (blank ones too) and gives a point when it holds exactly one number.
//! A large text is parsed in pieces on several threads; the result does not depend on how.
[[nodiscard]] std::expected<PointList, TooManyPoints> parse_csv_points(
    std::string_view text, std::size_t max_points = kMaxPoints,
    const Parallelism& parallelism = {});

//! How the input is named in messages: the descriptor's number or the quoted path.
[[nodiscard]] std::string describe_input(const Args& args);

//! One trimmed field as a number, or nothing: decimal with optional sign, fraction and
//! exponent, or inf / infinity / nan in any letter case.
[[nodiscard]] bool parse_number(std::string_view field, double& value);

}  // namespace pimra
