// The served forms of the effective view's line-up: the M3U players read
// and the JSON playlist.
#pragma once

#include <string>

#include "lineup/playlist_state.h"
#include "lineup/view_layers.h"

namespace veltrano::lineup {

// The stored stream-health states; a read error only drops the failover.
HealthMap storedHealth(store::Store* db);

// The M3U: stream failover applied, hidden entries left out, edits written
// over the provider's values, and ordered by channel number when
// `orderByNumber` (a numbering preset is chosen).
std::string servedM3U(const ViewSnapshot& snap, const HealthMap& health, bool orderByNumber);

// {"Entries":[…],"EpgURL":"…"} with every entry's delta applied.
std::string servedPlaylistJson(const ViewSnapshot& snap, const HealthMap& health);

}  // namespace veltrano::lineup
