// Small ASCII text helpers shared by every library: white-space trimming,
// lower-casing and case-insensitive comparison. Bytes outside ASCII pass
// through unchanged (Unicode-aware forms live with the texts that need them).
#pragma once

#include <string>
#include <string_view>

namespace veltrano::core {

// Space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s without leading and trailing ASCII white space.
constexpr std::string_view trimAscii(std::string_view s) noexcept {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

constexpr bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace veltrano::core
