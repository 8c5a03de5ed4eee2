// Applying a user's per-channel edits to a playlist entry.
#pragma once

#include "playlist/model.h"

namespace veltrano::playlist {

// A copy of e with the delta's overrides: EpgID -> TvgID, LogoURL -> Logo,
// GroupTitle -> Group, ChannelNumber -> ChannelNumber, and Name = DisplayName
// when set, else the entry's TvgName when not empty, else its Name. Hidden and
// Favorite are left to the callers; the source number, stream address,
// duration, content type and content id are kept.
Entry ApplyDelta(const Delta& d, const Entry& e);

// The name ApplyDelta gives, without copying the entry.
inline const std::string& overlaidName(const Delta& d, const Entry& e) noexcept {
  if (d.DisplayName) return *d.DisplayName;
  return e.TvgName.empty() ? e.Name : e.TvgName;
}

}  // namespace veltrano::playlist
