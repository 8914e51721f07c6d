// Compact JSON writing shared by the analytics records: strings with the records' escaping,
// shortest round-trip floats (non-finite ones as null) and plain integers, appended to a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkor::json {

//! `text` as a JSON string: \" \\ \b \t \n \f \r, \u00xx for other controls, the rest as is.
void write_string(std::string& out, std::string_view text);
//! Shortest round-trip digits; positional for decimal exponents -5..15 (always with a digit
//! after the point), otherwise d[.ddd]e+X / e-X; NaN and infinities as null.
void write_f64(std::string& out, double value);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
//! ["a","b"] with write_string entries.
void write_string_array(std::string& out, std::span<const std::string> texts);
//! `"key":`: the key as a string and the colon, preceded by "," unless `first`.
void write_key(std::string& out, std::string_view key, bool first = false);

}  // namespace velkor::json
