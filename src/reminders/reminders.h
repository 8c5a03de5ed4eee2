// Reminders: which programmes on the household's favourite live channels
// start soon. Computed on demand from the line-up, its effective edits and
// the guide programmes; nothing is stored.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "epg/model.h"
#include "playlist/model.h"

namespace veltrano::reminders {

struct Reminder {
  std::string ContentID;    // the favourite channel's content id
  std::string ChannelName;  // its effective display name
  std::string ProgrammeTitle;
  std::string ProgrammeSubtitle;
  core::Time StartsAt;
  bool Estimated = false;  // the start comes from a guide fill, not the guide itself

  bool operator==(const Reminder&) const = default;
};

// The programmes of every programme layer of the view (primary guide, fills).
using ProgrammeLayers = std::span<const std::span<const epg::Programme>>;

// Programmes starting in (now, now + window] on the favourite live channels,
// sorted by start (equal starts in no particular order). A channel is matched
// by its guide id: the edited one when set, else the entry's tvg-id, compared
// trimmed and lower-cased; a later entry with the same guide id wins. Pure:
// the caller passes the clock's reading.
std::vector<Reminder> Compute(const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas,
                              ProgrammeLayers programmes, const std::vector<std::string>& favoriteIDs,
                              core::Time now, std::chrono::nanoseconds window);

// The same over a single programme layer.
std::vector<Reminder> Compute(const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas,
                              std::span<const epg::Programme> programmes,
                              const std::vector<std::string>& favoriteIDs, core::Time now,
                              std::chrono::nanoseconds window);

// The window the reminders answer covers.
inline constexpr std::chrono::hours kWindow{24};

}  // namespace veltrano::reminders
