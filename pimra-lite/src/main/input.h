// The run's input: the CSV text mapped read-only from a file or an inherited descriptor, its
// UTF-8 check, and its lines turned into points in place.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "fd/mapping.h"
#include "fd/unique_fd.h"
#include "lib/point_list.h"
#include "main/args.h"
#include "main/run_error.h"

namespace pimra {

struct InputMapping {
  velkor::Mapping mapping;  //!< the whole file; empty for a file of size 0
  velkor::UniqueFd fd;      //!< the --fd descriptor, owned by the run; none for --file

  [[nodiscard]] std::string_view text() const noexcept {
    return {static_cast<const char*>(mapping.data()), mapping.size()};
  }
};

//! Maps the --fd descriptor (which wins) or the --file path. The descriptor is the run's from
//! the start: on failure it is closed. Precondition: one of them is present.
[[nodiscard]] std::expected<InputMapping, RunError> map_input(const Args& args);

//! Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
[[nodiscard]] bool is_valid_utf8(std::span<const std::byte> bytes) noexcept;

//! The points of a one-column CSV text: the first line is the header; every later line takes
//! the next line number (blank ones too) and gives a point when it holds exactly one number.
[[nodiscard]] PointList parse_csv_points(std::string_view text);

//! One trimmed field as a number, or nothing: decimal with optional sign, fraction and
//! exponent, or inf / infinity / nan in any letter case.
[[nodiscard]] bool parse_number(std::string_view field, double& value);

}  // namespace pimra
