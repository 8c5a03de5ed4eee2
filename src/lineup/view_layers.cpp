/*
 * Decides which entries are hidden, which guide ids and streams they get and in what order they
 * stand, and compares two line-ups. categoryKey reduces names both when the hidden sets are built
 * and when an entry is tested, so both sides must go on using it. The layer functions fill only
 * fields a delta leaves unset; a value set earlier therefore wins, and the order in which layers
 * are applied is their priority. Nothing is kept between calls.
 */
#include "lineup/view_layers.h"

#include <algorithm>

#include <utf8proc.h>

namespace veltrano::lineup {

using playlist::ContentType;
using playlist::DeltaMap;
using playlist::Entry;

namespace {

// Must agree with the order of HiddenSets::byType. The final return keeps the index in range for a
// value outside the enumeration.
std::size_t typeIndex(ContentType t) noexcept {
  switch (t) {
    case ContentType::Live: return 0;
    case ContentType::Movie: return 1;
    case ContentType::Series: return 2;
  }
  return 0;
}

// Below 0x100 the explicit list decides alone: 0x85 is a control character by Unicode category, so
// the category test would miss it.
bool isSpace(utf8proc_int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0x85 ||
      cp == 0xA0) {
    return true;
  }
  if (cp < 0x100) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string categoryKey(std::string_view name) {
  // Trim Unicode white space at both ends, then lower-case each character.
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto n = static_cast<utf8proc_ssize_t>(name.size());
  std::vector<utf8proc_int32_t> cps;
  cps.reserve(name.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      cp = -1;  // invalid byte: kept as is below
      len = 1;
    }
    // Invalid bytes are stored as negative numbers, which no code point can equal: 0xFF becomes
    // -256, and the output loop turns it back into 255. The trimming loops stop at them.
    cps.push_back(cp < 0 ? -static_cast<utf8proc_int32_t>(p[i]) - 1 : cp);
    i += len;
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && cps[b] >= 0 && isSpace(cps[b])) ++b;
  while (e > b && cps[e - 1] >= 0 && isSpace(cps[e - 1])) --e;
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = b; i < e; ++i) {
    if (cps[i] < 0) {
      out.push_back(static_cast<char>(-(cps[i] + 1)));
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence, and utf8proc_tolower maps one code point to
    // exactly one.
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cps[i]), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool HiddenSets::hides(const Entry& e) const {
  const auto& set = byType[typeIndex(e.ContentType)];
  // The empty check spares building a key for each entry of a type with no hidden categories.
  return !set.empty() && set.contains(categoryKey(e.Group));
}

HiddenSets hiddenSetsFromLists(const std::unordered_map<std::string, std::vector<std::string>>& lists) {
  HiddenSets sets;
  for (const auto& [type, names] : lists) {
    auto t = playlist::parseContentType(type);
    if (!t) continue;
    for (const auto& n : names) sets.byType[typeIndex(*t)].insert(categoryKey(n));
  }
  return sets;
}

// A manual flag wins even when it is false: a channel shown by hand inside a hidden category
// reports "manual".
std::string_view channelVisibility::Source() const noexcept {
  if (Manual.has_value()) return "manual";
  if (CategoryHidden) return "category";
  return "";
}

// Expects the stored deltas, not the result of mergeHiddenCategories: the Hidden = true written
// there would be read here as a manual flag.
VisibilityMap computeVisibility(const HiddenSets& hidden, const DeltaMap& stored, const std::vector<Entry>& entries) {
  VisibilityMap out;
  for (const auto& e : entries) {
    channelVisibility v;
    v.CategoryHidden = hidden.hides(e);
    if (auto it = stored.find(e.ContentID); it != stored.end()) v.Manual = it->second.Hidden;
    if (v.CategoryHidden || v.Manual.has_value()) out[e.ContentID] = v;
  }
  return out;
}

DeltaMap mergeHiddenCategories(const HiddenSets& hidden, const DeltaMap& deltas, const std::vector<Entry>& entries) {
  DeltaMap out = deltas;
  if (hidden.empty()) return out;
  for (const auto& e : entries) {
    if (!hidden.hides(e)) continue;
    // Creates an empty delta for an entry that had none. An existing Hidden = false is kept, so
    // the channel stays visible in its hidden category.
    auto& d = out[e.ContentID];
    if (!d.Hidden.has_value()) d.Hidden = true;
  }
  return out;
}

void applyEpgIDLayer(DeltaMap& deltas, const std::vector<std::pair<std::string, std::string>>& contentAndEpgIDs) {
  for (const auto& [contentID, epgID] : contentAndEpgIDs) {
    auto& d = deltas[contentID];
    // A present but empty EpgID counts as set. When a content id occurs twice in the pairs, the
    // first one wins.
    if (!d.EpgID.has_value()) d.EpgID = epgID;
  }
}

// Sorts pairs of number and position, then copies each entry once. Live entries numbered 5, 0, 2,
// 0 come out as positions 2, 0, 1, 3.
std::vector<Entry> sortEntriesByChannelNumber(const std::vector<Entry>& entries, const DeltaMap& deltas) {
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Zero means unnumbered. Films and series keep it whatever their number, and a delta number of
    // 0 moves a live entry out of the numbered group.
    std::int64_t key = 0;
    if (e.ContentType == ContentType::Live) {
      key = e.ChannelNumber;
      if (auto it = deltas.find(e.ContentID); it != deltas.end() && it->second.ChannelNumber.has_value()) {
        key = *it->second.ChannelNumber;
      }
    }
    keys.emplace_back(key, i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if ((a.first != 0) != (b.first != 0)) return a.first != 0;
    // Unnumbered entries compare as equal, so the stable sort leaves them in playlist order.
    if (a.first == 0) return false;
    return a.first < b.first;
  });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& [key, i] : keys) out.push_back(entries[i]);
  return out;
}

// The sets hold views of the ids inside both vectors, which must not change during the call.
// Repeated ids count once, by their first entry: old a, b against new b, b, c gives one added, one
// removed and at most one changed.
PlaylistDiff diffPlaylists(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries) {
  std::unordered_map<std::string_view, const Entry*> oldByID;
  oldByID.reserve(oldEntries.size());
  for (const auto& e : oldEntries) oldByID.emplace(e.ContentID, &e);
  std::unordered_set<std::string_view> newIDs;
  newIDs.reserve(newEntries.size());
  PlaylistDiff diff;
  for (const auto& e : newEntries) {
    if (!newIDs.insert(e.ContentID).second) continue;
    auto it = oldByID.find(e.ContentID);
    if (it == oldByID.end()) {
      ++diff.added;
      continue;
    }
    const Entry& o = *it->second;
    if (o.Name != e.Name || o.StreamURL != e.StreamURL || o.Logo != e.Logo || o.Group != e.Group ||
        o.ChannelNumber != e.ChannelNumber || o.TvgID != e.TvgID) {
      ++diff.changed;
    }
  }
  for (const auto& [id, e] : oldByID) {
    if (!newIDs.contains(id)) ++diff.removed;
  }
  return diff;
}

}  // namespace veltrano::lineup

namespace veltrano::lineup {

std::shared_ptr<const std::vector<Entry>> applyHealthOverrides(std::shared_ptr<const std::vector<Entry>> entries,
                                                               const HealthMap& health) {
  if (health.empty() || !entries) return entries;
  // The input is shared and const, so addresses are replaced in a copy and other holders keep
  // seeing the old ones.
  auto out = std::make_shared<std::vector<Entry>>(*entries);
  for (auto& e : *out) {
    // An id with "__" anywhere in it keeps its own stream, even if the map has a row for it.
    if (e.ContentID.find("__") != std::string::npos) continue;
    auto it = health.find(e.ContentID);
    if (it != health.end() && !it->second.ActiveStreamURL.empty()) e.StreamURL = it->second.ActiveStreamURL;
  }
  return out;
}

}  // namespace veltrano::lineup
