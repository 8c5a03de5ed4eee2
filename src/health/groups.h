// Channel groups: the entries a provider lists for one channel. Entries
// whose content ids differ only by the duplicate suffix ("__" and a number)
// are one group; the first in playlist order is the one players use, the
// others are its backups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "playlist/model.h"

namespace veltrano::health {

struct ChannelGroup {
  std::string baseContentID;
  // In playlist order; they point into the entries the group was made from,
  // which must outlive it.
  std::vector<const playlist::Entry*> entries;

  bool hasBackups() const noexcept { return entries.size() > 1; }
};

// Every group, in the order of each group's first entry.
std::vector<ChannelGroup> Group(const std::vector<playlist::Entry>& entries);

// The groups worth probing: the first entry is live and not hidden by its
// delta. Groups with backups come first (only they can fail over), each
// part in playlist order.
std::vector<ChannelGroup> groupsToCheck(const std::vector<playlist::Entry>& entries,
                                        const playlist::DeltaMap& deltas);

}  // namespace veltrano::health
