/*
 * Builds and formats service errors: each error has a kind and a message, and a D-Bus error also
 * owns its GError, which is freed through g_error_free. display puts a fixed prefix for the kind
 * before the message. debug writes Kind(...), expanding the GError's domain, code and message when
 * there is one, and debug_quoted makes the text readable by escaping quotes, control bytes,
 * invisible characters and bytes that are not UTF-8.
 */
#include "velkor_protocol/service_error.h"

#include <glib.h>

#include <array>
#include <cstdio>

namespace velkor {

void ServiceError::GErrorFree::operator()(GError* e) const noexcept { g_error_free(e); }

ServiceError::~ServiceError() = default;

ServiceError ServiceError::dbus(GError* error) {
  // Takes ownership of error; a null error or a null message gives an empty message.
  ServiceError out(Kind::Dbus, error != nullptr && error->message != nullptr ? error->message : "");
  out.gerror_.reset(error);
  return out;
}

std::string_view kind_name(ServiceError::Kind kind) noexcept {
  static constexpr std::array<std::string_view, 6> names = {
      "Dbus", "Ingestion", "Analysis", "SystemicSeizure", "Codec", "PimraRendering"};
  // Indexed by the enum value, so the names here and the prefixes in display must stay in Kind
  // order.
  return names[static_cast<std::size_t>(kind)];
}

std::string ServiceError::display() const {
  static constexpr std::array<std::string_view, 6> prefixes = {
      "D-Bus error: ",         "Ingestion failed: ",      "Analysis failed: ",
      "CRITICAL: Systemic seizure: ", "GVariant codec error: ", "Pimra rendering error: "};
  std::string out(prefixes[static_cast<std::size_t>(kind_)]);
  out += text_;
  return out;
}

std::string ServiceError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  if (kind_ == Kind::Dbus && gerror_) {
    // The GError's debug form: its domain, code and message.
    out += "GError { domain: ";
    out += g_quark_to_string(gerror_->domain);
    out += ", code: " + std::to_string(gerror_->code) + ", message: ";
    out += debug_quoted(text_);
    out += " }";
  } else {
    out += debug_quoted(text_);
  }
  out += ')';
  return out;
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or -1 (and
// advances one byte) for an invalid sequence.
long decode_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4; anything else is invalid.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  // The mask keeps the lead byte's payload bits. Example: C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 =
  // 0xE9.
  long cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

bool printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;                 // soft hyphen
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;  // zero-width, bidi and format characters
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  // Matches U+FFFE and U+FFFF in every plane, for example U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  return cp <= 0x10FFFF;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long cp = decode_utf8(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0) {
      // Not UTF-8: show the raw byte's value so nothing is lost.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buf;
    } else if (!printable(cp)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace velkor
