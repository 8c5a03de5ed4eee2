/*
 * Overlays edits on a copy, so the original entry stays untouched; an override that is set but
 * empty still replaces.
 */
#include "playlist/overlay.h"

namespace veltrano::playlist {

Entry ApplyDelta(const Delta& d, const Entry& e) {
  Entry out = e;
  if (d.EpgID) out.TvgID = *d.EpgID;
  if (d.LogoURL) out.Logo = *d.LogoURL;
  if (d.GroupTitle) out.Group = *d.GroupTitle;
  if (d.ChannelNumber) out.ChannelNumber = *d.ChannelNumber;
  out.Name = overlaidName(d, e);
  return out;
}

}  // namespace veltrano::playlist
