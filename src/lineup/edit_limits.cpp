/*
 * Refuses an edit whose ids absent from the line-up outnumber its entries, looking each id up in a
 * set of known ones.
 */
#include "lineup/edit_limits.h"

#include <unordered_set>

namespace veltrano::lineup {

core::Result<void> checkUnknownChannelIDs(const playlist::Playlist& lineup, const std::vector<std::string_view>& ids) {
  const std::size_t entries = lineup.Entries.size();
  // Fewer ids than entries cannot hold more unknown ones.
  if (ids.size() <= entries) return {};
  std::unordered_set<std::string_view> known;
  known.reserve(entries);
  for (const auto& e : lineup.Entries) known.insert(e.ContentID);
  std::size_t unknown = 0;
  // With two entries, the ids x, x, y count as three unknown and are refused.
  for (std::string_view id : ids) unknown += known.contains(id) ? 0 : 1;
  if (unknown > entries) return core::fail(core::errorf("too many unknown channel ids: {}", unknown));
  return {};
}

}  // namespace veltrano::lineup
