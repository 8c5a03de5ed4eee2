/*
 * Turns raw XML text into the plain values the guide reader keeps. decodeXMLTextView trims text
 * that holds neither "&" nor a CDATA marker and returns a view of the input; other text has its
 * CDATA sections unwrapped, then its entities replaced into the caller's scratch. The returned
 * view therefore lasts only as long as the input and until scratch is next written. trimSpace and
 * lowerText treat ASCII bytes directly and hand the rest to core::decodeUtf8.
 */
#include "epg/text.h"

#include <cstring>

#include <utf8proc.h>

#include "core/quote.h"

namespace veltrano::epg {
namespace {

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

bool isUnicodeSpace(char32_t c) noexcept {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isAsciiSpace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Code point ending at s[end-1], if it is a valid multi-byte sequence.
bool spaceEndingAt(std::string_view s, std::size_t end, std::size_t& len) noexcept {
  // The non-ASCII spaces accepted above take two bytes (U+0085, U+00A0) or three (U+1680 to
  // U+3000) in UTF-8, so longer sequences need no try. The test against end keeps end - l from
  // wrapping below zero.
  for (std::size_t l = 2; l <= 3 && l <= end; ++l) {
    auto d = core::decodeUtf8(s, end - l);
    if (d.valid && static_cast<std::size_t>(d.len) == l) {
      if (isUnicodeSpace(d.cp)) {
        len = l;
        return true;
      }
      return false;
    }
  }
  return false;
}

std::string replaceCData(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = s.find(kCDataOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t close = s.find(kCDataClose, open + kCDataOpen.size());
    // Without a closing marker no later section can close either.
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, open - pos));
    // The content is copied unchanged and still passes through replaceEntities afterwards, so
    // "<![CDATA[a &lt; b]]>" ends as "a < b".
    out.append(s.substr(open + kCDataOpen.size(), close - open - kCDataOpen.size()));
    pos = close + kCDataClose.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The five replacements in one pass: entities cannot overlap and none of the
// replacement characters can start or complete another entity, so this equals
// replacing them one after the other with "&amp;" last.
void replaceEntities(std::string_view s, std::string& out) {
  // The buffer is reused between calls, so old content goes first; s must not point into out.
  out.clear();
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const void* hit = std::memchr(s.data() + pos, '&', s.size() - pos);
    if (hit == nullptr) break;
    std::size_t amp = static_cast<const char*>(hit) - s.data();
    out.append(s.substr(pos, amp - pos));
    std::string_view rest = s.substr(amp + 1);
    struct Ent {
      std::string_view name;
      char ch;
    };
    static constexpr Ent kEnts[] = {{"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}};
    bool done = false;
    for (const auto& e : kEnts) {
      if (rest.starts_with(e.name)) {
        out.push_back(e.ch);
        // Moving past the whole entity is what limits decoding to one level: for "&amp;lt;" the
        // loop emits "&", resumes at "lt;" and copies that as ordinary text, giving "&lt;".
        pos = amp + 1 + e.name.size();
        done = true;
        break;
      }
    }
    // A bare "&" or a reference such as "&#39;" is kept: the "&" is emitted and the scan resumes
    // one byte later.
    if (!done) {
      out.push_back('&');
      pos = amp + 1;
    }
  }
  out.append(s.substr(pos));
}

}  // namespace

std::string_view trimSpace(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++b;
      continue;
    }
    auto d = core::decodeUtf8(s, b);
    if (!d.valid || !isUnicodeSpace(d.cp)) break;
    b += d.len;
  }
  while (e > b) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --e;
      continue;
    }
    std::size_t len = 0;
    // The lookup sees s from its first byte, so the length check keeps the end from moving below
    // b.
    if (!spaceEndingAt(s.substr(0, e), e, len) || e - len < b) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

bool needsXMLDecoding(std::string_view raw) noexcept {
  // An empty view may hold a null pointer, which must not reach memchr.
  if (!raw.empty() && std::memchr(raw.data(), '&', raw.size()) != nullptr) return true;
  return raw.find(kCDataOpen) != std::string_view::npos;
}

std::string_view decodeXMLTextView(std::string_view raw, std::string& scratch) {
  if (!needsXMLDecoding(raw)) return trimSpace(raw);
  if (raw.find(kCDataOpen) != std::string_view::npos) {
    // Entity replacement cannot read and write the same buffer, so the unwrapped text needs its
    // own.
    std::string plain = replaceCData(raw);
    replaceEntities(plain, scratch);
  } else {
    replaceEntities(raw, scratch);
  }
  return trimSpace(scratch);
}

std::string decodeXMLText(std::string_view raw) {
  std::string scratch;
  return std::string(decodeXMLTextView(raw, scratch));
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = core::decodeUtf8(s, i);
    char32_t cp = d.valid ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp)))
                          : char32_t{0xFFFD};
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // Progress depends on d.len being at least 1 for invalid input too. The output can differ in
    // length from the input: U+212A shrinks from three bytes to the single "k".
    i += d.len;
  }
  return out;
}

}  // namespace veltrano::epg
