#include "main/input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "fd/io.h"
#include "text/utf8.h"

namespace pimra {
namespace {

// A memory file sealed against shrinking and writing can be mapped: its bytes cannot change or
// vanish under the parse. Anything else can shrink while we read it, and a mapping of it would
// then fault (SIGBUS), so its bytes are copied into memory of our own.
bool sealed_against_change(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_WRITE;
  return seals >= 0 && (seals & kNeeded) == kNeeded;
}

std::expected<velkor::Mapping, RunError> map_sealed(int fd, std::size_t size) {
  if (size == 0) return velkor::Mapping{};
  // Populated at once: one call maps every page, where touching them one by one would take a
  // fault each, and faults are dear in virtual machines.
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (address == MAP_FAILED) return std::unexpected(RunError::os(errno));
  return velkor::Mapping(address, size, size);
}

// Reads from offset 0 up to `size` bytes (the size the file reported) or the end of the file,
// whichever comes first; a file that shrank gives its shorter text.
std::expected<CopiedText, RunError> read_copy(int fd, std::size_t size) {
  CopiedText copy;
  if (size == 0) return copy;
  copy.bytes.reset(static_cast<char*>(std::malloc(size)));
  if (!copy.bytes) return std::unexpected(RunError::os(ENOMEM));
  const auto got = velkor::pread_up_to(fd, copy.bytes.get(), size, 0);
  if (!got) return std::unexpected(RunError::os(got.error()));
  copy.size = *got;
  return copy;
}

std::expected<void, RunError> load_whole(int fd, InputMapping& input) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(RunError::os(errno));
  // Only regular files (memory files among them) have a size to read; a pipe, socket or
  // device has none, and a directory no text.
  if (S_ISDIR(info.st_mode)) return std::unexpected(RunError::os(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(RunError::os(ENODEV));
  const auto size = static_cast<std::size_t>(info.st_size);
  if (sealed_against_change(fd)) {
    auto mapping = map_sealed(fd, size);
    if (!mapping) return std::unexpected(mapping.error());
    input.mapping = std::move(*mapping);
  } else {
    auto copy = read_copy(fd, size);
    if (!copy) return std::unexpected(copy.error());
    input.copy = std::move(*copy);
  }
  return {};
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a Unicode White_Space character (other than ASCII) starting at s, or 0.
std::size_t unicode_space_at(std::string_view s) {
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2) {
    const auto c = static_cast<unsigned char>(s[1]);
    if (c == 0x85 || c == 0xA0) return 2;  // NEL, NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    const auto a = static_cast<unsigned char>(s[0]);
    const auto b = static_cast<unsigned char>(s[1]);
    const auto c = static_cast<unsigned char>(s[2]);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;  // U+1680
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t unicode_space_before(std::string_view s) {
  for (std::size_t length : {std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= length && unicode_space_at(s.substr(s.size() - length)) == length)
      return length;
  }
  return 0;
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

std::string_view trim(std::string_view s) {
  // Other white space than ASCII is looked for only where a byte is not ASCII: on nearly every
  // line the first and last bytes settle it.
  for (;;) {
    if (s.empty() || (is_ascii(s.front()) && !is_ascii_space(s.front()))) break;
    if (is_ascii_space(s.front())) {
      s.remove_prefix(1);
    } else if (const std::size_t n = unicode_space_at(s); n > 0) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (s.empty() || (is_ascii(s.back()) && !is_ascii_space(s.back()))) break;
    if (is_ascii_space(s.back())) {
      s.remove_suffix(1);
    } else if (const std::size_t n = unicode_space_before(s); n > 0) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

// Line feeds in a text, eight bytes at a time.
std::size_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ (kOnes * '\n');  // zero bytes where the line feeds are
    const std::uint64_t nonzero = (((x & kLow7) + kLow7) | x) & ~kLow7;
    // One bit per line feed at the top of its byte; the product sums the bytes' bits.
    count += static_cast<std::size_t>((((~nonzero & ~kLow7) >> 7) * kOnes) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Nearest 32-bit float; beyond the largest finite float (after rounding) an infinity.
float narrow(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Parses the lines of one piece into `out`, which has room for `room` points; `line` is the
// index of the piece's first line in the whole text (the header is line 0). Returns the number
// of points, or room + 1 at the first point past the room.
std::size_t parse_lines(std::string_view piece, std::size_t line, Point* out, std::size_t room) {
  std::size_t found = 0;
  while (!piece.empty()) {
    const auto newline = piece.find('\n');
    std::string_view text = piece.substr(0, newline);
    piece = newline == std::string_view::npos ? std::string_view{} : piece.substr(newline + 1);
    if (newline != std::string_view::npos && !text.empty() && text.back() == '\r')
      text.remove_suffix(1);
    if (line++ == 0) continue;  // the header
    const std::string_view field = trim(text);
    double value = 0.0;
    if (field.empty() || !parse_number(field, value)) continue;
    if (found == room) return room + 1;
    out[found++] = Point{static_cast<float>(line - 2), narrow(value)};
  }
  return found;
}

}  // namespace

std::expected<InputMapping, RunError> map_input(const Args& args) {
  InputMapping input;
  if (args.fd) {
    input.fd = velkor::UniqueFd(*args.fd);
    // On failure input.fd closes the descriptor.
    if (auto loaded = load_whole(input.fd.get(), input); !loaded) {
      return std::unexpected(loaded.error());
    }
    return input;
  }
  const velkor::UniqueFd file(::open(args.file->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(RunError::os(errno));
  if (auto loaded = load_whole(file.get(), input); !loaded) return std::unexpected(loaded.error());
  return input;
}

std::string describe_input(const Args& args) {
  if (args.fd) return fmt::format("descriptor {}", *args.fd);
  return fmt::format("file {:?}", args.file.value_or(""));
}

bool is_valid_utf8(std::span<const std::byte> bytes, const Parallelism& parallelism) {
  // Pieces end after a line feed, which is never part of a longer sequence: each piece is
  // valid exactly when the whole text is.
  const auto pieces = split_at_lines(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), parallelism);
  std::vector<char> valid(pieces.size(), 0);
  for_each_piece(pieces.size(), [&](std::size_t i) { valid[i] = velkor::text::is_valid_utf8(pieces[i]); });
  return std::ranges::all_of(valid, [](char v) { return v != 0; });
}

bool parse_number(std::string_view field, double& value) {
  std::string_view body = field;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const bool starts_as_digits = !body.empty() && (is_digit(body.front()) || body.front() == '.');
  if (!starts_as_digits &&
      (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return true;
  }
  if (!starts_as_digits && equals_ignoring_case(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // digits [. digits] [e [sign] digits], with digits on at least one side of the point. The
  // digits are gathered on the way for the short form below.
  std::size_t i = 0;
  std::size_t digits = 0;
  std::size_t fraction_digits = 0;
  std::uint64_t mantissa = 0;
  while (i < body.size() && is_digit(body[i])) {
    mantissa = mantissa * 10 + static_cast<unsigned>(body[i] - '0');  // wraps only when long
    ++i, ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      mantissa = mantissa * 10 + static_cast<unsigned>(body[i] - '0');
      ++i, ++digits, ++fraction_digits;
    }
  }
  if (digits == 0) return false;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exponent_start) return false;
  }
  if (i != body.size()) return false;

  // The short form of nearly every data value: at most 15 digits and no exponent. Then the
  // digits and the power of ten are exact doubles, and their quotient, rounded once, is the
  // nearest double to the text, as the general conversion below would give it.
  static constexpr std::array<double, 16> kPowersOfTen = {
      1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (!exponent && digits <= 15) {
    const double magnitude = static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
    value = negative ? -magnitude : magnitude;
    return true;
  }

  double magnitude = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod gives the infinity or the tiny value.
    const std::string copy(body);
    magnitude = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

std::expected<PointList, TooManyPoints> parse_csv_points(std::string_view text,
                                                        std::size_t max_points,
                                                        const Parallelism& parallelism) {
  std::vector<std::string_view> pieces = split_at_lines(text, parallelism);
  const std::size_t count = pieces.size();

  // A line's number follows from the line feeds before it: count them first, per piece.
  std::vector<std::size_t> first_line(count + 1, 0);
  for_each_piece(count, [&](std::size_t i) {
    first_line[i + 1] = count_line_feeds(pieces[i]);
  });
  std::partial_sum(first_line.begin(), first_line.end(), first_line.begin());
  const bool unterminated = !text.empty() && text.back() != '\n';
  const std::size_t body_lines = std::max<std::size_t>(first_line[count] + unterminated, 1) - 1;

  // Each piece writes its points where its lines would go if every line gave one; the gaps
  // that lines without a number leave are closed afterwards. The list is not zeroed first, and
  // its pages are first touched by the pieces that fill them. When the lines could hold more
  // points than the limit, one piece parses them in order and stops at the first point past it.
  PointList points;
  std::vector<std::size_t> offsets(count + 1, 0);
  std::vector<std::size_t> found(count, 0);
  if (body_lines <= max_points) {
    for (std::size_t i = 1; i < count; ++i) offsets[i] = first_line[i] - 1;
    offsets[count] = body_lines;
    points.resize(body_lines);
    for_each_piece(count, [&](std::size_t i) {
      found[i] = parse_lines(pieces[i], first_line[i], points.data() + offsets[i],
                             offsets[i + 1] - offsets[i]);
    });
  } else {
    points.resize(max_points);
    found.assign(1, parse_lines(text, 0, points.data(), max_points));
    if (found[0] > max_points) return std::unexpected(TooManyPoints{max_points});
  }
  std::size_t end = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (offsets[i] != end) {
      std::memmove(points.data() + end, points.data() + offsets[i], found[i] * sizeof(Point));
    }
    end += found[i];
  }
  points.resize(end);
  return points;
}

}  // namespace pimra
