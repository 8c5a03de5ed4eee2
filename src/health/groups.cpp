/*
 * Builds the groups in one pass, with a map from base id to group index, then filters and reorders
 * that list for probing. Entries are not copied: the groups point to them.
 */
#include "health/groups.h"

#include <algorithm>
#include <unordered_map>

#include "playlist/content_id.h"

namespace veltrano::health {

std::vector<ChannelGroup> Group(const std::vector<playlist::Entry>& entries) {
  std::vector<ChannelGroup> groups;
  std::unordered_map<std::string_view, std::size_t> index;  // views into the entries' ids
  index.reserve(entries.size());
  for (const auto& e : entries) {
    std::string_view base = playlist::baseContentID(e.ContentID);
    // A new base is mapped to groups.size(), the index the push_back below gives it; a known base
    // keeps its first index.
    auto [it, added] = index.try_emplace(base, groups.size());
    if (added) groups.push_back(ChannelGroup{std::string(base), {}});
    groups[it->second].entries.push_back(&e);
  }
  return groups;
}

std::vector<ChannelGroup> groupsToCheck(const std::vector<playlist::Entry>& entries,
                                        const playlist::DeltaMap& deltas) {
  std::vector<ChannelGroup> groups = Group(entries);
  std::erase_if(groups, [&](const ChannelGroup& g) {
    const playlist::Entry& first = *g.entries.front();
    if (first.ContentType != playlist::ContentType::Live) return true;
    auto d = deltas.find(first.ContentID);
    // Only the first entry's delta counts; no delta, or an unset Hidden, keeps the group.
    return d != deltas.end() && d->second.Hidden.value_or(false);
  });
  std::stable_partition(groups.begin(), groups.end(), [](const ChannelGroup& g) { return g.hasBackups(); });
  return groups;
}

}  // namespace veltrano::health
