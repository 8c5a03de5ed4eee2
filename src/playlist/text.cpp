/*
 * Finds Unicode white space at either end of a string and lower-cases text, working on raw bytes.
 * White space is recognised by its exact byte sequences without a full decode, while lower-casing
 * decodes each character after the leading ASCII run and writes it back as UTF-8.
 */
#include "playlist/text.h"

#include <utf8proc.h>

#include "core/quote.h"

namespace veltrano::playlist {
namespace {

bool isAsciiSpace(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Exactly the encodings of the multi-byte white-space characters, so an
// invalid sequence is never taken for space.
std::size_t multiByteSpace(const unsigned char* p, std::size_t n) noexcept {
  if (n >= 2 && p[0] == 0xC2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  switch (p[0]) {
    case 0xE1: return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80) {
        unsigned char c = p[2];
        // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space, E2 80 8B, is
        // just outside the range and is kept as text.
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
    case 0xE3: return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
    default: return 0;
  }
}

// Expects a valid code point, since the range is not checked. U+FFFD takes the three-byte branch
// and becomes EF BF BD.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::size_t leadingSpaceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) return isAsciiSpace(p[0]) ? 1 : 0;
  return multiByteSpace(p, s.size());
}

std::size_t trailingSpaceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char last = p[n - 1];
  if (last < 0x80) return isAsciiSpace(last) ? 1 : 0;
  if (n >= 2 && multiByteSpace(p + n - 2, 2) == 2) return 2;
  // The result must be exactly 3: with C2 A0 followed by a stray byte the helper returns 2, for a
  // space that does not end the string.
  if (n >= 3 && multiByteSpace(p + n - 3, 3) == 3) return 3;
  return 0;
}

void appendLower(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // out may reallocate here, so s must not point into it. Text already in out is kept.
  std::size_t start = out.size();
  out.resize(start + i);
  char* dst = out.data() + start;
  for (std::size_t k = 0; k < i; ++k) dst[k] = asciiLower(s[k]);
  while (i < s.size()) {
    auto d = core::decodeUtf8(s, i);
    if (!d.valid) {
      appendUtf8(out, U'\uFFFD');
      // Skipping one byte at a time gives each invalid byte its own U+FFFD, so the output can be
      // longer than the input.
      i += 1;
      continue;
    }
    if (d.cp < 0x80) {
      out.push_back(asciiLower(static_cast<char>(d.cp)));
    } else {
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    }
    i += static_cast<std::size_t>(d.len);
  }
}

}  // namespace veltrano::playlist
