// Text forms shared by every message: %q quoting.
#pragma once

#include <string>
#include <string_view>

namespace veltrano::core {

// The string in double quotes with escapes: \" \\ \n \r \t \a \b \f \v, other
// control characters and invalid UTF-8 bytes as \xNN, non-printable code
// points as \uNNNN or \UNNNNNNNN; printable Unicode is kept as it is.
std::string quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns the code point and its byte
// length, or {-1, 1} for an invalid byte.
struct Utf8Decoded {
  char32_t cp;
  int len;
  bool valid;
};
Utf8Decoded decodeUtf8(std::string_view s, std::size_t i) noexcept;

// Length of the longest prefix of s that ends on a character boundary and is
// at most maxBytes long.
std::size_t utf8PrefixLength(std::string_view s, std::size_t maxBytes) noexcept;

}  // namespace veltrano::core
