// Pure building blocks of the effective channel view: category hiding,
// visibility, EPG-id fill layers, ordering by channel number and the
// playlist diff. Inputs are never changed; results are new values.
#pragma once

#include <array>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "playlist/model.h"

namespace veltrano::lineup {

// The name trimmed of white space and lower-cased: News, news and " NEWS "
// are one category for hiding.
std::string categoryKey(std::string_view name);

// Per content type (indexed by playlist::ContentType) the keys of its hidden
// categories.
struct HiddenSets {
  std::array<std::unordered_set<std::string>, 3> byType;
  bool empty() const noexcept { return byType[0].empty() && byType[1].empty() && byType[2].empty(); }
  bool hides(const playlist::Entry& e) const;
};

// Builds the sets from the stored lists (type name -> names); unknown type
// names are ignored.
HiddenSets hiddenSetsFromLists(const std::unordered_map<std::string, std::vector<std::string>>& lists);

struct channelVisibility {
  bool CategoryHidden = false;
  std::optional<bool> Manual;

  bool Hidden() const noexcept { return Manual.has_value() ? *Manual : CategoryHidden; }
  // "manual", "category" or "".
  std::string_view Source() const noexcept;
  bool operator==(const channelVisibility&) const = default;
};

using VisibilityMap = std::unordered_map<std::string, channelVisibility>;

// Entries that are category-hidden or carry a manual flag in the stored
// overlay; everything else is visible and absent from the map.
VisibilityMap computeVisibility(const HiddenSets& hidden, const playlist::DeltaMap& stored,
                                const std::vector<playlist::Entry>& entries);

// A copy of the deltas where every entry of a hidden category without a
// manual hidden flag gets Hidden = true. Returns the input unchanged (a copy)
// when nothing is hidden.
playlist::DeltaMap mergeHiddenCategories(const HiddenSets& hidden, const playlist::DeltaMap& deltas,
                                         const std::vector<playlist::Entry>& entries);

// One EPG-id fill layer: for each (content id, epg id) pair, when the content
// id has no delta or its delta has no EpgID, its EpgID becomes the given id.
// Changes `deltas` in place: callers apply it to their own fresh copy.
void applyEpgIDLayer(playlist::DeltaMap& deltas,
                     const std::vector<std::pair<std::string, std::string>>& contentAndEpgIDs);

// Numbered live entries first by ascending number (the delta's number when it
// sets one, else the entry's), then everything else in its original order.
std::vector<playlist::Entry> sortEntriesByChannelNumber(const std::vector<playlist::Entry>& entries,
                                                         const playlist::DeltaMap& deltas);

struct PlaylistDiff {
  std::size_t added = 0;
  std::size_t changed = 0;
  std::size_t removed = 0;
};

// Counts of content ids added, changed (name, stream, logo, group, number or
// tvg-id differ) and removed between two entry lists.
PlaylistDiff diffPlaylists(const std::vector<playlist::Entry>& oldEntries,
                           const std::vector<playlist::Entry>& newEntries);

}  // namespace veltrano::lineup

#include "store/store.h"

namespace veltrano::lineup {

using HealthMap = std::unordered_map<std::string, store::ChannelHealthStatus>;

// Entries with failed-over streams swapped in: an entry whose content id has
// no "__" suffix and whose health row names an active address serves that
// address. Returns the input itself when the map is empty.
std::shared_ptr<const std::vector<playlist::Entry>> applyHealthOverrides(
    std::shared_ptr<const std::vector<playlist::Entry>> entries, const HealthMap& health);

}  // namespace veltrano::lineup
