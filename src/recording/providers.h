// Recording providers and their guides: which guide address a provider
// uses (the "default" provider follows the playlist's own guide), and its
// saved copy, refreshed at most once a day and kept through failed
// downloads.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// Downloads the provider's guide now, whatever the age of its saved copy,
// and saves it; a failure keeps the saved copy and is returned. A provider
// that follows the playlist's guide has nothing of its own to read.
core::Result<void> refreshRecordingGuide(store::Store& db, std::string_view providerID,
                                         std::string_view playlistXMLTV, core::Time now, const GuideFetcher& fetch,
                                         std::uint64_t maxGuideBytes = epg::kDefaultMaxDecompressed);

// True when the text is well-formed XML with a root element.
bool wellFormedXML(std::string_view text);

}  // namespace veltrano::recording
