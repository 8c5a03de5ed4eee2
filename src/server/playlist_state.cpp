/*
 * Holds the served playlist, its guide and all that is derived from them as shared pointers,
 * replaced under mu_ so that a reader keeps a consistent view while the next one is built.
 * refresh() fetches and parses both sources, lays stored edits and guide fills over them and
 * installs the result in one step. recomputeDeltas() redoes only the edits and fills, on top of
 * the playlist, guide and programmes the last refresh installed. The sync version rises when a
 * refresh finds changed source bytes and after each successful recompute. The loop at the end
 * calls refresh() periodically.
 */
#include "server/playlist_state.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>

#include "core/duration.h"
#include "core/quote.h"
#include "epg/coverage.h"
#include "epg/decompress.h"
#include "epg/xmltv.h"
#include "playlist/m3u.h"
#include "server/source_fetch.h"

namespace veltrano::server {

using playlist::DeltaMap;
using playlist::Entry;
using SteadyClock = std::chrono::steady_clock;

namespace {

// refresh() compares this digest of a source's bytes with the one from the last install to tell
// whether the content changed.
std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Measured on the steady clock, so setting the system time does not distort it, and rounded to the
// nearest millisecond: 1234.6 ms counts as 1235 ms.
std::string elapsedText(SteadyClock::time_point since) {
  auto d = std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - since);
  return core::formatDuration(d);
}

// Coverage is analysed over these copies only, so other content types do not count as channels
// without a guide.
std::vector<Entry> liveEntries(const std::vector<Entry>& entries) {
  std::vector<Entry> live;
  for (const auto& e : entries) {
    if (e.ContentType == playlist::ContentType::Live) live.push_back(e);
  }
  return live;
}

// Appends b's channels to a copy of a.
std::vector<epg::GuideChannel> concatGuides(const std::vector<epg::GuideChannel>& a,
                                            const std::vector<epg::GuideChannel>& b,
                                            const std::vector<epg::GuideChannel>& c) {
  std::vector<epg::GuideChannel> out;
  out.reserve(a.size() + b.size() + c.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Works on a copy so that `base` stays free of name and OCR fills; recomputeDeltas() can then
// append fresh ones without piling them on the old.
epg::ProgrammeList concatProgrammes(const epg::ProgrammeList& base, const FillLayer& name, const FillLayer& ocr) {
  epg::ProgrammeList out(base);
  out.append(name.programmes);
  out.append(ocr.programmes);
  return out;
}

}  // namespace

playlistState::playlistState(std::string m3uSource, std::string xmltvSource, store::Store* db)
    : db_(db), m3uSource_(std::move(m3uSource)), xmltvSource_(std::move(xmltvSource)) {
  // Every pointer starts with an empty object, so snapshots and recomputeDeltas() can use them
  // before the first refresh without a null check.
  playlist_ = std::make_shared<const playlist::Playlist>();
  guide_ = std::make_shared<const std::vector<epg::GuideChannel>>();
  combinedGuide_ = guide_;
  analysis_ = std::make_shared<const epg::CoverageAnalysis>();
  baseProgrammes_ = std::make_shared<const epg::ProgrammeList>();
  programmes_ = baseProgrammes_;
  effectiveDeltas_ = std::make_shared<const DeltaMap>();
  numberSources_ = std::make_shared<const NumberSources>();
  visibility_ = std::make_shared<const VisibilityMap>();
  // Going on from the stored version keeps it from falling back after a restart. If it cannot be
  // read, that is logged and construction continues.
  if (db_ != nullptr) {
    auto v = db_->GetSyncVersion();
    if (!v) {
      core::logf("newPlaylistState: failed to load persisted sync version: {} (starting from 0)", v.error());
    } else if (v->has_value()) {
      syncVersion_ = **v;
    }
  }
}

// Both addresses are copied under one lock, so a concurrent change cannot pair an old playlist
// with a new guide.
std::pair<std::string, std::string> playlistState::sourcesSnapshot() const {
  std::shared_lock lock(mu_);
  return {m3uSource_, xmltvSource_};
}

bool playlistState::isConfigured() const {
  std::shared_lock lock(mu_);
  return !m3uSource_.empty() && !xmltvSource_.empty();
}

void playlistState::setSourcesNoRefresh(std::string m3u, std::string xmltv) {
  std::unique_lock lock(mu_);
  m3uSource_ = std::move(m3u);
  xmltvSource_ = std::move(xmltv);
}

// refresh() takes mu_ itself and runs on the caller's thread, so the lock must be released before
// it is called; setSourcesNoRefresh() does that on return.
void playlistState::setSources(std::string m3u, std::string xmltv) {
  setSourcesNoRefresh(std::move(m3u), std::move(xmltv));
  refresh();
}

LoadState playlistState::initialLoadState() const noexcept {
  bool configured, loaded;
  {
    std::shared_lock lock(mu_);
    configured = !m3uSource_.empty() && !xmltvSource_.empty();
    loaded = playlistLoaded_;
  }
  // Once a playlist has been installed, a later failed refresh is not reported here, since the
  // last good one is still served.
  if (!configured || loaded) return {};
  // Before the first attempt has ended the state counts as loading, so a client that asks right
  // after start-up is not told of a failure.
  if (refreshInFlight_.load() || !refreshAttempted_.load()) return {.loading = true};
  return {.loadFailed = true};
}

// One lock covers all the parts, so they and the version belong to the same install. Reading them
// separately through the methods below could mix two installs.
ViewSnapshot playlistState::snapshot() const {
  std::shared_lock lock(mu_);
  return ViewSnapshot{playlist_, analysis_, effectiveDeltas_, numberSources_, visibility_, programmes_, syncVersion_};
}

// The shared pointer keeps this map alive after a later install replaces it, so the caller reads
// it without holding mu_.
std::shared_ptr<const DeltaMap> playlistState::effectiveDeltasSnapshot() const {
  std::shared_lock lock(mu_);
  return effectiveDeltas_;
}

std::shared_ptr<const NumberSources> playlistState::numberSourcesSnapshot() const {
  std::shared_lock lock(mu_);
  return numberSources_;
}

std::shared_ptr<const VisibilityMap> playlistState::visibilitySnapshot() const {
  std::shared_lock lock(mu_);
  return visibility_;
}

std::shared_ptr<const epg::ProgrammeList> playlistState::programmesSnapshot() const {
  std::shared_lock lock(mu_);
  return programmes_;
}

std::int64_t playlistState::syncVersion() const {
  std::shared_lock lock(mu_);
  return syncVersion_;
}

// The store is written after the lock is released, so readers do not wait for it. A failed write
// is logged and the raised number stays in use in memory.
void playlistState::bumpSyncVersion() {
  std::int64_t v;
  {
    std::unique_lock lock(mu_);
    v = ++syncVersion_;
  }
  if (db_ == nullptr) return;
  if (auto r = db_->SetSyncVersion(v); !r) core::logf("bumpSyncVersion: failed to persist sync version: {}", r.error());
}

// Without a store, or when it cannot be read, the sets are empty and no category counts as hidden.
// `caller` only prefixes the log line.
HiddenSets playlistState::hiddenCategorySets(std::string_view caller) const {
  if (db_ == nullptr) return {};
  auto lists = db_->GetHiddenCategories();
  if (!lists) {
    core::logf("{}: failed to load hidden categories: {}", caller, lists.error());
    return {};
  }
  std::unordered_map<std::string, std::vector<std::string>> byType(lists->begin(), lists->end());
  return hiddenSetsFromLists(byType);
}

// A hook, when set, decides the numbering completely. Otherwise the edits pass through unchanged
// and each one that carries a channel number is recorded as "manual".
std::pair<DeltaMap, NumberSources> playlistState::mergeNumbering(const DeltaMap& deltas,
                                                                 const std::vector<Entry>& entries) const {
  if (hooks_.mergeNumbering) return hooks_.mergeNumbering(deltas, entries);
  NumberSources sources;
  for (const auto& [id, d] : deltas) {
    if (d.ChannelNumber.has_value()) sources[id] = "manual";
  }
  return {deltas, std::move(sources)};
}

// Shared by refresh() and recomputeDeltas(), so both derive the same layers. It takes no lock,
// which lets recomputeDeltas() call it while holding mu_.
playlistState::Layers playlistState::buildBaseLayers(const DeltaMap& stored, const std::vector<Entry>& entries) const {
  Layers layers;
  // Visibility is worked out from the edits as stored, with the hidden sets passed separately, not
  // from the merged copy made below.
  layers.visibility = computeVisibility(hiddenCategorySets("hiddenCategorySets"), stored, entries);
  // One copy of the stored edits: merged with the categories, or as they are
  // when the categories cannot be read.
  DeltaMap withCategories;
  bool categoriesMerged = false;
  if (db_ != nullptr) {
    auto lists = db_->GetHiddenCategories();
    if (!lists) {
      core::logf("mergeHiddenCategoriesIntoDeltas: failed to load hidden categories: {} (skipping)", lists.error());
    } else {
      std::unordered_map<std::string, std::vector<std::string>> byType(lists->begin(), lists->end());
      withCategories = mergeHiddenCategories(hiddenSetsFromLists(byType), stored, entries);
      categoriesMerged = true;
    }
  }
  if (!categoriesMerged) withCategories = stored;
  // Numbering comes after the category merge, so the hook sees the edits with hidden categories
  // already applied.
  auto [merged, sources] = mergeNumbering(withCategories, entries);
  layers.merged = std::move(merged);
  layers.numberSources = std::move(sources);
  return layers;
}

// A source that cannot be fetched or unpacked ends the refresh before anything is installed, so
// the previous state stays served. Failures to load edits or OCR fills are only logged, and the
// refresh goes on without that layer.
void playlistState::refresh() {
  auto [m3uAddr, xmltvAddr] = sourcesSnapshot();
  if (m3uAddr.empty() || xmltvAddr.empty()) return;

  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; other triggers are dropped,
  // not queued. `finish` is declared after this point, so a dropped trigger cannot clear the flag
  // of the running refresh.
  if (!refreshInFlight_.compare_exchange_strong(expected, true)) {
    core::logLine("playlist refresh: already in progress, skipping this trigger");
    return;
  }
  auto started = SteadyClock::now();
  // Every way out logs the duration and clears the in-flight flag.
  struct Finish {
    playlistState* self;
    SteadyClock::time_point started;
    ~Finish() {
      core::logf("playlist refresh: finished in {}", elapsedText(started));
      // Set before the in-flight flag is cleared, so initialLoadState() cannot see this refresh as
      // ended but not yet attempted.
      self->refreshAttempted_.store(true);
      self->refreshInFlight_.store(false);
    }
  } finish{this, started};

  core::logLine("playlist refresh: starting");
  // Copied out so that mu_ is not held during the downloads.
  std::string m3uEtag, m3uLastMod, xmlEtag, xmlLastMod;
  {
    std::shared_lock lock(mu_);
    m3uEtag = lastM3UEtag_;
    m3uLastMod = lastM3ULastModified_;
    xmlEtag = lastXMLTVEtag_;
    xmlLastMod = lastXMLTVLastModified_;
  }
  auto cancelled = [ctx = ctx_] { return ctx.done(); };

  auto m3u = fetchSourceConditional(m3uAddr, m3uEtag, m3uLastMod, cancelled);
  if (!m3u) {
    core::logf("playlist refresh: failed to fetch m3u source {}: {} (keeping last-known-good)", m3uAddr, m3u.error());
    return;
  }
  auto xml = fetchSourceConditional(xmltvAddr, xmlEtag, xmlLastMod, cancelled);
  if (!xml) {
    core::logf("playlist refresh: failed to fetch xmltv source {}: {} (keeping last-known-good)", xmltvAddr,
               xml.error());
    return;
  }
  // This exit also skips the account pull, the secondary guides, the fills and the health checks.
  if (m3u->notModified && xml->notModified) {
    core::logLine("playlist refresh: both sources unchanged (304 Not Modified), skipping download/parse");
    return;
  }
  // The whole state is rebuilt from both texts, so an unchanged one is read
  // again in full; its validators stay those of its last successful fetch.
  std::string newM3UEtag = m3u->etag, newM3ULastMod = m3u->lastModified;
  std::string newXmlEtag = xml->etag, newXmlLastMod = xml->lastModified;
  // Both being unchanged was handled above, so at most one source is read again. The empty
  // validators make that request unconditional.
  if (m3u->notModified) {
    auto again = fetchSourceConditional(m3uAddr, "", "", cancelled);
    if (!again) {
      core::logf("playlist refresh: failed to re-fetch m3u source {} after 304: {} (keeping last-known-good)",
                 m3uAddr, again.error());
      return;
    }
    m3u = std::move(again);
    newM3UEtag = m3uEtag;
    newM3ULastMod = m3uLastMod;
  } else if (xml->notModified) {
    auto again = fetchSourceConditional(xmltvAddr, "", "", cancelled);
    if (!again) {
      core::logf("playlist refresh: failed to re-fetch xmltv source {} after 304: {} (keeping last-known-good)",
                 xmltvAddr, again.error());
      return;
    }
    xml = std::move(again);
    newXmlEtag = xmlEtag;
    newXmlLastMod = xmlLastMod;
  }

  // Hashed here because the playlist body is freed and the guide body moved away just below. The
  // guide's hash covers the bytes as fetched, before decompression.
  auto m3uHash = sha256(m3u->body);
  auto xmlHash = sha256(xml->body);

  auto parsed = std::make_shared<playlist::Playlist>(playlist::ParseM3U(m3u->body));
  m3u->body = std::string();  // the entries own their texts; free the source early

  auto text = epg::Decompress(std::move(xml->body), "", xmltvAddr);
  if (!text) {
    core::logf("playlist refresh: failed to parse xmltv from {}: {} (keeping last-known-good)", xmltvAddr,
               text.error());
    return;
  }
  auto xmlText = std::make_shared<const std::string>(std::move(*text));
  auto guide = std::make_shared<const std::vector<epg::GuideChannel>>(epg::extractChannels(*xmlText));

  // Runs before the edits are loaded, so edits it puts in the store take part in this refresh.
  if (hooks_.pullFromAccount) hooks_.pullFromAccount();

  DeltaMap stored;
  if (db_ != nullptr) {
    auto d = db_->GetDeltas();
    if (!d) {
      core::logf("playlist refresh: failed to load deltas: {} (proceeding with no deltas applied)", d.error());
    } else {
      stored = std::move(*d);
    }
  }
  const auto& entries = parsed->Entries;
  Layers layers = buildBaseLayers(stored, entries);

  auto live = std::make_shared<const std::vector<Entry>>(liveEntries(entries));
  core::logf("playlist refresh: computing primary EPG coverage ({} live entries of {} total x {} guide channels)...",
             live->size(), entries.size(), guide->size());
  auto coverageStart = SteadyClock::now();
  // Measured against the primary guide alone with no fills applied; the result is what
  // computeGuideFills works from.
  auto primary = epg::AnalyzeEpgCoverage(*live, *guide, layers.merged);
  core::logf("playlist refresh: primary EPG coverage done in {}", elapsedText(coverageStart));

  auto primaryProgrammes = epg::ExtractProgrammes(xmlText);
  xmlText.reset();  // the programme list keeps the text alive

  SecondaryGuides secondary;
  if (hooks_.fetchSecondaryGuides) secondary = hooks_.fetchSecondaryGuides(ctx_);

  auto now = core::Time::now();
  std::vector<store::EpgFillOverride> fills;
  if (hooks_.computeGuideFills) fills = hooks_.computeGuideFills(primary, secondary, now);
  // recomputeDeltas() reads these back instead of fetching the secondary guides again. Without the
  // hook the stored fills are left as they are.
  if (db_ != nullptr && hooks_.computeGuideFills) {
    if (auto r = db_->SetEpgFillOverrides(fills); !r) {
      core::logf("playlist refresh: failed to persist epg fill overrides: {}", r.error());
    }
  }
  if (!fills.empty()) core::logf("playlist refresh: auto-filled {} EPG gap(s) from secondary source(s)", fills.size());

  // A copy, because the health checks at the end still need the edits without fills. The fills go
  // on in the order secondary, name, OCR; recomputeDeltas() must keep the same order to reach the
  // same result.
  DeltaMap effective = layers.merged;
  {
    std::vector<std::pair<std::string, std::string>> overrideIDs;
    overrideIDs.reserve(fills.size());
    for (const auto& f : fills) overrideIDs.emplace_back(f.ContentID, f.EpgID);
    applyEpgIDLayer(effective, overrideIDs);
  }
  FillLayer nameLayer;
  if (hooks_.nameFills) nameLayer = hooks_.nameFills(entries, now);
  applyEpgIDLayer(effective, nameLayer.epgIDs);
  FillLayer ocrLayer;
  if (hooks_.ocrFills) {
    auto r = hooks_.ocrFills();
    if (!r) {
      core::logf("playlist refresh: failed to load OCR programme fills: {}", r.error());
    } else {
      ocrLayer = std::move(*r);
    }
  }
  applyEpgIDLayer(effective, ocrLayer.epgIDs);

  std::vector<epg::GuideChannel> secondaryChannels;
  for (const auto& [url, channels] : secondary.channelsByURL) {
    secondaryChannels.insert(secondaryChannels.end(), channels.begin(), channels.end());
  }
  // Holds primary and secondary channels but no name or OCR ones, which recomputeDeltas() adds
  // anew each time.
  auto combined = std::make_shared<const std::vector<epg::GuideChannel>>(concatGuides(*guide, secondaryChannels, {}));
  auto finalGuide = concatGuides(*combined, nameLayer.channels, ocrLayer.channels);
  auto base = std::make_shared<epg::ProgrammeList>(std::move(primaryProgrammes));
  // Taken before the secondary programmes are appended, so the closing log line counts the primary
  // guide only.
  const std::size_t primaryProgrammeCount = base->size();
  base->append(secondary.programmes);
  auto served = std::make_shared<const epg::ProgrammeList>(concatProgrammes(*base, nameLayer, ocrLayer));

  core::logf("playlist refresh: computing final EPG coverage ({} live entries of {} total x {} guide channels)...",
             live->size(), entries.size(), finalGuide.size());
  coverageStart = SteadyClock::now();
  auto finalAnalysis = std::make_shared<const epg::CoverageAnalysis>(epg::AnalyzeEpgCoverage(*live, finalGuide, effective));
  core::logf("playlist refresh: final EPG coverage done in {}", elapsedText(coverageStart));

  bool changed = false;
  bool wasLoaded = false;
  std::int64_t version = 0;
  PlaylistDiff diff;
  {
    // The downloads, parsing and coverage analysis are done by now, so readers are held up only
    // for the comparison and the swap, and see either the old state or the new one.
    std::unique_lock lock(mu_);
    // If a server sends the same bytes again with a 200, the state is still replaced, since fills
    // or edits may differ, but the version stays and no diff is made.
    changed = m3uHash != lastM3UHash_ || xmlHash != lastXMLTVHash_;
    if (changed) {
      // Must come before playlist_ is replaced below, as it compares against the old entries.
      diff = diffPlaylists(playlist_->Entries, entries);
      ++syncVersion_;
    }
    version = syncVersion_;
    lastM3UHash_ = m3uHash;
    lastXMLTVHash_ = xmlHash;
    // The validators are stored only together with the state built from them. Saving them earlier
    // would let a refresh that failed halfway be answered with 304 next time, and its content
    // would never be installed.
    lastM3UEtag_ = newM3UEtag;
    lastM3ULastModified_ = newM3ULastMod;
    lastXMLTVEtag_ = newXmlEtag;
    lastXMLTVLastModified_ = newXmlLastMod;
    playlist_ = parsed;
    // Read before it is set, so the first successful load can be told apart below.
    wasLoaded = playlistLoaded_;
    playlistLoaded_ = true;
    guide_ = guide;
    combinedGuide_ = combined;
    analysis_ = finalAnalysis;
    baseProgrammes_ = base;
    programmes_ = served;
    effectiveDeltas_ = std::make_shared<const DeltaMap>(std::move(effective));
    numberSources_ = std::make_shared<const NumberSources>(std::move(layers.numberSources));
    visibility_ = std::make_shared<const VisibilityMap>(std::move(layers.visibility));
  }

  bool newInfoChannel = false;
  if (hooks_.detectInfoChannels) newInfoChannel = hooks_.detectInfoChannels(entries);
  // The first load posts the wake-up even when no new info channel was found.
  if ((newInfoChannel || !wasLoaded) && infoChannelWake_ != nullptr) infoChannelWake_->post();

  if (changed) {
    if (db_ != nullptr) {
      if (auto r = db_->SetSyncVersion(version); !r) {
        core::logf("playlist refresh: failed to persist sync version: {}", r.error());
      }
    }
    core::logf("playlist refresh: version {} — +{} -{} ~{} channels", version, diff.added, diff.removed,
               diff.changed);
  }
  core::logLine(fmt::format(
      "playlist refresh: {} entries, {} guide channels, {} programmes, coverage {}/{} matched ({:.1f}%), {} gaps",
      entries.size(), guide->size(), primaryProgrammeCount, finalAnalysis->MatchedChannelCount,
      finalAnalysis->VisibleChannelCount, finalAnalysis->MatchRate * 100, finalAnalysis->GapCount));

  // Passes the edits without any guide fills, not the effective ones that were installed.
  if (streamHealthChecks_ && hooks_.healthChecks) hooks_.healthChecks(entries, layers.merged);
}

// Applies changed edits without any source download. A failed store or OCR read returns its error
// and leaves the served view as it was, whereas refresh() logs such a failure and carries on.
core::Result<void> playlistState::recomputeDeltas() {
  // Held to the end, so no refresh can install between reading playlist_ and writing what is
  // derived from it. The hooks run under this lock and must not call methods that take mu_.
  std::unique_lock lock(mu_);
  DeltaMap stored;
  if (db_ != nullptr) stored = VEL_TRY(db_->GetDeltas());
  const auto& entries = playlist_->Entries;
  Layers layers = buildBaseLayers(stored, entries);

  DeltaMap effective = std::move(layers.merged);
  if (db_ != nullptr) {
    auto overrides = VEL_TRY(db_->GetEpgFillOverrides());
    std::vector<std::pair<std::string, std::string>> ids;
    ids.reserve(overrides.size());
    for (const auto& [id, o] : overrides) ids.emplace_back(id, o.EpgID);
    applyEpgIDLayer(effective, ids);
  }
  FillLayer nameLayer;
  if (hooks_.nameFills) nameLayer = hooks_.nameFills(entries, core::Time::now());
  applyEpgIDLayer(effective, nameLayer.epgIDs);
  FillLayer ocrLayer;
  if (hooks_.ocrFills) ocrLayer = VEL_TRY(hooks_.ocrFills());
  applyEpgIDLayer(effective, ocrLayer.epgIDs);

  auto effectivePtr = std::make_shared<const DeltaMap>(std::move(effective));
  // Each step that can return an error lies above, so an early return never leaves some members
  // new and others old.
  effectiveDeltas_ = effectivePtr;
  numberSources_ = std::make_shared<const NumberSources>(std::move(layers.numberSources));
  visibility_ = std::make_shared<const VisibilityMap>(std::move(layers.visibility));

  // Built from combinedGuide_ and not from the previous result, so fills that no longer apply
  // disappear.
  auto finalGuide = concatGuides(*combinedGuide_, nameLayer.channels, ocrLayer.channels);
  auto live = liveEntries(entries);
  analysis_ = std::make_shared<const epg::CoverageAnalysis>(epg::AnalyzeEpgCoverage(live, finalGuide, *effectivePtr));
  programmes_ = std::make_shared<const epg::ProgrammeList>(concatProgrammes(*baseProgrammes_, nameLayer, ocrLayer));

  // Raised on every successful call, even if the outcome equals the previous view, because nothing
  // is compared here.
  std::int64_t version = ++syncVersion_;
  if (db_ != nullptr) {
    if (auto r = db_->SetSyncVersion(version); !r) {
      core::logf("recomputeDeltas: failed to persist sync version: {}", r.error());
    }
  }
  return {};
}

void runPlaylistRefreshLoop(const core::Context& ctx, playlistState& state, std::chrono::nanoseconds interval) {
  auto period = std::chrono::duration_cast<SteadyClock::duration>(interval);
  // A zero or negative interval turns the loop off altogether, including the first refresh; it
  // would also break the division below.
  if (period <= SteadyClock::duration::zero()) return;
  // The due time is fixed before the first refresh, so the time that refresh takes counts towards
  // the first period.
  auto next = SteadyClock::now() + period;
  state.refresh();
  while (!ctx.done()) {
    // A ticker keeps at most one tick pending: ticks missed while a refresh
    // ran collapse into one immediate refresh.
    auto now = SteadyClock::now();
    if (now < next) {
      if (ctx.waitUntil(next)) return;
      now = SteadyClock::now();
    }
    // Keeps the due times on the original grid. With a period of 10 minutes, a tick due at minute
    // 10 and the clock at 35, missed is 2 and next becomes 40: one refresh runs now and the
    // following one at 40. On time, missed is 0 and next moves by one period.
    auto missed = (now - next) / period;
    next += period * (missed + 1);
    state.refresh();
  }
}

}  // namespace veltrano::server
