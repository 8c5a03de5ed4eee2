// The attribute syntax of M3U header and EXTINF lines: key="value" pairs whose
// key is ASCII word characters joined by single dashes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace veltrano::playlist {

inline bool isAsciiWordChar(unsigned char c) noexcept {
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10 ||
         c == '_';
}

// Calls fn(key, value, end) for every attribute of line from left to right,
// exactly as the leftmost, non-overlapping matches of the pattern
// (\w+(?:-\w+)*)="([^"]*)" with ASCII \w would find them. key is as written
// (callers lower-case it), value is raw (no trimming, no entity decoding) and
// end is the offset just past the closing quote.
template <class Fn>
void forEachAttribute(std::string_view line, Fn&& fn) {
  const char* base = line.data();
  const std::size_t n = line.size();
  std::size_t pos = 0;  // matches never overlap: each search starts past the last
  while (pos < n) {
    const void* eq = std::memchr(base + pos, '=', n - pos);
    if (eq == nullptr) return;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(eq) - base);
    if (q + 1 >= n) return;
    if (base[q + 1] != '"') {
      pos = q + 1;
      continue;
    }
    // The key is the longest run before '=' that starts with a word character
    // and has no leading, trailing or doubled dash; that is also the leftmost
    // start the pattern can take.
    std::size_t k = q;
    while (k > pos) {
      auto c = static_cast<unsigned char>(base[k - 1]);
      if (isAsciiWordChar(c)) {
        --k;
      } else if (c == '-' && k < q && k >= pos + 2 && isAsciiWordChar(static_cast<unsigned char>(base[k - 2]))) {
        --k;
      } else {
        break;
      }
    }
    if (k == q) {
      pos = q + 1;
      continue;
    }
    // Looked for only once a key stands before it, so that no stretch of the
    // line is searched twice.
    const void* close = std::memchr(base + q + 2, '"', n - q - 2);
    // Without a closing quote no later `="` can be closed either.
    if (close == nullptr) return;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - base) + 1;
    fn(std::string_view(base + k, q - k), std::string_view(base + q + 2, end - 1 - (q + 2)), end);
    pos = end;
  }
}

}  // namespace veltrano::playlist
