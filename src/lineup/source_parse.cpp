/*
 * Turns the two fetched bodies into a playlist, a channel list and a programme list, or into an
 * error that names the source. The playlist is handled first, and the guide is inflated only once
 * the playlist has passed. The context is checked between the costly steps, so a cancelled refresh
 * stops at the next check.
 */
#include "lineup/source_parse.h"

#include <fmt/format.h>

#include "epg/decompress.h"
#include "epg/xmltv.h"
#include "lineup/source_fetch.h"
#include "playlist/m3u.h"

namespace veltrano::lineup {

core::Result<ParsedSources> parseSources(SourceBodies bodies, const ParseOptions& options, const core::Context& ctx) {
  auto m3uError = [&](std::string_view reason) {
    return core::fail(core::errorf("failed to parse m3u from {}: {}", options.m3uAddress, reason));
  };
  auto xmltvError = [&](std::string_view reason) {
    return core::fail(core::errorf("failed to parse xmltv from {}: {}", options.xmltvAddress, reason));
  };
  const InstalledCounts& installed = options.installed;
  ParsedSources out;

  if (!looksLikeM3U(bodies.m3u)) return m3uError("not an M3U playlist (no #EXTM3U header and no #EXTINF entry)");
  // Packing has to happen before the body is released below. A failure here is not an error: it
  // leaves packedM3U empty and the parse goes on.
  if (options.pack) {
    if (auto p = packSavedBody(bodies.m3u); p) out.packedM3U = std::move(*p);
  }
  auto parsed = std::make_shared<const playlist::Playlist>(playlist::ParseM3U(bodies.m3u));
  bodies.m3u = std::string();  // the entries own their texts; free the source early
  if (parsed->Entries.empty() && (installed.entries > 0 || installed.savedStandsIn)) {
    return m3uError(installed.entries > 0
                        ? fmt::format("the playlist has no entries, the installed one has {}", installed.entries)
                        : std::string("the playlist has no entries, the saved copy has some"));
  }
  out.playlist = std::move(parsed);
  VEL_TRY(ctx.check());

  // A gzip body is inflated from a view, so the bytes as fetched can be saved.
  core::Result<std::string> text = std::string();
  if (epg::shouldGunzip(bodies.xmltv, "", options.xmltvAddress)) {
    text = epg::gunzip(bodies.xmltv, options.maxGuideBytes);
    // Moved only after gunzip has read it; the fetched bytes are already gzip and need no packing.
    if (options.pack && text) out.packedXMLTV = std::move(bodies.xmltv);
    bodies.xmltv = std::string();
  } else {
    text = std::move(bodies.xmltv);
  }
  if (!text) return xmltvError(text.error().message());
  VEL_TRY(ctx.check());
  // Still empty here means that the guide arrived as plain text.
  if (options.pack && out.packedXMLTV.empty()) {
    if (auto p = packSavedBody(*text); p) out.packedXMLTV = std::move(*p);
  }
  auto xmlText = std::make_shared<const std::string>(std::move(*text));
  out.guide = std::make_shared<const std::vector<epg::GuideChannel>>(epg::extractChannels(*xmlText));
  VEL_TRY(ctx.check());

  out.programmes = epg::ExtractProgrammes(xmlText);
  xmlText.reset();  // the programme list keeps the text alive
  // Both lists must be empty to be refused: a guide with channels but no programmes is accepted,
  // and so is an empty one when no guide is installed.
  if (out.guide->empty() && out.programmes.empty() && (installed.channels > 0 || installed.programmes > 0)) {
    return xmltvError(fmt::format(
        "the guide has no channel and no programme, the installed one has {} channel(s) and {} programme(s)",
        installed.channels, installed.programmes));
  }
  VEL_TRY(ctx.check());
  return out;
}

}  // namespace veltrano::lineup
