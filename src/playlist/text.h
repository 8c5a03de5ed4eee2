// Text helpers the playlist reader and writer share. Inputs are UTF-8 but may
// hold invalid bytes; nothing here fails on them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrano::playlist {

// Byte length of the Unicode white-space character (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) that starts s, or 0 when s does not start with one.
std::size_t leadingSpaceLength(std::string_view s) noexcept;
// The same for the character that ends s.
std::size_t trailingSpaceLength(std::string_view s) noexcept;

// s without leading and trailing Unicode white space.
inline std::string_view trimSpace(std::string_view s) noexcept {
  // Most lines start and end with a visible ASCII character; check that
  // before decoding anything.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  while (!s.empty()) {
    std::size_t n = leadingSpaceLength(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailingSpaceLength(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// Appends s in lower case (simple Unicode case mapping; invalid bytes become
// U+FFFD) to out. ASCII text takes a fast path.
void appendLower(std::string& out, std::string_view s);

inline std::string toLower(std::string_view s) {
  std::string out;
  appendLower(out, s);
  return out;
}

inline char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// ASCII case-insensitive equality; `lower` must already be lower case.
inline bool equalsAsciiLower(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (asciiLower(s[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace veltrano::playlist
