// Small ASCII text helpers shared by every library: white-space trimming,
// lower-casing, case-insensitive comparison, decimal numbers and
// percent-encoding. Bytes outside ASCII pass
// through unchanged (Unicode-aware forms live with the texts that need them).
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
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

// s as a whole number written in decimal digits only: no sign, no space, no
// overflow of T.
template <std::integral T>
std::optional<T> parseDigits(std::string_view s) noexcept {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The same after an optional '+', or '-' when T is signed.
template <std::integral T>
std::optional<T> parseDecimal(std::string_view s) noexcept {
  const bool minus = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || minus)) s.remove_prefix(1);
  if (!minus) return parseDigits<T>(s);
  if constexpr (std::signed_integral<T>) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    // Read with the sign, so the most negative value does not overflow.
    T v{};
    auto [end, ec] = std::from_chars(s.data() - 1, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  } else {
    return std::nullopt;
  }
}

// s with every byte outside the unreserved set (letters, digits, "-._~")
// and `alsoKeep` written as %XX.
inline std::string percentEncode(std::string_view s, std::string_view alsoKeep = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || alsoKeep.find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace veltrano::core
