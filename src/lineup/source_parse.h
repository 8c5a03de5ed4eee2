// The pure half of a refresh: both source texts read into the line-up and
// guide a refresh installs, or the reason they must not replace what is
// served. Nothing here touches the installed state, the store or a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "epg/model.h"
#include "epg/programmes.h"
#include "playlist/model.h"

namespace veltrano::lineup {

// Both source texts of one refresh with the validators their fetches
// returned.
struct SourceBodies {
  std::string m3u, xmltv;  // the guide as fetched (gzip or not)
  std::string m3uEtag, m3uLastModified, xmltvEtag, xmltvLastModified;
  bool fromSaved = false;  // read back from the saved copy
};

// What a parse is checked against: an empty answer never replaces a line-up
// or guide the household already has.
struct InstalledCounts {
  std::size_t entries = 0;
  std::size_t channels = 0;
  std::size_t programmes = 0;
  // Nothing is installed yet, but a saved copy with entries stands for it.
  bool savedStandsIn = false;
};

struct ParseOptions {
  std::string_view m3uAddress, xmltvAddress;  // for the error texts and gzip detection
  std::uint64_t maxGuideBytes = 0;            // the decompressed guide
  InstalledCounts installed;
  // Also pack both bodies for the saved copy of the last good sources.
  bool pack = false;
};

struct ParsedSources {
  std::shared_ptr<const playlist::Playlist> playlist;
  std::shared_ptr<const std::vector<epg::GuideChannel>> guide;
  epg::ProgrammeList programmes;
  // With ParseOptions::pack: both bodies ready to save (either may be empty
  // when packing failed, and then nothing is saved).
  std::string packedM3U, packedXMLTV;
};

// Parses both bodies. Errors read "failed to parse m3u from <address>:
// <reason>" or "failed to parse xmltv from <address>: <reason>"; when `ctx`
// ends the parse stops early and returns the context's error. The bodies are
// released as soon as their parsed form owns what it needs.
core::Result<ParsedSources> parseSources(SourceBodies bodies, const ParseOptions& options, const core::Context& ctx);

}  // namespace veltrano::lineup
