// Table display of a frame's first rows: a shape line, then a boxed table with the column
// names, their types and the values, texts shortened to keep the table readable.
#include "frame/display.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "frame/kernels.h"

namespace velkor::frame {
namespace {

constexpr std::size_t kMaxCellChars = 32;

// Number of code points (the text is valid UTF-8).
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Shortens to kMaxCellChars code points, marking the cut with "...". Line breaks and tabs are
// shown as \n, \r and \t so that a cell stays on its line.
std::string shorten(std::string raw) {
  std::string s;
  s.reserve(raw.size());
  for (const char c : raw) {
    switch (c) {
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default: s.push_back(c);
    }
  }
  if (width(s) <= kMaxCellChars) return s;
  std::size_t kept = 0, i = 0;
  while (i < s.size() && kept < kMaxCellChars - 3) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++kept;
  }
  s.resize(i);
  s += "...";
  return s;
}

}  // namespace

std::string display_frame(const Frame& frame, std::size_t max_rows) {
  const auto columns = frame.columns();
  const std::size_t rows = std::min(max_rows, frame.num_rows());
  std::vector<std::vector<std::string>> cells(columns.size());
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    cells[c].push_back(shorten(columns[c].name()));
    cells[c].emplace_back(type_name(columns[c].type()));
    for (std::size_t r = 0; r < rows; ++r) cells[c].push_back(shorten(display_value(columns[c], r)));
    for (const std::string& s : cells[c]) widths[c] = std::max(widths[c], width(s));
  }
  std::string out = fmt::format("{} rows x {} columns (first {} shown)\n", frame.num_rows(),
                                columns.size(), rows);
  if (columns.empty()) return out;
  const auto rule = [&](char corner, char fill) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      out.push_back(corner);
      out.append(widths[c] + 2, fill);
    }
    out.push_back(corner);
    out.push_back('\n');
  };
  const auto line = [&](std::size_t index) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string& s = cells[c][index];
      out += "| ";
      out += s;
      out.append(widths[c] - width(s) + 1, ' ');
    }
    out += "|\n";
  };
  rule('+', '-');
  line(0);
  line(1);
  rule('+', '=');
  for (std::size_t r = 0; r < rows; ++r) line(r + 2);
  rule('+', '-');
  return out;
}

}  // namespace velkor::frame
