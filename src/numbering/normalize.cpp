/*
 * Folds text to a common ASCII spelling and looks for terms in the result by whole words.
 * normalizeInto first tries the quick foldPlainASCII; when that meets "&", "+" or a non-ASCII
 * byte, it starts again with a Folder, which takes decomposed code points one at a time. Both
 * paths hold a separator back until the next kept character, and containsTerm depends on the
 * single spaces this leaves.
 */
#include "numbering/normalize.h"

#include <array>

#include <utf8proc.h>

#include "core/quote.h"

namespace veltrano::numbering {
namespace {

// Appends the folded form of one code point that decomposition left alone,
// tracking whether a separator is pending so runs collapse to one space.
struct Folder {
  std::string out;
  // Paid out by the next kept character, and only if text precedes it, so " A--B " gives "a b"
  // with no outer spaces.
  bool pendingSpace = false;

  void separator() { pendingSpace = true; }
  void keep(char c) {
    if (pendingSpace && !out.empty()) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  // Separators on both sides make "A&E" read "a and e", and "Canal+" read "canal plus".
  void word(std::string_view w) {
    separator();
    for (char c : w) keep(c);
    separator();
  }
  void codePoint(char32_t cp) {
    if (cp >= 0x300 && cp <= 0x36F) return;  // dropped, so "é" joins its word
    if (cp == U'&') return word("and");
    if (cp == U'+') return word("plus");
    if (cp >= U'A' && cp <= U'Z') return keep(static_cast<char>(cp - U'A' + 'a'));
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) return keep(static_cast<char>(cp));
    if (cp >= 0x80) {
      auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
      if ((lower >= U'a' && lower <= U'z') || (lower >= U'0' && lower <= U'9')) {
        return keep(static_cast<char>(lower));
      }
    }
    // Letters of other scripts end up here, so a name written wholly in Cyrillic, such as "СТВ",
    // folds to an empty string.
    separator();
  }
};

// What an ASCII byte folds to: a kept character, or 0 for a separator.
constexpr std::array<char, 128> kAsciiFold = [] {
  // Starts as all zeros, so any byte not set below is a separator.
  std::array<char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  return t;
}();

// Most channel names are plain ASCII without "&" or "+"; they need neither
// decomposition nor word insertion, so they take a tight loop.
bool foldPlainASCII(std::string_view text, std::string& out) {
  // Full size up front allows writing by index: a space is written only where at least one
  // separator was read, so `n` cannot pass the input length. On false, `out` holds a partial
  // result that the caller must discard.
  out.resize(text.size());
  std::size_t n = 0;
  bool pending = false;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b == '&' || b == '+') return false;
    char k = kAsciiFold[b];
    if (k == 0) {
      pending = true;
      continue;
    }
    if (pending && n > 0) out[n++] = ' ';
    pending = false;
    out[n++] = k;
  }
  out.resize(n);
  return true;
}

}  // namespace

std::string normalize(std::string_view text) {
  std::string out;
  normalizeInto(text, out);
  return out;
}

void normalizeInto(std::string_view text, std::string& out) {
  if (foldPlainASCII(text, out)) return;
  Folder f;
  // Borrows the caller's buffer for its capacity; clear() then removes what foldPlainASCII left in
  // it. The final swap hands the buffer back.
  f.out.swap(out);
  f.out.clear();
  f.out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // ASCII decomposes to itself: skip the table lookups
      f.codePoint(b);
      ++i;
      continue;
    }
    core::Utf8Decoded d = core::decodeUtf8(text, i);
    i += static_cast<std::size_t>(d.len);
    if (!d.valid) {
      f.separator();
      continue;
    }
    utf8proc_int32_t buf[32];
    int boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(
        static_cast<utf8proc_int32_t>(d.cp), buf, 32,
        static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &boundclass);
    // The library returns the length it needs even when that exceeds the buffer, so a value above
    // 32 means `buf` is not complete.
    if (n < 0 || n > 32) {
      f.separator();
      continue;
    }
    // One code point may yield several: "é" becomes "e" and a mark that is dropped, and the
    // ligature "ﬁ" becomes "f" and "i".
    for (utf8proc_ssize_t k = 0; k < n; ++k) f.codePoint(static_cast<char32_t>(buf[k]));
  }
  out.swap(f.out);
}

std::string compact(std::string_view text) {
  std::string s = normalize(text);
  std::erase(s, ' ');
  return s;
}

// A hit inside a longer word does not end the search. For "fox" in " foxnews fox " the hit at 1 is
// followed by "n", so the search resumes at 2 and accepts the hit at 9.
bool containsTerm(std::string_view padded, std::string_view term) noexcept {
  if (term.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t pos = padded.find(term, from);
    if (pos == std::string_view::npos) return false;
    std::size_t end = pos + term.size();
    if (pos > 0 && padded[pos - 1] == ' ' && end < padded.size() && padded[end] == ' ') return true;
    from = pos + 1;
  }
}

std::vector<std::string_view> splitWords(std::string_view normalized) {
  std::vector<std::string_view> words;
  splitWordsInto(normalized, words);
  return words;
}

void splitWordsInto(std::string_view normalized, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (i < normalized.size()) {
    if (normalized[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = normalized.find(' ', i);
    if (j == std::string_view::npos) j = normalized.size();
    words.push_back(normalized.substr(i, j - i));
    i = j;
  }
}

}  // namespace veltrano::numbering
