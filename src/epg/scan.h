// The element scanner shared by the guide reader (internal to the library).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace veltrano::epg::scan {

constexpr std::size_t npos = std::string_view::npos;

inline bool isWordByte(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// Matches the lower-case ASCII `name` at text[pos] the way a case-insensitive
// pattern does: ASCII letters in either case, plus the two non-ASCII simple
// case folds of ASCII letters (U+017F long s for "s", U+212A Kelvin sign for
// "k"). Returns the end of the match or npos.
inline std::size_t matchName(std::string_view text, std::size_t pos, std::string_view name) noexcept {
  const std::size_t n = text.size();
  for (char c : name) {
    if (pos >= n) return npos;
    auto b = static_cast<unsigned char>(text[pos]);
    if (c >= 'a' && c <= 'z') {
      if ((b | 0x20) == static_cast<unsigned char>(c)) {
        ++pos;
        continue;
      }
      if (c == 's' && b == 0xC5 && pos + 1 < n && static_cast<unsigned char>(text[pos + 1]) == 0xBF) {
        pos += 2;
        continue;
      }
      if (c == 'k' && b == 0xE2 && pos + 2 < n && static_cast<unsigned char>(text[pos + 1]) == 0x84 &&
          static_cast<unsigned char>(text[pos + 2]) == 0xAA) {
        pos += 3;
        continue;
      }
      return npos;
    }
    if (b != static_cast<unsigned char>(c)) return npos;
    ++pos;
  }
  return pos;
}

// \b between text[e-1] and text[e] (end of text counts as a non-word side).
inline bool boundaryAt(std::string_view text, std::size_t e) noexcept {
  bool before = e > 0 && isWordByte(static_cast<unsigned char>(text[e - 1]));
  bool after = e < text.size() && isWordByte(static_cast<unsigned char>(text[e]));
  return before != after;
}

// Counts the bytes a scan examines, so tests can check that the work stays
// linear in the text without timing anything. The library uses NoProbe.
struct NoProbe {
  void examined(std::size_t) noexcept {}
};

// The next c at or after `from`. Tags are a few dozen bytes apart, so a short
// inline vector loop beats a library call; long runs go to memchr.
inline std::size_t findByteFast(std::string_view text, std::size_t from, char c) noexcept {
  const std::size_t n = text.size();
  if (from >= n) return npos;
  const char* d = text.data();
#ifdef __SSE2__
  const __m128i needle = _mm_set1_epi8(c);
  std::size_t i = from;
  for (int round = 0; round < 8 && i + 16 <= n; ++round, i += 16) {
    auto block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  from = i;
  if (from >= n) return npos;
#endif
  const void* hit = std::memchr(d + from, c, n - from);
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - d);
}

// The first i >= from with text[i] == a and text[i+1] == b (or, with `fold`,
// text[i+1] | 0x20 == b for a lower-case letter b). Looking for "<p" or "</"
// instead of every '<' skips the many tags that cannot start a match.
inline std::size_t findPairFast(std::string_view text, std::size_t from, char a, char b, bool fold) noexcept {
  const std::size_t n = text.size();
  const char* d = text.data();
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vf = _mm_set1_epi8(fold ? 0x20 : 0);
  for (; i + 17 <= n; i += 16) {
    auto x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    auto y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1)), vf);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  const char f = fold ? 0x20 : 0;
  for (; i + 1 < n; ++i) {
    if (d[i] == a && static_cast<char>(d[i + 1] | f) == b) return i;
  }
  return npos;
}

template <class Probe = NoProbe>
inline std::size_t findPair(std::string_view text, std::size_t from, char a, char b, bool fold,
                            Probe&& probe = Probe{}) noexcept {
  if (from >= text.size()) return npos;
  std::size_t at = findPairFast(text, from, a, b, fold);
  probe.examined((at == npos ? text.size() : at + 2) - from);
  return at;
}

template <class Probe = NoProbe>
inline std::size_t findByte(std::string_view text, std::size_t from, char c, Probe&& probe = Probe{}) noexcept {
  if (from >= text.size()) return npos;
  std::size_t at = findByteFast(text, from, c);
  probe.examined((at == npos ? text.size() : at + 1) - from);
  return at;
}

// Where a match of `name` can start: "<" and the first letter in either
// case, except for the letters with non-ASCII case folds.
template <class Probe>
inline std::size_t findOpen(std::string_view text, std::size_t from, std::string_view name, Probe&& probe) noexcept {
  char first = name.empty() ? '\0' : name[0];
  if (first >= 'a' && first <= 'z' && first != 's' && first != 'k') return findPair(text, from, '<', first, true, probe);
  return findByte(text, from, '<', probe);
}

// The first "</name>" (case-insensitive) at or after `from`; sets `end` past it.
template <class Probe = NoProbe>
inline std::size_t findClose(std::string_view text, std::size_t from, std::string_view name, std::size_t& end,
                             Probe&& probe = Probe{}) noexcept {
  std::size_t pos = from;
  while (true) {
    std::size_t i = findPair(text, pos, '<', '/', false, probe);
    probe.examined(name.size() + 2);
    if (i == npos) return npos;
    {
      std::size_t e = matchName(text, i + 2, name);
      if (e != npos && e < text.size() && text[e] == '>') {
        end = e + 1;
        return i;
      }
    }
    pos = i + 1;
  }
}

struct Element {
  std::string_view attrs;
  std::string_view body;
};

// The next match of (?is)<name\b([^>]*)>(.*?)</name> at or after `from`
// (`name` lower-case ASCII). On success `from` moves past the match. When a
// candidate start has no '>' or no closing tag after it, no later start can
// have one either, so the scan ends there: `from` moves to the end and every
// byte is visited a bounded number of times.
template <class Probe = NoProbe>
inline bool nextElement(std::string_view text, std::size_t& from, std::string_view name, Element& el,
                        Probe&& probe = Probe{}) noexcept {
  std::size_t pos = from;
  while (true) {
    std::size_t i = findOpen(text, pos, name, probe);
    if (i == npos) break;
    probe.examined(name.size() + 1);
    std::size_t e = matchName(text, i + 1, name);
    if (e == npos || !boundaryAt(text, e)) {
      pos = i + 1;
      continue;
    }
    std::size_t gt = findByte(text, e, '>', probe);
    if (gt == npos) break;
    std::size_t end = 0;
    std::size_t close = findClose(text, gt + 1, name, end, probe);
    if (close == npos) break;
    el.attrs = text.substr(e, gt - e);
    el.body = text.substr(gt + 1, close - gt - 1);
    from = end;
    return true;
  }
  from = text.size();
  return false;
}

// The first match of each of N sub-element patterns in one pass over the
// '<' of `body`; equal to running nextElement once per name. A name whose
// first candidate lacks a '>' or a closing tag has no match at all.
template <std::size_t N>
inline void firstElements(std::string_view body, const std::string_view (&names)[N], std::string_view (&out)[N]) noexcept {
  bool done[N] = {};
  std::size_t open = N;
  std::size_t pos = 0;
  while (open > 0) {
    std::size_t i = findByte(body, pos, '<');
    if (i == npos) break;
    for (std::size_t k = 0; k < N; ++k) {
      if (done[k]) continue;
      std::size_t e = matchName(body, i + 1, names[k]);
      if (e == npos || !boundaryAt(body, e)) continue;
      done[k] = true;
      --open;
      std::size_t gt = findByte(body, e, '>');
      if (gt == npos) continue;
      std::size_t end = 0;
      std::size_t close = findClose(body, gt + 1, names[k], end);
      if (close == npos) continue;
      out[k] = body.substr(gt + 1, close - gt - 1);
    }
    pos = i + 1;
  }
}

// The raw value of the first match of (?i)<name>\s*=\s*"([^"]*)" (not decoded).
// Returns false when there is none.
bool rawAttribute(std::string_view attrs, std::string_view lowerName, std::string_view& value) noexcept;

// ASCII lower-casing of an attribute or element name.
std::string lowerAscii(std::string_view s);

}  // namespace veltrano::epg::scan
