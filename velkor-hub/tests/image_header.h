// What the header of a written image says: PNG or JPEG, width and height. Enough to tell that a
// plot node produced the image it was asked for, without decoding it.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace velkor::hub::testing {

struct ImageInfo {
  std::string kind;  //!< "png" or "jpeg"
  unsigned width;
  unsigned height;
  friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const ImageInfo& info) {
  return out << info.kind << " " << info.width << "x" << info.height;
}

//! From a PNG's IHDR chunk or a JPEG's start-of-frame segment; nullopt for anything else.
inline std::optional<ImageInfo> image_info(const std::string& bytes) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto be16 = [&](std::size_t i) { return static_cast<unsigned>(byte(i) << 8 | byte(i + 1)); };
  if (bytes.size() >= 24 && bytes.starts_with("\x89PNG\r\n\x1a\n") &&
      bytes.compare(12, 4, "IHDR") == 0) {
    return ImageInfo{"png", be16(16) << 16 | be16(18), be16(20) << 16 | be16(22)};
  }
  if (!bytes.starts_with("\xFF\xD8\xFF")) return std::nullopt;
  for (std::size_t at = 2; at + 9 < bytes.size(); at += 2 + be16(at + 2)) {
    if (byte(at) != 0xFF) return std::nullopt;
    if (byte(at + 1) >= 0xC0 && byte(at + 1) <= 0xC2) {  // baseline, extended, progressive
      return ImageInfo{"jpeg", be16(at + 7), be16(at + 5)};
    }
  }
  return std::nullopt;
}

}  // namespace velkor::hub::testing
