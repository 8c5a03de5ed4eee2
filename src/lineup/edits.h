// The household's edits of the line-up: each one is stored, then the view is
// rebuilt over it (playlistState::storeEdit), so apps see it with a new sync
// version. A store write that fails changes nothing and is returned; a
// rebuild that fails is returned too, with the edit kept for the next one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "lineup/playlist_state.h"
#include "playlist/model.h"
#include "store/store.h"

namespace veltrano::lineup {

// Replaces one channel's whole overlay.
core::Result<void> saveChannelDelta(playlistState& state, std::string_view contentID, const playlist::Delta& delta);
// Removes one channel's overlay.
core::Result<void> removeChannelDelta(playlistState& state, std::string_view contentID);
// Applies every patch in one transaction; returns the values they replaced
// (feeding them back undoes the call).
core::Result<std::unordered_map<std::string, store::DeltaPatch>> patchChannels(
    playlistState& state, const std::unordered_map<std::string, store::DeltaPatch>& patches);
// Hides or shows each channel.
core::Result<void> setChannelsHidden(playlistState& state, const std::vector<std::string>& contentIDs, bool hidden);
// Drops the stored number of each channel.
core::Result<void> clearChannelNumbers(playlistState& state, const std::vector<std::string>& contentIDs);

// The household's choice of categories wins over the linked account's, so
// every category edit also marks it as the household's.

// Replaces the hidden categories of one content type, names as given.
core::Result<void> saveHiddenCategories(playlistState& state, std::string_view contentType,
                                        const std::vector<std::string>& names);
// Hides (or shows) `names` of one content type, leaving the others as they
// are; returns the hidden list as it was before. Empty names are ignored.
core::Result<std::vector<std::string>> switchHiddenCategories(playlistState& state, std::string_view contentType,
                                                              const std::vector<std::string>& names, bool hidden);
// The hidden categories of live, movie and series at once, all or nothing:
// when one list fails (a repeated name), none of them is stored.
inline constexpr std::array<std::string_view, 3> kCategoryTypes = {"live", "movie", "series"};
core::Result<void> saveAllHiddenCategories(playlistState& state,
                                           const std::array<std::vector<std::string>, 3>& namesByType);

// The numbering preset (empty: the source's own numbers) and, when given,
// the market.
core::Result<void> saveNumbering(playlistState& state, std::string_view presetID,
                                 const std::optional<std::string>& marketID);

}  // namespace veltrano::lineup
