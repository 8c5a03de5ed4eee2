/*
 * Decides which entries a filter selects, either one entry at a time or through an index over a
 * whole view. Both paths take their search text, word text and compiled tags from the same helpers
 * and must apply the same conditions, or their answers drift apart. The index constructor lays the
 * search texts end to end in one buffer with offsets; word texts use the same layout but are built
 * at the first tag lookup. Selecting and counting share one visitor, while counting several tag
 * sets walks the words of each row once.
 */
#include "lineup/channel_query.h"

#include <utf8proc.h>

#include "core/quote.h"
#include "playlist/text.h"

namespace veltrano::lineup {

using playlist::Delta;
using playlist::Entry;

namespace {

bool isWordCodePoint(char32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // Beyond ASCII only letters and decimal digits count, so a combining accent stored as its own
  // code point ends a word.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return true;
    default: return false;
  }
}

// Appends the words of `text` to `out`, each preceded by one space.
void appendWords(std::string& out, std::string_view text) {
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = core::decodeUtf8(text, i);
    // An invalid byte acts as a separator and advances by one, so the loop ends on broken UTF-8
    // too; "News-One" gives " News One".
    std::size_t len = d.valid ? static_cast<std::size_t>(d.len) : 1;
    bool word = d.valid && isWordCodePoint(d.cp);
    if (word) {
      if (!inWord) out.push_back(' ');
      out.append(text.substr(i, len));
    }
    inWord = word;
    i += len;
  }
}

// A display name that is set wins even when it is empty.
const std::string& nameOf(const Entry& e, const Delta* d) {
  return d != nullptr && d->DisplayName ? *d->DisplayName : e.Name;
}

// Must return a reference into the entry or the delta, not a temporary: the index keeps a
// string_view of the result in each row.
const std::string& groupOf(const Entry& e, const Delta* d) {
  return d != nullptr && d->GroupTitle ? *d->GroupTitle : e.Group;
}

void appendSearchText(std::string& out, const Entry& e, const Delta* d) {
  playlist::appendLower(out, nameOf(e, d));
  out.push_back(' ');
  playlist::appendLower(out, e.TvgName);
  out.push_back(' ');
  playlist::appendLower(out, groupOf(e, d));
}

// Tag forms ready for the word text: " uk ". An empty tag never matches.
std::vector<std::string> compileTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    std::string w = tagWords(t);
    // The outer spaces make a plain substring search match whole words: " uk " occurs in " news uk
    // " but not in " ukraine ".
    out.push_back(w.empty() ? std::string() : " " + w + " ");
  }
  return out;
}

bool anyTag(std::string_view words, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    // Skipping empty tags matters because find("") succeeds on any text; a list of nothing but
    // wordless tags therefore matches no entry.
    if (!t.empty() && words.find(t) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool channelFilter::empty() const noexcept {
  return Query.empty() && Tags.empty() && Category.empty() && Group.empty() && Type.empty() && Visibility.empty();
}

std::string channelSearchText(const Entry& e, const Delta* delta) {
  std::string out;
  appendSearchText(out, e, delta);
  return out;
}

std::string channelWordText(std::string_view text) {
  std::string out;
  appendWords(out, text);
  out.push_back(' ');
  if (out.size() == 1) out.push_back(' ');  // no words: still one space before and after
  return out;
}

std::string tagWords(std::string_view tag) {
  std::string words;
  // Lower-casing comes first because tags are compared with words cut from the lower-cased search
  // text.
  appendWords(words, playlist::toLower(tag));
  if (!words.empty()) words.erase(0, 1);
  return words;
}

bool channelFilter::matches(const Entry& e, const Delta* delta) const {
  if (!Type.empty() && Type != playlist::contentTypeName(e.ContentType)) return false;
  if (!Group.empty() && Group != e.Group) return false;
  bool hidden = delta != nullptr && delta->Hidden.value_or(false);
  if (Visibility == "visible" && hidden) return false;
  if (Visibility == "hidden" && !hidden) return false;
  // Category looks at the effective group, Group above at the playlist's own: an entry moved by
  // its delta from "News" to "UK" passes Group "News" and Category "UK".
  if (!Category.empty() && Category != groupOf(e, delta)) return false;
  // The text is built only when a query or tag needs it, after the cheaper comparisons have had
  // their chance to reject.
  if (Query.empty() && Tags.empty()) return true;
  std::string text = channelSearchText(e, delta);
  if (!Query.empty() && text.find(playlist::toLower(Query)) == std::string::npos) return false;
  if (!Tags.empty()) return anyTag(channelWordText(text), compileTags(Tags));
  return true;
}

// --- index ---

struct channelIndex::Compiled {
  // A reference, so the filter must outlive this object; forEachMatch keeps it only for the length
  // of one call.
  const channelFilter& f;
  std::string query;  // lower-cased
  std::vector<std::string> tags;
};

channelIndex::channelIndex(const std::shared_ptr<const playlist::Playlist>& playlist,
                           const std::shared_ptr<const playlist::DeltaMap>& deltaMap)
    : playlistRef_(playlist), deltasRef_(deltaMap) {
  // Null arguments are read as an empty playlist and no deltas; being static, the empty playlist
  // stays valid behind entries_.
  static const playlist::Playlist kNoPlaylist;
  static const playlist::DeltaMap kNoDeltas;
  entries_ = playlist ? &playlist->Entries : &kNoPlaylist.Entries;
  const auto& entries = *entries_;
  const auto& deltas = deltaMap ? *deltaMap : kNoDeltas;
  rows_.reserve(entries.size());
  textStart_.reserve(entries.size() + 1);
  texts_.reserve(entries.size() * 48);
  for (const auto& e : entries) {
    Row row;
    if (!deltas.empty()) {
      // Points into the caller's delta map, as the group view may too, hence the need to hold the
      // snapshot while the index is used.
      if (auto it = deltas.find(e.ContentID); it != deltas.end()) row.delta = &it->second;
    }
    row.group = groupOf(e, row.delta);
    row.hidden = row.delta != nullptr && row.delta->Hidden.value_or(false);
    textStart_.push_back(static_cast<std::uint32_t>(texts_.size()));
    appendSearchText(texts_, e, row.delta);
    rows_.push_back(row);
  }
  // The closing offset lets searchText take the last row's length as a difference, like that of
  // the others.
  textStart_.push_back(static_cast<std::uint32_t>(texts_.size()));
  byGroup_.reserve(64);
  // Rows are appended in ascending order, so a category lookup visits them in the same order as a
  // full scan.
  for (std::size_t i = 0; i < rows_.size(); ++i) byGroup_[rows_[i].group].push_back(static_cast<std::uint32_t>(i));
}

std::string_view channelIndex::wordText(std::size_t i) const {
  // Const callers on several threads may arrive together; one builds while the others wait, and
  // the buffers don't change afterwards, so returned views stay valid.
  std::call_once(wordsOnce_, [this] {
    wordStart_.reserve(rows_.size() + 1);
    // Splitting adds at most two bytes per row, as "a b" becomes " a b ", so this covers the whole
    // build.
    words_.reserve(texts_.size() + rows_.size() * 2);
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      wordStart_.push_back(static_cast<std::uint32_t>(words_.size()));
      std::size_t before = words_.size();
      appendWords(words_, searchText(k));
      words_.push_back(' ');
      // Gives a row without words the same two-space form as channelWordText; the size is compared
      // with `before` because all rows share the buffer.
      if (words_.size() == before + 1) words_.push_back(' ');
    }
    wordStart_.push_back(static_cast<std::uint32_t>(words_.size()));
  });
  // Each word text starts with the space of its first word (or of the empty
  // form); the trailing space is its own.
  return std::string_view(words_).substr(wordStart_[i], wordStart_[i + 1] - wordStart_[i]);
}

// Repeats the conditions of channelFilter::matches on the prepared row data; change the two
// together.
bool channelIndex::rowMatches(const Compiled& c, std::size_t i) const {
  const channelFilter& f = c.f;
  const Row& row = rows_[i];
  const Entry& e = (*entries_)[i];
  if (!f.Type.empty() && f.Type != playlist::contentTypeName(e.ContentType)) return false;
  if (!f.Group.empty() && f.Group != e.Group) return false;
  if (f.Visibility == "visible" && row.hidden) return false;
  if (f.Visibility == "hidden" && !row.hidden) return false;
  if (!f.Category.empty() && f.Category != row.group) return false;
  if (!c.query.empty() && searchText(i).find(c.query) == std::string_view::npos) return false;
  if (!f.Tags.empty()) return anyTag(wordText(i), c.tags);
  return true;
}

template <class Visit>
void channelIndex::forEachMatch(const channelFilter& f, bool invert, Visit&& visit) const {
  Compiled c{f, playlist::toLower(f.Query), compileTags(f.Tags)};
  // With `invert` the rows of other categories belong to the result, so the shortcut would lose
  // them.
  if (!f.Category.empty() && !invert) {
    // Only the category's own rows can match.
    auto it = byGroup_.find(f.Category);
    if (it == byGroup_.end()) return;
    for (std::uint32_t i : it->second) {
      if (rowMatches(c, i)) visit(i);
    }
    return;
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Inversion flips the whole verdict, not each condition: inverting "News" and hidden also
    // yields the visible "News" rows.
    if (rowMatches(c, i) != invert) visit(static_cast<std::uint32_t>(i));
  }
}

std::vector<std::uint32_t> channelIndex::select(const channelFilter& f, bool invert) const {
  std::vector<std::uint32_t> out;
  forEachMatch(f, invert, [&](std::uint32_t i) { out.push_back(i); });
  return out;
}

std::size_t channelIndex::count(const channelFilter& f) const {
  std::size_t n = 0;
  forEachMatch(f, false, [&](std::uint32_t) { ++n; });
  return n;
}

std::vector<std::size_t> channelIndex::countTagSets(const std::vector<std::vector<std::string>>& tagSets) const {
  std::vector<std::size_t> counts(tagSets.size(), 0);
  // Each set owns one bit of a 64-bit mask, so more than 64 sets are counted with one filter run
  // each.
  if (tagSets.empty() || tagSets.size() > 64 || rows_.empty()) {
    for (std::size_t k = 0; k < tagSets.size(); ++k) counts[k] = count(channelFilter{.Tags = tagSets[k]});
    return counts;
  }
  // Every tag as its words, reached from its first word.
  struct Tag {
    std::size_t set;
    std::vector<std::string> words;
  };
  std::vector<Tag> tags;
  for (std::size_t k = 0; k < tagSets.size(); ++k) {
    for (const auto& t : tagSets[k]) {
      Tag tag{k, {}};
      const std::string joined = tagWords(t);
      for (std::size_t start = 0; start < joined.size();) {
        auto space = joined.find(' ', start);
        if (space == std::string::npos) space = joined.size();
        tag.words.push_back(joined.substr(start, space - start));
        start = space + 1;
      }
      // Wordless tags are dropped here, so front() below has a word to return.
      if (!tag.words.empty()) tags.push_back(std::move(tag));
    }
  }
  // Keys and pointers refer into `tags`, which must not grow from here on.
  std::unordered_map<std::string_view, std::vector<const Tag*>> byFirst;
  for (const auto& t : tags) byFirst[t.words.front()].push_back(&t);

  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    words.clear();
    std::string_view text = wordText(i);
    // Starts after the leading space: " news one " yields "news" from 1 to 5 and "one" from 6 to
    // 9, then stops at 10.
    for (std::size_t start = 1; start < text.size();) {
      auto space = text.find(' ', start);
      if (space == start) break;  // the empty form "  "
      words.push_back(text.substr(start, space - start));
      start = space + 1;
    }
    // Bits rather than direct counting, so a row matching several tags of one set, or one tag
    // twice, counts once for it.
    std::uint64_t matched = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      auto it = byFirst.find(words[w]);
      if (it == byFirst.end()) continue;
      for (const Tag* t : it->second) {
        // A tag running past the row's last word can't match; the lookup has already settled its
        // first word, so comparing starts at the second.
        if (w + t->words.size() > words.size()) continue;
        bool all = true;
        for (std::size_t k = 1; k < t->words.size() && all; ++k) all = words[w + k] == t->words[k];
        if (all) matched |= std::uint64_t{1} << t->set;
      }
    }
    // A mask of binary 101 adds one to counts[0] and counts[2], and the loop ends after the
    // highest set bit.
    for (std::size_t k = 0; matched != 0; ++k, matched >>= 1) counts[k] += matched & 1;
  }
  return counts;
}

}  // namespace veltrano::lineup
