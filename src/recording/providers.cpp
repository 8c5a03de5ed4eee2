/*
 * Works out which guide address a provider uses and keeps a checked copy of that guide in the
 * store. The public calls that need an address get it from resolveRecordingProvider, so a default
 * provider without one follows the playlist or the stored settings. downloadGuide is the shared
 * way to a new copy: fetch, decompress, check, then save, with the outcome recorded on the
 * provider. recordingProgrammes goes there only when the saved copy is old or for another address,
 * whereas refreshRecordingGuide does so whatever its age.
 */
#include "recording/providers.h"

#include <expat.h>

#include <memory>

#include "core/log.h"
#include "core/quote.h"
#include "epg/decompress.h"
#include "epg/xmltv.h"

namespace veltrano::recording {

using namespace std::chrono_literals;

// Checks syntax only; whether the elements are those of a guide is not looked at.
bool wellFormedXML(std::string_view text) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser) return false;
  bool sawRoot = false;
  XML_SetUserData(parser.get(), &sawRoot);
  XML_SetStartElementHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char**) {
    *static_cast<bool*>(data) = true;
  });
  // Fed in pieces: expat takes an int length.
  constexpr std::size_t kChunk = 1 << 24;
  // Each piece is at most 16 MiB, so a 40 MiB guide is parsed as 16, 16 and 8. The parser keeps
  // its state between calls, so a piece may end in the middle of a tag.
  for (std::size_t off = 0; off < text.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, text.size() - off);
    if (XML_Parse(parser.get(), text.data() + off, static_cast<int>(n), 0) != XML_STATUS_OK) return false;
  }
  // The closing call tells the parser that no more text follows. Without it, a document cut off
  // before its last end tag would pass.
  if (XML_Parse(parser.get(), nullptr, 0, 1) != XML_STATUS_OK) return false;
  return sawRoot;
}

bool followsPlaylistGuide(const store::RecordingProvider& resolved, std::string_view playlistXMLTV) {
  // Two empty addresses are equal but do not count as following, hence the first test.
  return !playlistXMLTV.empty() && resolved.EPGURL == playlistXMLTV;
}

core::Result<store::RecordingProvider> resolveRecordingProvider(store::Store& db, std::string_view id,
                                                                std::string_view playlistXMLTV) {
  store::RecordingProvider p = VEL_TRY(db.GetRecordingProvider(id.empty() ? "default" : id));
  // Only the default provider borrows an address, and only while it has none of its own. The
  // filled-in address lives in the returned copy and is not saved here.
  if (p.ID != "default" || !p.EPGURL.empty()) return p;
  if (!playlistXMLTV.empty()) {
    p.EPGURL = std::string(playlistXMLTV);
    return p;
  }
  auto stored = VEL_TRY(db.GetSourceConfig());
  if (stored) p.EPGURL = stored->XMLTVURL;
  return p;
}

namespace {

core::Error noGuide(const store::RecordingProvider& p) {
  return core::wrapf(core::Error(ErrNoRecordingGuide), "provider {} has no recording guide", core::quote(p.Name));
}

// Downloads, checks and saves the provider's guide. The household's text
// of a failure is stored as the provider's guide error and returned.
core::Result<std::string> downloadGuide(store::Store& db, const store::RecordingProvider& p, core::Time now,
                                        const GuideFetcher& fetch, std::uint64_t maxGuideBytes) {
  // Doubles as the result of the chain below: empty means that doc holds a checked guide. The
  // detailed cause goes to the log, while this text is meant for display.
  std::string problem;
  std::string doc;
  if (auto body = fetch(p.EPGURL); !body) {
    problem = kGuideDownloadProblem;
    core::logf("recording guide: provider {}: {}", p.ID, body.error());
  } else if (auto plain = epg::Decompress(std::move(*body), "", p.EPGURL, maxGuideBytes); !plain) {
    // A guide over the size limit is reported as a download problem, any other decompression
    // failure as an invalid guide.
    problem = plain.error().is(epg::ErrTooLarge) ? kGuideDownloadProblem : kGuideInvalidProblem;
    core::logf("recording guide: provider {}: {}", p.ID, plain.error());
  } else if (!wellFormedXML(*plain)) {
    problem = kGuideInvalidProblem;
  } else {
    doc = std::move(*plain);
  }
  if (problem.empty()) {
    // Saved before the old error is cleared. If saving fails, the function returns here and the
    // earlier error text stays.
    VEL_TRY(db.SaveRecordingGuide(p.ID, p.EPGURL, doc, now));
    (void)db.SetRecordingGuideError(p.ID, "");
    return doc;
  }
  (void)db.SetRecordingGuideError(p.ID, problem);
  return core::fail(core::Error(problem));
}

}  // namespace

core::Result<void> refreshRecordingGuide(store::Store& db, std::string_view providerID,
                                         std::string_view playlistXMLTV, core::Time now, const GuideFetcher& fetch,
                                         std::uint64_t maxGuideBytes,
                                         const std::function<core::Result<void>()>& refreshPlaylist) {
  store::RecordingProvider p = VEL_TRY(resolveRecordingProvider(db, providerID, playlistXMLTV));
  if (p.EPGURL.empty()) return core::fail(noGuide(p));
  // Must come before the download: a provider that follows the playlist would otherwise get a
  // separate copy of the same guide.
  if (followsPlaylistGuide(p, playlistXMLTV)) {
    if (!refreshPlaylist) return {};
    return refreshPlaylist();
  }
  auto doc = downloadGuide(db, p, now, fetch, maxGuideBytes);
  // The wrapper lets callers recognise an unavailable guide by its kind, while the message stays
  // the text chosen in downloadGuide.
  if (!doc) return core::fail(core::wrapf(core::Error(ErrGuideUnavailable), "{}", doc.error().message()));
  return {};
}

core::Result<std::vector<store::RecordingProvider>> listRecordingProviders(store::Store& db,
                                                                           std::string_view playlistXMLTV,
                                                                           const PlaylistGuide& playlistGuide) {
  auto providers = VEL_TRY(db.ListRecordingProviders());
  for (auto& p : providers) {
    if (p.ID == "default" && p.EPGURL.empty()) {
      // If resolving fails, the address stays empty and the provider is still listed, without a
      // fetch time.
      if (auto resolved = resolveRecordingProvider(db, p.ID, playlistXMLTV); resolved) p.EPGURL = resolved->EPGURL;
    }
    // The value from the store is dropped and worked out again below, so a time belonging to
    // another guide is not shown.
    p.GuideFetchedAt.reset();
    if (p.EPGURL.empty()) continue;
    // The same choice the recorder makes: the playlist's guide once its
    // refresh has installed this address, else the provider's own copy.
    if (followsPlaylistGuide(p, playlistXMLTV) && playlistGuide.programmes && playlistGuide.address == p.EPGURL) {
      p.GuideFetchedAt = playlistGuide.readAt;
      continue;
    }
    // A copy saved from an earlier address does not count, so after a change of address the time
    // stays unset until the new guide is saved.
    if (auto saved = db.GetRecordingGuideInfo(p.ID); saved && saved->URL == p.EPGURL) p.GuideFetchedAt = saved->FetchedAt;
  }
  return providers;
}

core::Result<epg::ProgrammeList> recordingProgrammes(store::Store& db, std::string_view providerID,
                                                     std::string_view playlistXMLTV, core::Time now,
                                                     const GuideFetcher& fetch, std::uint64_t maxGuideBytes) {
  store::RecordingProvider p = VEL_TRY(resolveRecordingProvider(db, providerID, playlistXMLTV));
  if (p.EPGURL.empty()) return core::fail(noGuide(p));
  auto saved = db.GetRecordingGuide(p.ID);
  // A failed read of the saved guide is treated like having none, and leads to a download.
  bool matching = saved && saved->URL == p.EPGURL;
  // A copy aged 23 hours 59 minutes is used; at exactly 24 hours a download is tried. The text is
  // moved out only on a path that returns, so it is still there for the fallback below.
  if (matching && now.sub(saved->FetchedAt) < 24h) return epg::ExtractProgrammes(std::move(saved->XMLTV));

  auto doc = downloadGuide(db, p, now, fetch, maxGuideBytes);
  if (doc) return epg::ExtractProgrammes(std::move(*doc));
  // An old copy is better than none, but only if it came from the address now in use. The
  // provider's guide error has been set by then, even though programmes are returned.
  if (matching) {
    core::logf("recording guide: provider {} refresh failed; keeping its saved guide", p.ID);
    return epg::ExtractProgrammes(std::move(saved->XMLTV));
  }
  return core::fail(core::errorf("provider {}: {}", core::quote(p.Name), doc.error().message()));
}

}  // namespace veltrano::recording
