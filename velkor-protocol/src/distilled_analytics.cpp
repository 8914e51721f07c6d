// DistilledAnalytics: compact JSON writer and the strict one-pass reader the hub uses. The
// reader's errors end with the position where reading stopped, " at line L column C".
#include "velkor_protocol/distilled_analytics.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "text/utf8.h"
#include "velkor_protocol/json_writer.h"

namespace velkor {

// Writes one compact object with the keys in a fixed order: total_rows, the nine floats, handle,
// anomalies. A non-finite float is written as null, which read_f64 refuses as an invalid type, so
// such a record does not read back.
std::expected<void, std::string> distilled_analytics_to_json(const DistilledAnalytics& r,
                                                             std::string& out) {
  out.push_back('{');
  // Passing true suppresses the leading comma; every later write_key adds one.
  json::write_key(out, "total_rows", true);
  json::write_u64(out, r.total_rows);
  // This order matches positions 1 to 9 of kKeys and cases 1 to 9 of read_field.
  const std::array<std::pair<std::string_view, double>, 9> floats{{{"min", r.min},
                                                                   {"max", r.max},
                                                                   {"mean", r.mean},
                                                                   {"std_dev", r.std_dev},
                                                                   {"variance", r.variance},
                                                                   {"p95", r.p95},
                                                                   {"p99", r.p99},
                                                                   {"skewness", r.skewness},
                                                                   {"kurtosis", r.kurtosis}}};
  for (const auto& [key, value] : floats) {
    json::write_key(out, key);
    json::write_f64(out, value);
  }
  json::write_key(out, "handle");
  json::write_i64(out, r.handle);
  json::write_key(out, "anomalies");
  json::write_string_array(out, r.anomalies);
  out.push_back('}');
  return {};
}

namespace {

// A key's position here is its field number in read_field and in the seen flags, and it is the
// required element order when the input is an array; reordering means changing read_field too.
constexpr std::array<std::string_view, 12> kKeys{"total_rows", "min",      "max",      "mean",
                                                 "std_dev",    "variance", "p95",      "p99",
                                                 "skewness",   "kurtosis", "handle",   "anomalies"};
// Nesting bound for values that are only skipped or described: a value nested deeper fails with
// "recursion limit exceeded" instead of recursing further.
constexpr int kMaxDepth = 128;

// Holds the input and a single cursor, pos_; each parse method advances pos_ past exactly what it
// consumed, and each error is located from pos_ at the moment it fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<DistilledAnalytics, std::string> read();

 private:
  // Every error reports where reading stopped: the line, and the column of the offending
  // character at pos_ (of the last character when the whole text was read).
  std::unexpected<std::string> fail(std::string what) const { return fail_at(std::move(what), true); }
  //! For errors about a value already read: the column of its last character.
  std::unexpected<std::string> fail_after(std::string what) const {
    return fail_at(std::move(what), false);
  }
  std::unexpected<std::string> fail_at(std::string what, bool at_current) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '\n') {
        ++line;
        column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    // A column of 0 (for instance a failure right after a newline) is reported as column 1.
    if (at_current && pos_ < s_.size() && s_[pos_] != '\n') ++column;
    return std::unexpected(what + " at line " + std::to_string(line) + " column " +
                           std::to_string(column == 0 ? 1 : column));
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // No bounds check: callers test at_end first.
  char peek() const { return s_[pos_]; }

  // A description of the value that starts at pos_ (for "invalid type" errors); consumes it.
  std::expected<std::string, std::string> describe_and_skip(int depth);

  std::expected<std::string, std::string> parse_string();
  // A number token: its text, and whether it is an integer (no fraction, no exponent).
  std::expected<std::pair<std::string_view, bool>, std::string> parse_number();
  std::expected<void, std::string> skip_value(int depth);
  std::expected<void, std::string> expect_literal(std::string_view word);

  // Only the first character is tested; parse_number checks the rest of the token.
  bool at_number() const { return !at_end() && (peek() == '-' || (peek() >= '0' && peek() <= '9')); }
  // After an element of a list or object: consumes the `,` (false: more follow) or the closing
  // bracket (true: done).
  std::expected<bool, std::string> end_of_element(char close, std::string_view what);
  // Consumes the value at pos_ and reports that it is not the `expected` kind.
  std::unexpected<std::string> invalid_type(std::string_view expected);

  std::expected<void, std::string> read_field(std::size_t index, DistilledAnalytics& r);
  template <typename Int>
  std::expected<Int, std::string> read_integer(std::string_view type);
  std::expected<double, std::string> read_f64();
  std::expected<std::vector<std::string>, std::string> read_strings();

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Checks only that the word is present, so in "nullx" the literal succeeds and the 'x' is left for
// the caller to reject.
std::expected<void, std::string> Reader::expect_literal(std::string_view word) {
  for (const char c : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != c) return fail("expected ident");
    ++pos_;
  }
  return {};
}

// Returns the decoded bytes: escapes are expanded and raw bytes must be valid UTF-8. Raw bytes
// below 0x20 are refused, so a newline must be written as \n.
std::expected<std::string, std::string> Reader::parse_string() {
  // pos_ is at the opening quote.
  ++pos_;
  std::string out;
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&]() -> std::optional<std::uint32_t> {
            // Reads four hex digits and moves pos_ past each digit as it reads it, so a bad digit
            // is reported at the character after it.
            if (s_.size() - pos_ < 4) return std::nullopt;
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              const char h = s_[pos_++];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
              else return std::nullopt;
            }
            return v;
          };
          auto cp = hex4();
          if (!cp) return fail("invalid escape");
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          // Re-encodes the code point as UTF-8. Example: 0xE9 becomes 0xC3 0xA9.
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default: return fail("invalid escape");
      }
      continue;
    }
    // Raw bytes: must form valid UTF-8.
    const text::Utf8Step step = text::next_utf8(s_.substr(pos_));
    if (!step.valid) return fail("invalid unicode code point");
    out.append(s_.substr(pos_, step.length));
    pos_ += step.length;
  }
}

// Follows the JSON number grammar: an optional '-', then either a single 0 or digits that do not
// start with 0, an optional fraction with at least one digit, and an optional exponent. For "012"
// it stops after the "0" and leaves "12" for the caller to reject. The returned text is a view
// into the input. pos_ must not be at the end on entry.
std::expected<std::pair<std::string_view, bool>, std::string> Reader::parse_number() {
  const std::size_t start = pos_;
  bool integer = true;
  auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  if (peek() == '-') ++pos_;
  if (!digit()) return fail("invalid number");
  if (peek() == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!at_end() && peek() == '.') {
    integer = false;
    ++pos_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++pos_;
  }
  return std::pair{s_.substr(start, pos_ - start), integer};
}

std::expected<void, std::string> Reader::skip_value(int depth) {
  auto d = describe_and_skip(depth);
  if (!d) return std::unexpected(std::move(d.error()));
  return {};
}

// Shared by list and object loops; a comma followed by the closing bracket is not caught here but
// fails on the next value as "expected value".
std::expected<bool, std::string> Reader::end_of_element(char close, std::string_view what) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing " + std::string(what));
  if (peek() == ',') {
    ++pos_;
    return false;
  }
  if (peek() == close) {
    ++pos_;
    return true;
  }
  return fail(std::string("expected `,` or `") + close + "`");
}

// Consumes the whole offending value so the error column lands on its last character. If that
// value is itself malformed, its parse error is returned instead.
std::unexpected<std::string> Reader::invalid_type(std::string_view expected) {
  auto d = describe_and_skip(0);
  if (!d) return std::unexpected(std::move(d.error()));
  return fail_after("invalid type: " + *d + ", expected " + std::string(expected));
}

// Returns phrases such as "integer `5`", "string \"x\"", "sequence" or "map"; a string is shown
// decoded. Object keys must be strings, but repeated keys are not checked here.
std::expected<std::string, std::string> Reader::describe_and_skip(int depth) {
  if (depth > kMaxDepth) return fail("recursion limit exceeded");
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  const char c = peek();
  switch (c) {
    case 'n':
      if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
      return std::string("null");
    case 't':
      if (auto r = expect_literal("true"); !r) return std::unexpected(r.error());
      return std::string("boolean `true`");
    case 'f':
      if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
      return std::string("boolean `false`");
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return "string \"" + *s + "\"";
    }
    case '[': {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++pos_;
        return std::string("sequence");
      }
      for (;;) {
        if (auto r = skip_value(depth + 1); !r) return std::unexpected(r.error());
        auto done = end_of_element(']', "a list");
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return std::string("sequence");
      }
    }
    case '{': {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == '}') {
        ++pos_;
        return std::string("map");
      }
      for (;;) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        if (auto k = parse_string(); !k) return std::unexpected(k.error());
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        if (auto r = skip_value(depth + 1); !r) return std::unexpected(r.error());
        auto done = end_of_element('}', "an object");
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return std::string("map");
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return std::string(n->second ? "integer `" : "floating point `") + std::string(n->first) + "`";
      }
      return fail("expected value");
  }
}

// A fraction or exponent makes even "1.0" an invalid type. Out-of-range values are "invalid
// value": "-0" for u64 is refused by its sign, and a handle of 3000000000 is refused by from_chars
// for i32.
template <typename Int>
std::expected<Int, std::string> Reader::read_integer(std::string_view type) {
  skip_ws();
  if (!at_number()) return invalid_type(type);
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  const std::string text(n->first);
  const std::string expected = "`, expected " + std::string(type);
  if (!n->second) return fail_after("invalid type: floating point `" + text + expected);
  // A minus sign is out of range for an unsigned type, not a parse failure.
  if (std::is_unsigned_v<Int> && text.front() == '-') return fail_after("invalid value: integer `" + text + expected);
  Int v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{}) return fail_after("invalid value: integer `" + text + expected);
  return v;
}

// Integer tokens are accepted as well. A number whose magnitude is beyond double, such as 1e400,
// fails in from_chars and is reported as out of range.
std::expected<double, std::string> Reader::read_f64() {
  skip_ws();
  if (!at_number()) return invalid_type("f64");
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  double v = 0.0;
  const auto r = std::from_chars(n->first.data(), n->first.data() + n->first.size(), v);
  if (r.ec != std::errc{} || !std::isfinite(v)) return fail_after("number out of range");
  return v;
}

// Each element must be a string; any other value is consumed and reported as an invalid type.
std::expected<std::vector<std::string>, std::string> Reader::read_strings() {
  skip_ws();
  if (at_end() || peek() != '[') return invalid_type("a sequence");
  ++pos_;
  std::vector<std::string> out;
  skip_ws();
  if (!at_end() && peek() == ']') {
    ++pos_;
    return out;
  }
  for (;;) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() != '"') return invalid_type("a string");
    auto s = parse_string();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    auto done = end_of_element(']', "a list");
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return out;
  }
}

// The index is a position in kKeys. store copies a good value into its field or passes the error
// on unchanged. An index outside 0 to 11 reads nothing.
std::expected<void, std::string> Reader::read_field(std::size_t index, DistilledAnalytics& r) {
  auto store = [](auto&& value, auto& slot) -> std::expected<void, std::string> {
    if (!value) return std::unexpected(std::move(value.error()));
    slot = *value;
    return {};
  };
  switch (index) {
    case 0: return store(read_integer<std::uint64_t>("u64"), r.total_rows);
    case 1: return store(read_f64(), r.min);
    case 2: return store(read_f64(), r.max);
    case 3: return store(read_f64(), r.mean);
    case 4: return store(read_f64(), r.std_dev);
    case 5: return store(read_f64(), r.variance);
    case 6: return store(read_f64(), r.p95);
    case 7: return store(read_f64(), r.p99);
    case 8: return store(read_f64(), r.skewness);
    case 9: return store(read_f64(), r.kurtosis);
    case 10: return store(read_integer<std::int32_t>("i32"), r.handle);
    case 11: {
      auto v = read_strings();
      if (!v) return std::unexpected(std::move(v.error()));
      r.anomalies = std::move(*v);
      return {};
    }
  }
  return {};
}

// Accepts either an object holding all twelve known keys in any order, or an array of exactly
// twelve values in kKeys order. The value may be surrounded by whitespace but nothing else.
std::expected<DistilledAnalytics, std::string> Reader::read() {
  DistilledAnalytics r;
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  if (peek() == '{') {
    ++pos_;
    std::array<bool, 12> seen{};
    skip_ws();
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        if (!first) return fail("trailing comma");
        ++pos_;
        break;
      }
      if (peek() != '"') return fail("key must be a string");
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      // An unknown key leaves index at kKeys.size(). Unknown keys may repeat, and their values are
      // skipped.
      std::size_t index = kKeys.size();
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == *key) index = i;
      }
      // A duplicate is refused before its value is read, so the error column is the key's closing
      // quote.
      if (index < kKeys.size() && seen[index]) {
        return fail_after("duplicate field `" + std::string(kKeys[index]) + "`");
      }
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      if (index == kKeys.size()) {
        // Skipping starts at depth 1, so the value of an unknown field may nest one level less
        // than kMaxDepth allows from depth 0.
        if (auto s = skip_value(1); !s) return std::unexpected(s.error());
      } else {
        seen[index] = true;
        if (auto f = read_field(index, r); !f) return std::unexpected(f.error());
      }
      first = false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return fail("expected `,` or `}`");
    }
    // Only the first missing field in kKeys order is reported, located at the closing brace.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!seen[i]) return fail_after("missing field `" + std::string(kKeys[i]) + "`");
    }
  } else if (peek() == '[') {
    ++pos_;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return fail_after("invalid length " + std::to_string(i) +
                    ", expected struct DistilledAnalytics with 12 elements");
      }
      if (i > 0) {
        if (peek() != ',') return fail("expected `,` or `]`");
        ++pos_;
      }
      if (auto f = read_field(i, r); !f) return std::unexpected(f.error());
    }
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() != ']') return fail("trailing characters");
    ++pos_;
  } else {
    // For example, "5" gives "invalid type: integer `5`, expected struct DistilledAnalytics".
    return invalid_type("struct DistilledAnalytics");
  }
  skip_ws();
  if (!at_end()) return fail("trailing characters");
  return r;
}

}  // namespace

std::expected<DistilledAnalytics, std::string> distilled_analytics_from_json(std::string_view text) {
  return Reader(text).read();
}

}  // namespace velkor
