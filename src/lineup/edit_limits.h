// Bounds on what one edit request may name. Unknown channel ids stay allowed
// (undo documents name channels that may have left the line-up), but not
// more of them than the line-up has entries: such a request is no edit of
// this line-up, and expanding it would only cost memory.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "playlist/model.h"

namespace veltrano::lineup {

// "too many unknown channel ids: N" when the ids absent from `lineup`
// outnumber its entries (N = how many are absent; duplicates count each time).
core::Result<void> checkUnknownChannelIDs(const playlist::Playlist& lineup, const std::vector<std::string_view>& ids);

}  // namespace veltrano::lineup
