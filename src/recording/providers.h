// Recording providers and their guides: which guide address a provider
// uses (the "default" provider follows the playlist's own guide), and its
// saved copy, refreshed at most once a day and kept through failed
// downloads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"
#include "epg/decompress.h"
#include "epg/programmes.h"
#include "store/store.h"

namespace veltrano::recording {

// The playlist's own guide as its last refresh read it: the first `count`
// programmes of `programmes`.
struct PlaylistGuide {
  std::string address;  // "" before the first refresh
  core::Time readAt;
  std::shared_ptr<const epg::ProgrammeList> programmes;
  std::size_t count = 0;
};

// True when the provider's recordings use the playlist's guide as the
// refresh read it (its guide address is the playlist's) rather than a
// daily copy of their own.
bool followsPlaylistGuide(const store::RecordingProvider& resolved, std::string_view playlistXMLTV);

// Reads a guide address (http(s) or a local file) into memory.
using GuideFetcher = std::function<core::Result<std::string>(const std::string& address)>;

inline constexpr std::string_view kGuideDownloadProblem =
    "Could not download the recording guide. Check its address and server connectivity.";
inline constexpr std::string_view kGuideInvalidProblem = "The provider guide is not valid XMLTV.";

// The provider with id (or "default" when empty). For "default" without an
// address: the playlist's guide, else the stored source settings' guide.
core::Result<store::RecordingProvider> resolveRecordingProvider(store::Store& db, std::string_view id,
                                                                std::string_view playlistXMLTV);

// The provider's programmes: from its saved guide while that is under a day
// old and for the same address, else downloaded, checked and saved. A
// failed download falls back to a saved copy of the same address.
// The fetcher limits the download; `maxGuideBytes` limits the guide once
// decompressed.
core::Result<epg::ProgrammeList> recordingProgrammes(store::Store& db, std::string_view providerID,
                                                     std::string_view playlistXMLTV, core::Time now,
                                                     const GuideFetcher& fetch,
                                                     std::uint64_t maxGuideBytes = epg::kDefaultMaxDecompressed);

// A provider without a guide address (the text names it).
inline const core::NamedError ErrNoRecordingGuide{"provider has no recording guide"};
// A guide that could not be read again; the text is the household's
// (kGuideDownloadProblem, kGuideInvalidProblem or the refresh's reason).
inline const core::NamedError ErrGuideUnavailable{"recording guide unavailable"};

// Reads the provider's guide again now ("Refresh now"), whatever the age of
// its saved copy. A provider that follows the playlist's guide has it read
// by `refreshPlaylist` (the playlist's own refresh, which the recorder then
// uses); any other downloads and saves its own copy, and a failure keeps
// the saved copy. Not-found comes back as store::ErrNoRows.
core::Result<void> refreshRecordingGuide(store::Store& db, std::string_view providerID,
                                         std::string_view playlistXMLTV, core::Time now, const GuideFetcher& fetch,
                                         std::uint64_t maxGuideBytes,
                                         const std::function<core::Result<void>()>& refreshPlaylist);

// Every provider as the household sees it: the "default" provider without
// an address shows the one it resolves to, and GuideFetchedAt is when the
// guide its recordings use was read (the playlist's refresh for a provider
// that follows it, else its own saved copy of its current address).
core::Result<std::vector<store::RecordingProvider>> listRecordingProviders(store::Store& db,
                                                                           std::string_view playlistXMLTV,
                                                                           const PlaylistGuide& playlistGuide);

// True when the text is well-formed XML with a root element.
bool wellFormedXML(std::string_view text);

}  // namespace veltrano::recording
