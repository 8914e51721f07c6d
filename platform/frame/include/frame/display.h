// Human-readable table rendering of a frame's first rows, for people, not for parsing.
#pragma once

#include <cstddef>
#include <string>

#include "frame/frame.h"

namespace velkor::frame {

//! A boxed text table: the shape, column names and types, then up to `max_rows` rows with
//! values as `display_value` writes them (long texts shortened).
std::string display_frame(const Frame& frame, std::size_t max_rows = 5);

}  // namespace velkor::frame
