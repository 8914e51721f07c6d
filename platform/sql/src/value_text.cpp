// Text forms of DuckDB values read straight from result vectors. Nested values are written
// recursively, their members quoted only where the text would otherwise be ambiguous.
#include "value_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "duckdb_handles.h"
#include "frame/csv_writer.h"

namespace velkor::sql::detail {
namespace {

// Signed and unsigned 128-bit integers carry HUGEINT, UHUGEINT and wide DECIMAL values, which the
// C API hands over only as two 64-bit halves.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Reads element `row` of the vector's data array as T. The caller must pick the T whose size
// matches how the vector stores the type, or the index lands on the wrong bytes.
template <class T>
T load(duckdb_vector vector, std::uint64_t row) {
  return static_cast<const T*>(duckdb_vector_get_data(vector))[row];
}

// Text of a VARCHAR, BLOB, BIT or BIGNUM entry. duckdb_string_t_data gives the bytes whether the
// entry keeps them inline or behind a pointer, so the view lives only as long as the vector.
std::string_view string_at(duckdb_vector vector, std::uint64_t row) {
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector)) + row;
  return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

template <class Integer>
void append_integer(Integer value, std::string& out) {
  // 24 chars hold the longest 64-bit text, "-9223372036854775808", which is 20 chars.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// std::to_chars has no 128-bit overload here.
void append_uint128(UInt128 value, std::string& out) {
  // 40 chars hold the 39 digits of 2^128 - 1. Digits are written from the end backwards, lowest
  // first, so p ends at the first digit. The do-while writes "0" for zero.
  char digits[40];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, digits + sizeof digits);
}

UInt128 magnitude(Int128 value) {
  // Subtracting from zero in unsigned arithmetic gives the magnitude even of -2^127, whose
  // negation does not fit in Int128.
  return value < 0 ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
}

void append_int128(Int128 value, std::string& out) {
  if (value < 0) out.push_back('-');
  append_uint128(magnitude(value), out);
}

// Rebuilds the value from a signed upper half and an unsigned lower half: upper -1 with lower 0
// gives -2^64.
Int128 hugeint_value(duckdb_hugeint value) {
  return static_cast<Int128>(static_cast<UInt128>(static_cast<std::uint64_t>(value.upper)) << 64 |
                             value.lower);
}

void append_float(float value, std::string& out) {
  // Widened to a double, 0.1f would print as 0.10000000149011612.
  if (!std::isfinite(value)) {
    out += frame::csv_float_text(value);
    return;
  }
  char digits[32];
  // std::to_chars on a float gives the shortest text that reads back as the same float, so 0.1f
  // prints as "0.1".
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::string_view text(digits, static_cast<std::size_t>(end - digits));
  out += text;
  // A whole number such as 1.0f comes out as "1" and gets ".0" so it reads as a float. "1e+20"
  // already has an 'e' and is kept as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_decimal(Int128 value, std::uint8_t scale, std::string& out) {
  std::string digits;
  append_uint128(magnitude(value), digits);
  if (value < 0) out.push_back('-');
  if (scale == 0) {
    out += digits;
    return;
  }
  // Pads with zeros so at least one digit stays before the point. Value -5 at scale 2 gives digits
  // "5", padded to "005", then written as "-0.05".
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  out.append(digits, 0, digits.size() - scale);
  out.push_back('.');
  out.append(digits, digits.size() - scale, scale);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Rounds toward negative infinity, where / truncates toward zero. For floor_div(-7, 2), q is -3
  // and the remainder is -1, so the result is -4.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The proleptic Gregorian date of a day count from 1970-01-01; the year counts astronomically
// (0 is 1 BC).
void append_date_of_days(std::int64_t days, std::string& out) {
  // Shifts the count so that day 0 is 0000-03-01, which puts each leap day at the end of its year.
  // Eras are 400-year cycles of 146097 days. Tracing day 0 (1970-01-01): era 4, doe 135080, yoe
  // 369, doy 306, mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970.
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Year 0 and below are written in the BC count: astronomical year 0 gives "0001 (BC)" and -43
  // gives "0044 (BC)".
  if (year > 0) {
    out += fmt::format("{:04}-{:02}-{:02}", year, month, day);
  } else {
    out += fmt::format("{:04}-{:02}-{:02} (BC)", 1 - year, month, day);
  }
}

// Returns 10^digits. Every caller here passes 0 to 9, so the product fits in 64 bits.
std::int64_t ticks_per_second(int digits) {
  std::int64_t ticks = 1;
  for (int d = 0; d < digits; ++d) ticks *= 10;
  return ticks;
}

// "HH:MM:SS" of a time of day counted in units of 10^-digits seconds, then the fraction with
// `fraction_digits` digits, or trimmed of trailing zeros (and dropped when zero) if `trim`.
void append_clock(std::int64_t ticks, int digits, int fraction_digits, bool trim,
                  std::string& out) {
  const std::int64_t per_second = ticks_per_second(digits);
  const std::int64_t seconds = ticks / per_second;
  // Hours are not wrapped at 24, so TIME '24:00:00' keeps its 24.
  out += fmt::format("{:02}:{:02}:{:02}", seconds / 3'600, seconds / 60 % 60, seconds % 60);
  if (fraction_digits == 0) return;
  // Scales the sub-second ticks up to `fraction_digits` digits. One microsecond (digits 6) at nine
  // fraction digits gives 1 * 10^3 = 1000, printed as "000001000".
  const std::int64_t fraction =
      ticks % per_second * ticks_per_second(std::max(0, fraction_digits - digits));
  // The nested width pads with leading zeros to exactly `fraction_digits` characters.
  std::string text = fmt::format("{:0{}}", fraction, fraction_digits);
  // Trimming turns 120 ms at three digits into ".12", and drops a zero fraction together with its
  // point.
  if (trim) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (text.empty()) return;
  }
  out.push_back('.');
  out += text;
}

// Always nine fractional digits: "%T%.9f".
void append_time_of_day(std::int64_t ticks, int digits, std::string& out) {
  append_clock(ticks, digits, 9, false, out);
}

// A point in time counted in units of 10^-digits seconds from 1970-01-01 00:00:00.
void append_timestamp(std::int64_t ticks, int digits, std::string& out) {
  // The maximum and the negated maximum mark infinite timestamps. Neither is split into a date.
  if (ticks == std::numeric_limits<std::int64_t>::max()) {
    out += "infinity";
    return;
  }
  if (ticks == -std::numeric_limits<std::int64_t>::max()) {
    out += "-infinity";
    return;
  }
  const std::int64_t per_second = ticks_per_second(digits);
  // Floor division keeps the fraction and the second of the day non-negative before 1970. Ticks -1
  // at six digits give seconds -1, fraction 999999, days -1 and second of day 86399, so the result
  // is 1969-12-31 23:59:59.999999.
  const std::int64_t seconds = floor_div(ticks, per_second);
  const std::int64_t fraction = ticks - seconds * per_second;
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  append_date_of_days(days, out);
  out.push_back(' ');
  // The fraction uses the type's own digit count with trimming, so it shows only the digits it
  // needs, and none when it is zero.
  append_clock(second_of_day * per_second + fraction, digits, digits, true, out);
}

void append_offset(std::int32_t offset_seconds, std::string& out) {
  // Minutes and seconds appear only when nonzero: 19800 gives "+05:30" and -28800 gives "-08".
  out.push_back(offset_seconds < 0 ? '-' : '+');
  const std::int32_t seconds = std::abs(offset_seconds);
  out += fmt::format("{:02}", seconds / 3'600);
  if (seconds % 3'600 != 0) out += fmt::format(":{:02}", seconds / 60 % 60);
  if (seconds % 60 != 0) out += fmt::format(":{:02}", seconds % 60);
}

void append_interval(const duckdb_interval& interval, std::string& out) {
  std::string text;
  // Adds each nonzero unit, separated by a space, with a plural "s" unless the count is 1 or -1.
  const auto part = [&](std::int64_t count, std::string_view unit) {
    if (count == 0) return;
    if (!text.empty()) text.push_back(' ');
    text += fmt::format("{} {}{}", count, unit, count == 1 || count == -1 ? "" : "s");
  };
  // Months are split by truncating division, so every part keeps the sign: -14 months gives "-1
  // year -2 months". Days are never folded into months.
  part(interval.months / 12, "year");
  part(interval.months % 12, "month");
  part(interval.days, "day");
  if (interval.micros != 0) {
    if (!text.empty()) text.push_back(' ');
    if (interval.micros < 0) text.push_back('-');
    // The magnitude is taken in unsigned arithmetic and the sign is written once before the clock,
    // so -90 minutes gives "-01:30:00".
    const std::uint64_t micros = interval.micros < 0
                                     ? 0 - static_cast<std::uint64_t>(interval.micros)
                                     : static_cast<std::uint64_t>(interval.micros);
    const std::uint64_t seconds = micros / kMicrosPerSecond;
    text += fmt::format("{:02}:{:02}:{:02}", seconds / 3'600, seconds / 60 % 60, seconds % 60);
    // The fraction is printed as six digits, then trimmed: 0.7 s gives ".7".
    std::string fraction = fmt::format("{:06}", micros % kMicrosPerSecond);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
  } else if (text.empty()) {
    text = "00:00:00";
  }
  out += text;
}

void append_uuid(duckdb_hugeint value, std::string& out) {
  // Stored with the top bit flipped so that UUIDs sort as signed numbers.
  const std::uint64_t upper = static_cast<std::uint64_t>(value.upper) ^ (std::uint64_t{1} << 63);
  // The 128 bits as 32 hex digits, upper half first, which the loop below splits 8-4-4-4-12.
  const std::string hex = fmt::format("{:016x}{:016x}", upper, value.lower);
  out.append(hex, 0, 8);
  for (const std::size_t at : {8, 12, 16, 20}) {
    out.push_back('-');
    out.append(hex, at, at == 20 ? 12 : 4);
  }
}

void append_blob(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII other than the backslash and the two quotes is kept. Every other byte
    // becomes \xHH in upper-case hex, so a backslash becomes \x5C.
    if (b >= 32 && b <= 126 && c != '\\' && c != '\'' && c != '"') {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02X}", b);
    }
  }
}

// The first byte counts the padding bits at the front of the second.
void append_bits(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return;
  // Bits are read from the most significant bit of each data byte, skipping the first `padding` of
  // them: padding 4 with data byte 0x05 gives "0101".
  const std::size_t padding = static_cast<unsigned char>(bytes[0]);
  const std::size_t bits = (bytes.size() - 1) * 8;
  for (std::size_t i = padding; i < bits; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[1 + i / 8]);
    out.push_back(((byte >> (7 - i % 8)) & 1U) != 0 ? '1' : '0');
  }
}

// A big number: a 3-byte header whose top bit is set for a non-negative number, then the
// magnitude in big-endian bytes; a negative number has every byte inverted.
void append_bignum(std::string_view bytes, std::string& out) {
  // A text shorter than its header has no magnitude bytes, and nothing is written.
  if (bytes.size() < 3) return;
  const bool negative = (static_cast<unsigned char>(bytes[0]) & 0x80U) == 0;
  std::vector<std::uint8_t> big_endian;
  for (std::size_t i = 3; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    big_endian.push_back(negative ? static_cast<std::uint8_t>(~b) : b);
  }
  // Repeated division by 10^9 gives the decimal digits nine at a time, lowest first.
  std::vector<std::uint32_t> groups;
  // Long division of the big-endian magnitude by 10^9, one byte at a time: the quotient replaces
  // the bytes and the remainder becomes the next group. Bytes 01 00 (256) give a single group,
  // 256, after which every byte is zero.
  while (std::any_of(big_endian.begin(), big_endian.end(), [](std::uint8_t b) { return b != 0; })) {
    std::uint64_t remainder = 0;
    for (std::uint8_t& b : big_endian) {
      const std::uint64_t current = remainder << 8 | b;
      b = static_cast<std::uint8_t>(current / 1'000'000'000);
      remainder = current % 1'000'000'000;
    }
    groups.push_back(static_cast<std::uint32_t>(remainder));
  }
  // A magnitude with no nonzero byte prints "0" without a sign, so "-0" never appears.
  if (groups.empty()) {
    out.push_back('0');
    return;
  }
  if (negative) out.push_back('-');
  // The highest group is written unpadded. Each lower group is padded to nine digits, so a group
  // of 5 below it becomes "000000005".
  out += fmt::format("{}", groups.back());
  for (auto it = groups.rbegin() + 1; it != groups.rend(); ++it) out += fmt::format("{:09}", *it);
}

std::uint64_t enum_index(duckdb_type storage, duckdb_vector vector, std::uint64_t row) {
  switch (storage) {
    case DUCKDB_TYPE_UTINYINT:
      return load<std::uint8_t>(vector, row);
    case DUCKDB_TYPE_USMALLINT:
      return load<std::uint16_t>(vector, row);
    // Any storage other than the 8- and 16-bit ones is read as 32-bit indexes.
    default:
      return load<std::uint32_t>(vector, row);
  }
}

Int128 decimal_value(duckdb_type storage, duckdb_vector vector, std::uint64_t row) {
  switch (storage) {
    case DUCKDB_TYPE_SMALLINT:
      return load<std::int16_t>(vector, row);
    case DUCKDB_TYPE_INTEGER:
      return load<std::int32_t>(vector, row);
    case DUCKDB_TYPE_BIGINT:
      return load<std::int64_t>(vector, row);
    // Any storage other than the three smaller integers is read as a 128-bit hugeint.
    default:
      return hugeint_value(load<duckdb_hugeint>(vector, row));
  }
}

// Whether a member of a nested value needs quotes to be read back unambiguously.
bool needs_quotes(std::string_view text) {
  // A member needs quotes when it is empty, has space at either end, equals "null" in any letter
  // case (| 0x20 lowers ASCII capitals), or holds a separator or control character. Unquoted, such
  // a member would read back as NULL or split apart.
  if (text.empty()) return true;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(text.front()) || space(text.back())) return true;
  if (text.size() == 4 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'u' &&
      (text[2] | 0x20) == 'l' && (text[3] | 0x20) == 'l') {
    return true;
  }
  return std::any_of(text.begin(), text.end(), [](char c) {
    return std::strchr("'\"\\,[]{}():=", c) != nullptr || static_cast<unsigned char>(c) < 32;
  });
}

void append_quoted(std::string_view text, std::string& out) {
  // Only the quote and the backslash are escaped, each with a backslash. Control characters pass
  // through as they are.
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

// Members of a list or map between two looks at the stop.
constexpr std::uint64_t kMembersPerStopLook = 4096;

bool stop_looked_at(std::uint64_t member, const std::stop_token& stop) {
  // Member 0 counts too, so a stop already asked for ends a list before its first member. Looking
  // only at every 4096th member keeps the check off most iterations.
  return member % kMembersPerStopLook == 0 && stop.stop_requested();
}

// A member of a nested value: NULL when absent, quoted where needed.
void append_member(const ValueFormat& format, duckdb_vector vector, std::uint64_t row,
                   std::string& out, const std::stop_token& stop) {
  // Each child vector has its own validity mask, so absence is checked member by member.
  if (!row_present(duckdb_vector_get_validity(vector), row)) {
    out += "NULL";
    return;
  }
  std::string text;
  append_value_text(format, vector, row, text, stop);
  // A nested member already shows its own brackets, and its members are quoted in it.
  const bool nested = format.type == DUCKDB_TYPE_LIST || format.type == DUCKDB_TYPE_ARRAY ||
                      format.type == DUCKDB_TYPE_STRUCT || format.type == DUCKDB_TYPE_MAP ||
                      format.type == DUCKDB_TYPE_UNION;
  if (!nested && needs_quotes(text)) {
    append_quoted(text, out);
  } else {
    out += text;
  }
}

void append_sequence(const ValueFormat& element, duckdb_vector child, std::uint64_t first,
                     std::uint64_t count, std::string& out, const std::stop_token& stop) {
  // The closing bracket is written even when a stop ends the loop early, so a shortened sequence
  // is still closed.
  out.push_back('[');
  for (std::uint64_t i = 0; i < count; ++i) {
    if (stop_looked_at(i, stop)) break;
    if (i != 0) out += ", ";
    append_member(element, child, first + i, out, stop);
  }
  out.push_back(']');
}

//! Frees a text that the C API hands over.
std::string take_text(char* text) {
  // Copies the text before duckdb_free releases it. A null pointer becomes an empty name.
  std::string copy = text != nullptr ? text : "";
  duckdb_free(text);
  return copy;
}

std::expected<ValueFormat, std::string> describe_child(duckdb_logical_type child) {
  LogicalType owned;
  *owned.out() = child;
  return describe_type(owned.get());
}

}  // namespace

std::expected<ValueFormat, std::string> describe_type(duckdb_logical_type type) {
  ValueFormat format;
  format.type = duckdb_get_type_id(type);
  std::string child_error;
  // Takes ownership of `child`; false (with child_error set) when it has no written form.
  const auto add_child = [&](duckdb_logical_type child) {
    auto described = describe_child(child);
    if (!described) {
      child_error = std::move(described.error());
      return false;
    }
    format.children.push_back(std::move(*described));
    return true;
  };
  // Fills only the fields the type uses. Nested types recurse through add_child, so the first
  // member without a written form ends the whole description with that member's error text.
  switch (format.type) {
    case DUCKDB_TYPE_DECIMAL:
      format.storage = duckdb_decimal_internal_type(type);
      format.scale = duckdb_decimal_scale(type);
      break;
    case DUCKDB_TYPE_ENUM: {
      format.storage = duckdb_enum_internal_type(type);
      const std::uint32_t size = duckdb_enum_dictionary_size(type);
      // Names are kept in dictionary order, so a stored index looks up its name directly.
      for (std::uint32_t i = 0; i < size; ++i)
        format.names.push_back(take_text(duckdb_enum_dictionary_value(type, i)));
      break;
    }
    case DUCKDB_TYPE_LIST:
      if (!add_child(duckdb_list_type_child_type(type))) return std::unexpected(child_error);
      break;
    case DUCKDB_TYPE_ARRAY:
      // A fixed-size array; append_value_text finds row r's elements at r * array_size in the
      // child vector.
      format.array_size = duckdb_array_type_array_size(type);
      if (!add_child(duckdb_array_type_child_type(type))) return std::unexpected(child_error);
      break;
    case DUCKDB_TYPE_MAP:
      if (!add_child(duckdb_map_type_key_type(type))) return std::unexpected(child_error);
      if (!add_child(duckdb_map_type_value_type(type))) return std::unexpected(child_error);
      break;
    case DUCKDB_TYPE_STRUCT: {
      const idx_t count = duckdb_struct_type_child_count(type);
      // names[i] and children[i] describe the same member. The STRUCT case of append_value_text
      // indexes both by one counter.
      for (idx_t i = 0; i < count; ++i) {
        format.names.push_back(take_text(duckdb_struct_type_child_name(type, i)));
        if (!add_child(duckdb_struct_type_child_type(type, i))) return std::unexpected(child_error);
      }
      break;
    }
    case DUCKDB_TYPE_UNION: {
      const idx_t count = duckdb_union_type_member_count(type);
      // Member i here is the member whose tag is i. Its values sit in vector child i + 1.
      for (idx_t i = 0; i < count; ++i) {
        format.names.push_back(take_text(duckdb_union_type_member_name(type, i)));
        if (!add_child(duckdb_union_type_member_type(type, i))) return std::unexpected(child_error);
      }
      break;
    }
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIT:
    case DUCKDB_TYPE_BIGNUM:
    case DUCKDB_TYPE_UUID:
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_TIME_TZ:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
    case DUCKDB_TYPE_INTERVAL:
    case DUCKDB_TYPE_SQLNULL:
      break;
    default:
      // Types the C API does not name (TIME_NS in this version) cannot be read from a vector.
      return std::unexpected(
          std::string("its type cannot be written as CSV; cast it to another type"));
  }
  return format;
}

void append_value_text(const ValueFormat& format, duckdb_vector vector, std::uint64_t row,
                       std::string& out, const std::stop_token& stop) {
  // Each case reads with the width that DuckDB uses for that type, and leaves anything
  // unrecognised unwritten.
  switch (format.type) {
    case DUCKDB_TYPE_BOOLEAN:
      out += load<bool>(vector, row) ? "true" : "false";
      break;
    case DUCKDB_TYPE_TINYINT:
      append_integer(load<std::int8_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_SMALLINT:
      append_integer(load<std::int16_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_INTEGER:
      append_integer(load<std::int32_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_BIGINT:
      append_integer(load<std::int64_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_UTINYINT:
      append_integer(load<std::uint8_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_USMALLINT:
      append_integer(load<std::uint16_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_UINTEGER:
      append_integer(load<std::uint32_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_UBIGINT:
      append_integer(load<std::uint64_t>(vector, row), out);
      break;
    case DUCKDB_TYPE_HUGEINT:
      append_int128(hugeint_value(load<duckdb_hugeint>(vector, row)), out);
      break;
    case DUCKDB_TYPE_UHUGEINT: {
      const auto value = load<duckdb_uhugeint>(vector, row);
      // The two unsigned halves are joined without any sign handling.
      append_uint128(static_cast<UInt128>(value.upper) << 64 | value.lower, out);
      break;
    }
    case DUCKDB_TYPE_FLOAT:
      append_float(load<float>(vector, row), out);
      break;
    case DUCKDB_TYPE_DOUBLE:
      out += frame::csv_float_text(load<double>(vector, row));
      break;
    case DUCKDB_TYPE_DECIMAL:
      append_decimal(decimal_value(format.storage, vector, row), format.scale, out);
      break;
    case DUCKDB_TYPE_VARCHAR:
      out += string_at(vector, row);
      break;
    case DUCKDB_TYPE_BLOB:
      append_blob(string_at(vector, row), out);
      break;
    case DUCKDB_TYPE_BIT:
      append_bits(string_at(vector, row), out);
      break;
    case DUCKDB_TYPE_BIGNUM:
      append_bignum(string_at(vector, row), out);
      break;
    case DUCKDB_TYPE_UUID:
      append_uuid(load<duckdb_hugeint>(vector, row), out);
      break;
    case DUCKDB_TYPE_ENUM: {
      // An index outside the dictionary writes nothing.
      const std::uint64_t index = enum_index(format.storage, vector, row);
      if (index < format.names.size()) out += format.names[index];
      break;
    }
    case DUCKDB_TYPE_DATE: {
      const std::int32_t days = load<std::int32_t>(vector, row);
      // DATE marks its infinities with the int32 maximum and its negation.
      if (days == std::numeric_limits<std::int32_t>::max()) {
        out += "infinity";
      } else if (days == -std::numeric_limits<std::int32_t>::max()) {
        out += "-infinity";
      } else {
        append_date_of_days(days, out);
      }
      break;
    }
    case DUCKDB_TYPE_TIME:
      append_time_of_day(load<std::int64_t>(vector, row), 6, out);
      break;
    case DUCKDB_TYPE_TIME_NS:
      append_time_of_day(load<std::int64_t>(vector, row), 9, out);
      break;
    case DUCKDB_TYPE_TIME_TZ: {
      // The parts are turned back into microseconds since midnight, so TIME_TZ shares the
      // nine-digit clock form, followed by its offset.
      const duckdb_time_tz_struct parts = duckdb_from_time_tz(load<duckdb_time_tz>(vector, row));
      const std::int64_t micros =
          ((parts.time.hour * 60LL + parts.time.min) * 60 + parts.time.sec) * kMicrosPerSecond +
          parts.time.micros;
      append_time_of_day(micros, 6, out);
      append_offset(parts.offset, out);
      break;
    }
    case DUCKDB_TYPE_TIMESTAMP:
      append_timestamp(load<std::int64_t>(vector, row), 6, out);
      break;
    case DUCKDB_TYPE_TIMESTAMP_S:
      append_timestamp(load<std::int64_t>(vector, row), 0, out);
      break;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      append_timestamp(load<std::int64_t>(vector, row), 3, out);
      break;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      append_timestamp(load<std::int64_t>(vector, row), 9, out);
      break;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      // Stored in UTC; without a time-zone extension DuckDB shows it so, too.
      append_timestamp(load<std::int64_t>(vector, row), 6, out);
      out += "+00";
      break;
    case DUCKDB_TYPE_INTERVAL:
      append_interval(load<duckdb_interval>(vector, row), out);
      break;
    case DUCKDB_TYPE_LIST: {
      // Offset and length select this row's elements in a child vector shared by every row.
      const auto entry = load<duckdb_list_entry>(vector, row);
      append_sequence(format.children[0], duckdb_list_vector_get_child(vector), entry.offset,
                      entry.length, out, stop);
      break;
    }
    case DUCKDB_TYPE_ARRAY:
      // Row r's elements start at r * array_size, since every row holds exactly array_size of
      // them.
      append_sequence(format.children[0], duckdb_array_vector_get_child(vector),
                      row * format.array_size, format.array_size, out, stop);
      break;
    case DUCKDB_TYPE_MAP: {
      const auto entry = load<duckdb_list_entry>(vector, row);
      // A MAP is stored as a list of two-member structs: member 0 holds the keys and member 1 the
      // values, written as {k=[1], j=NULL}.
      duckdb_vector pairs = duckdb_list_vector_get_child(vector);
      duckdb_vector keys = duckdb_struct_vector_get_child(pairs, 0);
      duckdb_vector values = duckdb_struct_vector_get_child(pairs, 1);
      out.push_back('{');
      for (std::uint64_t i = 0; i < entry.length; ++i) {
        if (stop_looked_at(i, stop)) break;
        if (i != 0) out += ", ";
        append_member(format.children[0], keys, entry.offset + i, out, stop);
        out.push_back('=');
        append_member(format.children[1], values, entry.offset + i, out, stop);
      }
      out.push_back('}');
      break;
    }
    case DUCKDB_TYPE_STRUCT:
      out.push_back('{');
      // Member names are always quoted, values only where needs_quotes asks. The loop does not
      // look at the stop, since the type fixes the number of members.
      for (std::size_t i = 0; i < format.children.size(); ++i) {
        if (i != 0) out += ", ";
        append_quoted(format.names[i], out);
        out += ": ";
        append_member(format.children[i], duckdb_struct_vector_get_child(vector, i), row, out,
                      stop);
      }
      out.push_back('}');
      break;
    case DUCKDB_TYPE_UNION: {
      // Member 0 of the vector holds the tag of the member that is set.
      const std::uint8_t tag = load<std::uint8_t>(duckdb_struct_vector_get_child(vector, 0), row);
      // A tag outside the described members writes nothing.
      if (tag < format.children.size()) {
        append_member(format.children[tag], duckdb_struct_vector_get_child(vector, tag + 1), row,
                      out, stop);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace velkor::sql::detail
