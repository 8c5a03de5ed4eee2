// The channel editor's filter and the search index it runs on.
//
// `channelFilter::matches` is the reference test of one entry against a
// filter. `channelIndex` answers the same question for every entry of one
// installed view at once: it keeps each entry's lower-cased search text and
// its effective group ready, so a list request over a large line-up does only
// substring searches (and, with a category, only over that category's rows).
// Both give the same answers; the index exists for speed only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "playlist/model.h"

namespace veltrano::lineup {

// Every member is optional; an empty one sets no condition.
struct channelFilter {
  std::string Query;              // case-insensitive substring of the search text
  std::vector<std::string> Tags;  // at least one occurs as whole words
  std::string Category;           // the effective group, exactly
  std::string Group;              // the playlist's group, exactly
  std::string Type;               // "live", "movie" or "series"
  std::string Visibility;         // "visible" or "hidden"; anything else is no condition

  // No member sets a condition.
  bool empty() const noexcept;
  // `delta` is the entry's effective delta, or null when it has none.
  bool matches(const playlist::Entry& e, const playlist::Delta* delta) const;
};

// Name (the delta's display name, else the entry's), tvg-name and effective
// group, separated by single spaces and lower-cased.
std::string channelSearchText(const playlist::Entry& e, const playlist::Delta* delta);

// The words of `text` (maximal runs of Unicode letters and digits) joined by
// single spaces, with one space before and after: " news one uk ".
std::string channelWordText(std::string_view text);

// A tag as matched against the word text: lower-cased, split into words and
// joined by single spaces (no outer spaces). Empty when it has no words.
std::string tagWords(std::string_view tag);

// An index over one view: the entries and their effective deltas as they
// were when it was built. Immutable once built and safe to share between
// threads.
//
// It does not keep the view alive (a cached index must not hold a replaced
// line-up in memory): callers hold the snapshot it was built from, checked
// with isFor, for as long as they use it.
class channelIndex {
 public:
  channelIndex(const std::shared_ptr<const playlist::Playlist>& playlist,
               const std::shared_ptr<const playlist::DeltaMap>& deltas);
  channelIndex(const channelIndex&) = delete;
  channelIndex& operator=(const channelIndex&) = delete;

  // True when built over exactly these installed objects (compared by
  // ownership, so a new object at a freed one's address is not mistaken for
  // it).
  bool isFor(const std::shared_ptr<const playlist::Playlist>& playlist,
             const std::shared_ptr<const playlist::DeltaMap>& deltas) const noexcept {
    return sameOwner(playlistRef_, playlist) && sameOwner(deltasRef_, deltas);
  }

  std::size_t size() const noexcept { return rows_.size(); }
  const playlist::Entry& entry(std::size_t i) const { return (*entries_)[i]; }
  // Null when the entry has no effective delta.
  const playlist::Delta* delta(std::size_t i) const { return rows_[i].delta; }
  std::string_view effectiveGroup(std::size_t i) const { return rows_[i].group; }

  // Positions, in entry order, of the entries for which `matches` is true
  // (false with `invert`).
  std::vector<std::uint32_t> select(const channelFilter& f, bool invert = false) const;
  // How many entries match.
  std::size_t count(const channelFilter& f) const;
  // For each tag list (at most 64), how many entries a filter of only those
  // tags matches; one pass over the words of every entry.
  std::vector<std::size_t> countTagSets(const std::vector<std::vector<std::string>>& tagSets) const;

 private:
  struct Row {
    const playlist::Delta* delta = nullptr;
    std::string_view group;  // effective group, inside the entry or the delta
    bool hidden = false;     // the effective hidden flag
  };
  struct Compiled;

  template <class Visit>
  void forEachMatch(const channelFilter& f, bool invert, Visit&& visit) const;
  bool rowMatches(const Compiled& c, std::size_t i) const;
  std::string_view searchText(std::size_t i) const {
    return std::string_view(texts_).substr(textStart_[i], textStart_[i + 1] - textStart_[i]);
  }
  // Word texts are needed only by tag filters; they are built on first use.
  std::string_view wordText(std::size_t i) const;

  template <class T>
  static bool sameOwner(const std::weak_ptr<const T>& a, const std::shared_ptr<const T>& b) noexcept {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  std::weak_ptr<const playlist::Playlist> playlistRef_;
  std::weak_ptr<const playlist::DeltaMap> deltasRef_;
  const std::vector<playlist::Entry>* entries_;  // valid while the caller holds the snapshot
  std::vector<Row> rows_;
  std::string texts_;                      // every search text, back to back
  std::vector<std::uint32_t> textStart_;   // size() + 1 offsets into texts_
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> byGroup_;  // effective group -> rows

  mutable std::once_flag wordsOnce_;
  mutable std::string words_;                     // written once under wordsOnce_
  mutable std::vector<std::uint32_t> wordStart_;  // likewise
};

}  // namespace veltrano::lineup
