// Recording providers and their guides: which guide address a provider
// uses (the "default" provider follows the playlist's own guide), and its
// saved copy, refreshed at most once a day and kept through failed
// downloads.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/time_text.h"
#include "epg/programmes.h"
#include "store/store.h"

namespace veltrano::recording {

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
core::Result<epg::ProgrammeList> recordingProgrammes(store::Store& db, std::string_view providerID,
                                                     std::string_view playlistXMLTV, core::Time now,
                                                     const GuideFetcher& fetch);

// True when the text is well-formed XML with a root element.
bool wellFormedXML(std::string_view text);

}  // namespace veltrano::recording
