// The guide fills of the refresh and the view: the household's secondary
// guides read during each refresh, the matcher that lends their channel ids
// to uncovered channels, and the programmes derived from channel names.
#pragma once

#include <string_view>

#include "core/context.h"
#include "lineup/playlist_state.h"
#include "lineup/source_fetch.h"
#include "store/store.h"

namespace veltrano::lineup {

// Reads every stored secondary guide in list order, each under the guide's
// limits (the body as fetched, then its inflated text) and the fetch's time
// limit, stopping when `ctx` ends. A catalogue guide is read from `catalogueBase`.
// A guide that cannot be listed, fetched, inflated or read is logged and
// left out; the others still count. A gzip body is inflated once, whatever
// its address or headers say.
SecondaryGuides fetchSecondaryGuides(store::Store& db, const core::Context& ctx, const SourceLimits& limits,
                                     std::string_view catalogueBase);

// The inflated text of a secondary guide's body: gzip bytes inflated (once)
// within maxText, anything else as it came. A body whose address ends ".gz"
// but that arrives already inflated (a gzip file served with
// "Content-Encoding: gzip" and decoded on the way) is read as it is.
core::Result<std::string> secondaryGuideText(std::string body, std::uint64_t maxText);

// Name-derived guide data for the view at `now` (its offset is the local
// zone of the conventions).
FillLayer nameFillLayer(const std::vector<playlist::Entry>& entries, core::Time now);

// Sets fetchSecondaryGuides, computeGuideFills and nameFills. The catalogue
// host is read from the environment at each refresh. `db` must outlive the
// state.
void installGuideFillHooks(ViewHooks& hooks, store::Store& db, SourceLimits limits);

}  // namespace veltrano::lineup
