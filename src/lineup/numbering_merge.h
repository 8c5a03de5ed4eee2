// The numbering layer of the effective view: the selected preset numbers the
// live channels that carry no manual number. The choice lives only in the two
// store preferences, so every rebuild of the view reads it afresh and nothing
// preset-derived is ever stored.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "numbering/catalogue.h"
#include "playlist/model.h"
#include "lineup/playlist_state.h"
#include "store/store.h"

namespace veltrano::lineup {

// The stored market, or null when none is stored or the id is unknown. A
// store error is logged and yields null (local stations stay unnumbered).
const numbering::Market* numberingMarket(store::Store& db, const numbering::Catalogue& catalogue);

// Deltas with the preset's numbers laid over every live entry without a
// manual number, and the number sources (content id -> "manual" or
// "preset"). Without a usable preset (none stored, "source", unknown, or a
// store error, each logged where it is unexpected) the deltas come back
// unchanged. The input is copied once and never changed.
std::pair<playlist::DeltaMap, NumberSources> mergeNumberingPresetIntoDeltas(
    store::Store& db, const numbering::Catalogue& catalogue, const playlist::DeltaMap& deltas,
    const std::vector<playlist::Entry>& entries);

// The merge bound to a store and catalogue, ready for ViewHooks::mergeNumbering.
// Both must outlive the state that calls it.
decltype(ViewHooks::mergeNumbering) numberingMergeHook(store::Store& db, const numbering::Catalogue& catalogue);

}  // namespace veltrano::lineup
