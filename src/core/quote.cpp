/*
 * Turns arbitrary bytes into a double-quoted, escaped form and finds cut points that do not split
 * UTF-8 characters. quote() walks its input through decodeUtf8(), which reports how many bytes to
 * advance, and isPrintable() decides whether a non-ASCII code point is copied or escaped. Nothing
 * is shared between calls.
 */
#include "core/quote.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace veltrano::core {

// Requires i < s.size(), as the first byte is read unchecked. Callers must test valid, not cp: a
// genuine U+FFFD also yields 0xFFFD, but with len 3.
Utf8Decoded decodeUtf8(std::string_view s, std::size_t i) noexcept {
  auto invalid = Utf8Decoded{0xFFFD, 1, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  int len;
  char32_t cp;
  // 0xC0 and 0xC1 could only start overlong forms, so excluding them here spares len 2 a check
  // below.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return invalid;
  }
  if (i + len > n) return invalid;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = p[i + k];
    if ((cc & 0xC0) != 0x80) return invalid;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return invalid;
  }
  return {cp, len, true};
}

std::size_t utf8PrefixLength(std::string_view s, std::size_t maxBytes) noexcept {
  if (s.size() <= maxBytes) return s.size();
  // s[end] is in range because s is longer than maxBytes. For C3 A9 with maxBytes 1, end drops to
  // 0.
  std::size_t end = maxBytes;
  // Step back over continuation bytes so a character is never split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

namespace {

bool isPrintable(char32_t cp) {
  if (cp == ' ') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  switch (cat) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto d = decodeUtf8(s, i);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Advancing one byte lets decoding resume at the next: a cut-off E2 82 becomes \xe2\x82.
      i += 1;
      continue;
    }
    char32_t cp = d.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x80 || isPrintable(cp)) {
          out.append(s.substr(i, d.len));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += d.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace veltrano::core
