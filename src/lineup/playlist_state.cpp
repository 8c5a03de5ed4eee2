#include "lineup/playlist_state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <mutex>

#include "core/duration.h"
#include "core/memory.h"
#include "core/quote.h"
#include "epg/coverage.h"
#include "epg/decompress.h"
#include "epg/xmltv.h"
#include "playlist/m3u.h"
#include "lineup/source_fetch.h"

namespace veltrano::lineup {

using playlist::DeltaMap;
using playlist::Entry;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string elapsedText(SteadyClock::time_point since) {
  auto d = std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - since);
  return core::formatDuration(d);
}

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

// The base programmes themselves when no fill adds any: a copy of a large
// guide costs more than the rest of a recompute.
std::shared_ptr<const epg::ProgrammeList> servedProgrammes(const std::shared_ptr<const epg::ProgrammeList>& base,
                                                           const FillLayer& name, const FillLayer& ocr) {
  if (name.programmes.empty() && ocr.programmes.empty()) return base;
  auto out = std::make_shared<epg::ProgrammeList>(*base);
  out->append(name.programmes);
  out->append(ocr.programmes);
  return out;
}

std::string hexDigest(const std::array<unsigned char, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

template <class T>
void appendOptional(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out.push_back('\x01');
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    out.append(std::to_string(v->size())).push_back(':');
    out.append(*v);
  } else {
    out.append(std::to_string(static_cast<std::int64_t>(*v)));
  }
  out.push_back('\x02');
}

template <class Map>
std::vector<const typename Map::value_type*> sortedByKey(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

template <class T>
bool sameContent(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Builds that find a newer stored change before they install try again this
// often at most; a change that keeps arriving is read by its own recompute.
constexpr int kBuildAttempts = 3;

}  // namespace

playlistState::playlistState(std::string m3uSource, std::string xmltvSource, store::Store* db)
    : db_(db), m3uSource_(std::move(m3uSource)), xmltvSource_(std::move(xmltvSource)) {
  base_.playlist = std::make_shared<const playlist::Playlist>();
  base_.live = std::make_shared<const std::vector<Entry>>();
  base_.guide = std::make_shared<const std::vector<epg::GuideChannel>>();
  base_.combinedGuide = base_.guide;
  base_.programmes = std::make_shared<const epg::ProgrammeList>();
  view_.deltas = std::make_shared<const DeltaMap>();
  view_.numberSources = std::make_shared<const NumberSources>();
  view_.visibility = std::make_shared<const VisibilityMap>();
  view_.analysis = std::make_shared<const epg::CoverageAnalysis>();
  view_.programmes = base_.programmes;
  if (db_ != nullptr) {
    auto v = db_->GetSyncVersion();
    if (!v) {
      core::logf("newPlaylistState: failed to load persisted sync version: {} (starting from 0)", v.error());
    } else if (v->has_value()) {
      syncVersion_ = **v;
      auto h = db_->GetSyncContentHash();
      if (!h) {
        core::logf("newPlaylistState: failed to load the digest of the sync version: {}", h.error());
      } else {
        storedContentHash_ = std::move(*h);
      }
    }
  }
}

std::string playlistState::contentHash(const View& view, const std::array<unsigned char, 32>& m3uHash,
                                       const std::array<unsigned char, 32>& xmlHash) {
  // Length-prefixed and marked fields, so no two views share a text.
  std::string text = hexDigest(m3uHash) + hexDigest(xmlHash);
  for (const auto* kv : sortedByKey(*view.deltas)) {
    const playlist::Delta& d = kv->second;
    text.append(std::to_string(kv->first.size())).push_back(':');
    text.append(kv->first);
    appendOptional(text, d.DisplayName);
    appendOptional(text, d.GroupTitle);
    appendOptional(text, d.ChannelNumber);
    appendOptional(text, d.Hidden);
    appendOptional(text, d.Favorite);
    appendOptional(text, d.LogoURL);
    appendOptional(text, d.EpgID);
  }
  text.push_back('\x03');
  for (const auto* kv : sortedByKey(*view.numberSources)) {
    text.append(std::to_string(kv->first.size())).push_back(':');
    text.append(kv->first).append(kv->second).push_back('\x02');
  }
  text.push_back('\x03');
  for (const auto* kv : sortedByKey(*view.visibility)) {
    text.append(std::to_string(kv->first.size())).push_back(':');
    text.append(kv->first);
    text.push_back(kv->second.CategoryHidden ? '1' : '0');
    appendOptional(text, kv->second.Manual);
  }
  text.push_back('\x03');
  text.append(std::to_string(view.programmes->size()));
  return hexDigest(sha256(text));
}

bool playlistState::View::sameAs(const View& other) const {
  return sameContent(deltas, other.deltas) && sameContent(numberSources, other.numberSources) &&
         sameContent(visibility, other.visibility) && programmes->size() == other.programmes->size() &&
         sameContent(analysis, other.analysis);
}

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
  ++sourcesGeneration_;
}

void playlistState::setSources(std::string m3u, std::string xmltv) {
  setSourcesNoRefresh(std::move(m3u), std::move(xmltv));
  sourcesPending_.store(true);
  if (!servePendingSources()) core::logLine("playlist refresh: already in progress, skipping this trigger");
}

void playlistState::refresh() {
  {
    std::unique_lock refreshing(refreshMu_, std::try_to_lock);
    if (!refreshing.owns_lock()) {
      if (isConfigured()) core::logLine("playlist refresh: already in progress, skipping this trigger");
      return;
    }
    refreshLocked();
  }
  (void)servePendingSources();
}

bool playlistState::servePendingSources() {
  while (sourcesPending_.load() && !ctx_.done()) {
    std::unique_lock refreshing(refreshMu_, std::try_to_lock);
    // The refresh that holds it reads the new addresses when it ends.
    if (!refreshing.owns_lock()) return false;
    if (!sourcesPending_.exchange(false)) break;
    refreshLocked();
  }
  return true;
}

LoadState playlistState::initialLoadState() const noexcept {
  bool configured, loaded;
  {
    std::shared_lock lock(mu_);
    configured = !m3uSource_.empty() && !xmltvSource_.empty();
    loaded = playlistLoaded_;
  }
  if (!configured || loaded) return {};
  if (refreshInFlight_.load() || !refreshAttempted_.load()) return {.loading = true};
  return {.loadFailed = true};
}

ViewSnapshot playlistState::snapshot() const {
  std::shared_lock lock(mu_);
  return ViewSnapshot{base_.playlist,   view_.analysis,   view_.deltas, view_.numberSources,
                      view_.visibility, view_.programmes, syncVersion_};
}

std::shared_ptr<const DeltaMap> playlistState::effectiveDeltasSnapshot() const {
  std::shared_lock lock(mu_);
  return view_.deltas;
}

std::shared_ptr<const NumberSources> playlistState::numberSourcesSnapshot() const {
  std::shared_lock lock(mu_);
  return view_.numberSources;
}

std::shared_ptr<const VisibilityMap> playlistState::visibilitySnapshot() const {
  std::shared_lock lock(mu_);
  return view_.visibility;
}

std::shared_ptr<const epg::ProgrammeList> playlistState::programmesSnapshot() const {
  std::shared_lock lock(mu_);
  return view_.programmes;
}

std::string playlistState::refreshWarning() const {
  std::shared_lock lock(mu_);
  return refreshWarning_;
}

std::int64_t playlistState::syncVersion() const {
  std::shared_lock lock(mu_);
  return syncVersion_;
}

playlistState::Base playlistState::baseSnapshot() const {
  std::shared_lock lock(mu_);
  return base_;
}

playlistState::View playlistState::viewSnapshot() const {
  std::shared_lock lock(mu_);
  return view_;
}

core::Result<void> playlistState::persistVersion(std::int64_t version, std::string_view contentHash) const {
  if (db_ == nullptr) return {};
  VEL_TRY(db_->SetSyncVersion(version));
  // Without the digest the next start only raises the version once more.
  if (!contentHash.empty()) {
    if (auto r = db_->SetSyncContentHash(version, contentHash); !r) {
      core::logf("failed to persist the digest of sync version {}: {}", version, r.error());
    }
  }
  return {};
}

core::Result<void> playlistState::bumpSyncVersion() {
  std::lock_guard build(buildMu_);
  std::int64_t v = syncVersion() + 1;
  if (auto r = persistVersion(v, ""); !r) {
    return core::fail(core::Error::wrap(fmt::format("failed to persist sync version: {}", r.error().message()),
                                        r.error()));
  }
  std::unique_lock lock(mu_);
  syncVersion_ = v;
  return {};
}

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

std::pair<DeltaMap, NumberSources> playlistState::mergeNumbering(const DeltaMap& deltas,
                                                                 const std::vector<Entry>& entries) const {
  if (hooks_.mergeNumbering) return hooks_.mergeNumbering(deltas, entries);
  NumberSources sources;
  for (const auto& [id, d] : deltas) {
    if (d.ChannelNumber.has_value()) sources[id] = "manual";
  }
  return {deltas, std::move(sources)};
}

playlistState::Layers playlistState::buildBaseLayers(const DeltaMap& stored, const std::vector<Entry>& entries) const {
  Layers layers;
  // One read of the categories for both layers: when it fails, nothing is
  // category-hidden and the stored edits are used as they are.
  std::optional<HiddenSets> hidden;
  if (db_ != nullptr) {
    auto lists = db_->GetHiddenCategories();
    if (!lists) {
      core::logf("hiddenCategorySets: failed to load hidden categories: {}", lists.error());
      core::logf("mergeHiddenCategoriesIntoDeltas: failed to load hidden categories: {} (skipping)", lists.error());
    } else {
      std::unordered_map<std::string, std::vector<std::string>> byType(lists->begin(), lists->end());
      hidden = hiddenSetsFromLists(byType);
    }
  }
  layers.visibility = computeVisibility(hidden.value_or(HiddenSets{}), stored, entries);
  auto [merged, sources] =
      hidden.has_value() ? mergeNumbering(mergeHiddenCategories(*hidden, stored, entries), entries)
                         : mergeNumbering(stored, entries);
  layers.merged = std::move(merged);
  layers.numberSources = std::move(sources);
  return layers;
}

core::Result<playlistState::EpgIDs> playlistState::storedFillIDs() const {
  EpgIDs ids;
  if (db_ == nullptr) return ids;
  auto overrides = VEL_TRY(db_->GetEpgFillOverrides());
  ids.reserve(overrides.size());
  for (const auto& [id, o] : overrides) ids.emplace_back(id, o.EpgID);
  return ids;
}

core::Result<playlistState::View> playlistState::buildView(const Base& base, const FillIDs& fillIDs,
                                                           bool tolerateStoreErrors) const {
  DeltaMap stored;
  if (db_ != nullptr) {
    auto d = db_->GetDeltas();
    if (d) {
      stored = std::move(*d);
    } else if (tolerateStoreErrors) {
      core::logf("playlist refresh: failed to load deltas: {} (proceeding with no deltas applied)", d.error());
    } else {
      return core::fail(d.error());
    }
  }
  const auto& entries = base.playlist->Entries;
  Layers layers = buildBaseLayers(stored, entries);

  DeltaMap effective = layers.merged;
  applyEpgIDLayer(effective, VEL_TRY(fillIDs(base, layers.merged)));
  FillLayer nameLayer;
  if (hooks_.nameFills) nameLayer = hooks_.nameFills(entries, core::Time::now());
  applyEpgIDLayer(effective, nameLayer.epgIDs);
  FillLayer ocrLayer;
  if (hooks_.ocrFills) {
    auto r = hooks_.ocrFills();
    if (r) {
      ocrLayer = std::move(*r);
    } else if (tolerateStoreErrors) {
      core::logf("playlist refresh: failed to load OCR programme fills: {}", r.error());
    } else {
      return core::fail(r.error());
    }
  }
  applyEpgIDLayer(effective, ocrLayer.epgIDs);

  View view;
  view.programmes = servedProgrammes(base.programmes, nameLayer, ocrLayer);
  const bool extraChannels = !nameLayer.channels.empty() || !ocrLayer.channels.empty();
  auto finalGuide = extraChannels ? concatGuides(*base.combinedGuide, nameLayer.channels, ocrLayer.channels)
                                  : std::vector<epg::GuideChannel>{};
  const auto& guide = extraChannels ? finalGuide : *base.combinedGuide;
  if (tolerateStoreErrors) {
    core::logf("playlist refresh: computing final EPG coverage ({} live entries of {} total x {} guide channels)...",
               base.live->size(), entries.size(), guide.size());
  }
  auto coverageStart = SteadyClock::now();
  view.analysis = std::make_shared<const epg::CoverageAnalysis>(
      epg::AnalyzeEpgCoverage(*base.live, guide, effective, view.programmes->items(), core::Time::now()));
  if (tolerateStoreErrors) core::logf("playlist refresh: final EPG coverage done in {}", elapsedText(coverageStart));
  view.deltas = std::make_shared<const DeltaMap>(std::move(effective));
  view.numberSources = std::make_shared<const NumberSources>(std::move(layers.numberSources));
  view.visibility = std::make_shared<const VisibilityMap>(std::move(layers.visibility));
  return view;
}

core::Result<std::pair<playlistState::View, std::uint64_t>> playlistState::buildCurrentView(
    const Base& base, const FillIDs& fillIDs, bool tolerateStoreErrors) const {
  for (int attempt = 1;; ++attempt) {
    // Read before the store: a change stored after this point raises it.
    std::uint64_t generation = generation_.load();
    View view = VEL_TRY(buildView(base, fillIDs, tolerateStoreErrors));
    if (generation_.load() == generation || attempt == kBuildAttempts) return std::pair{std::move(view), generation};
  }
}

void playlistState::refreshLocked() {
  std::uint64_t sourcesGeneration = sourcesGeneration_.load();
  auto [m3uAddr, xmltvAddr] = sourcesSnapshot();
  if (m3uAddr.empty() || xmltvAddr.empty()) return;

  refreshInFlight_.store(true);
  auto started = SteadyClock::now();
  // Every way out logs the duration and clears the in-flight flag.
  struct Finish {
    playlistState* self;
    SteadyClock::time_point started;
    ~Finish() {
      // The fetched bodies and the replaced line-up are free by now.
      core::releaseFreeMemory();
      core::logf("playlist refresh: finished in {}", elapsedText(started));
      self->refreshAttempted_.store(true);
      self->refreshInFlight_.store(false);
    }
  } finish{this, started};

  core::logLine("playlist refresh: starting");
  SourceBodies bodies;
  RefreshOutcome outcome = fetchBodies(m3uAddr, xmltvAddr, bodies);
  if (outcome == RefreshOutcome::Installed) {
    outcome = installBodies(m3uAddr, xmltvAddr, sourcesGeneration, std::move(bodies));
  }
  if (outcome == RefreshOutcome::Rejected) installSavedSources(m3uAddr, xmltvAddr, sourcesGeneration);
}

// Installed here means "both bodies are in hand".
playlistState::RefreshOutcome playlistState::fetchBodies(const std::string& m3uAddr, const std::string& xmltvAddr,
                                                         SourceBodies& out) {
  std::string m3uEtag, m3uLastMod, xmlEtag, xmlLastMod;
  {
    std::shared_lock lock(mu_);
    m3uEtag = lastM3UEtag_;
    m3uLastMod = lastM3ULastModified_;
    xmlEtag = lastXMLTVEtag_;
    xmlLastMod = lastXMLTVLastModified_;
  }
  auto cancelled = [ctx = ctx_] { return ctx.done(); };
  const std::uint64_t m3uCap = limits_.maxPlaylistBytes;
  const std::uint64_t xmlCap = limits_.maxFetchedGuideBytes();

  auto m3u = fetchSourceConditional(m3uAddr, m3uEtag, m3uLastMod, cancelled, m3uCap);
  if (!m3u) {
    core::logf("playlist refresh: failed to fetch m3u source {}: {} (keeping last-known-good)", m3uAddr, m3u.error());
    return RefreshOutcome::Rejected;
  }
  auto xml = fetchSourceConditional(xmltvAddr, xmlEtag, xmlLastMod, cancelled, xmlCap);
  if (!xml) {
    core::logf("playlist refresh: failed to fetch xmltv source {}: {} (keeping last-known-good)", xmltvAddr,
               xml.error());
    return RefreshOutcome::Rejected;
  }
  if (m3u->notModified && xml->notModified) {
    core::logLine("playlist refresh: both sources unchanged (304 Not Modified), skipping download/parse");
    return RefreshOutcome::Unchanged;
  }
  // The whole state is rebuilt from both texts, so an unchanged one is read
  // again in full; its validators stay those of its last successful fetch.
  out.m3uEtag = m3u->etag;
  out.m3uLastModified = m3u->lastModified;
  out.xmltvEtag = xml->etag;
  out.xmltvLastModified = xml->lastModified;
  if (m3u->notModified) {
    auto again = fetchSourceConditional(m3uAddr, "", "", cancelled, m3uCap);
    if (!again) {
      core::logf("playlist refresh: failed to re-fetch m3u source {} after 304: {} (keeping last-known-good)",
                 m3uAddr, again.error());
      return RefreshOutcome::Rejected;
    }
    m3u = std::move(again);
    out.m3uEtag = m3uEtag;
    out.m3uLastModified = m3uLastMod;
  } else if (xml->notModified) {
    auto again = fetchSourceConditional(xmltvAddr, "", "", cancelled, xmlCap);
    if (!again) {
      core::logf("playlist refresh: failed to re-fetch xmltv source {} after 304: {} (keeping last-known-good)",
                 xmltvAddr, again.error());
      return RefreshOutcome::Rejected;
    }
    xml = std::move(again);
    out.xmltvEtag = xmlEtag;
    out.xmltvLastModified = xmlLastMod;
  }
  out.m3u = std::move(m3u->body);
  out.xmltv = std::move(xml->body);
  return RefreshOutcome::Installed;
}

void playlistState::installSavedSources(const std::string& m3uAddr, const std::string& xmltvAddr,
                                        std::uint64_t sourcesGeneration) {
  if (savedSourcesPath_.empty() || ctx_.done()) return;
  {
    std::shared_lock lock(mu_);
    if (playlistLoaded_) return;  // a served line-up is never swapped for an older copy
  }
  auto saved = readSavedSources(savedSourcesPath_, savedSourcesKey(m3uAddr, xmltvAddr), limits_);
  if (!saved) {
    core::logf("playlist refresh: failed to read the saved copy of the last good sources: {}", saved.error());
    return;
  }
  if (!saved->has_value()) return;
  core::logf("playlist refresh: sources unavailable; using the saved copy of the last good sources from {}",
             core::formatRFC3339((*saved)->savedAt));
  SourceBodies bodies{.m3u = std::move((*saved)->m3u), .xmltv = std::move((*saved)->xmltv), .fromSaved = true};
  saved = std::optional<SavedSources>{};
  (void)installBodies(m3uAddr, xmltvAddr, sourcesGeneration, std::move(bodies));
}

playlistState::RefreshOutcome playlistState::installBodies(const std::string& m3uAddr, const std::string& xmltvAddr,
                                                           std::uint64_t sourcesGeneration, SourceBodies bodies) {
  // Shutdown does not wait for parsing that nobody will see.
  if (ctx_.done()) return RefreshOutcome::Cancelled;

  auto m3uHash = sha256(bodies.m3u);
  auto xmlHash = sha256(bodies.xmltv);
  std::size_t installedEntries = 0, installedLive = 0, installedChannels = 0, installedProgrammes = 0;
  bool loaded = false, sameAsInstalled = false;
  {
    std::shared_lock lock(mu_);
    installedEntries = base_.playlist->Entries.size();
    installedLive = base_.live->size();
    installedChannels = base_.guide->size();
    installedProgrammes = base_.primaryProgrammeCount;
    loaded = playlistLoaded_;
    sameAsInstalled = m3uHash == lastM3UHash_ && xmlHash == lastXMLTVHash_;
  }
  // Before anything is installed, a saved copy stands for the line-up the
  // household had: an empty answer must not replace it either.
  const std::string savedKey = savedSourcesPath_.empty() ? std::string() : savedSourcesKey(m3uAddr, xmltvAddr);
  const bool savedStandsIn = !loaded && !bodies.fromSaved && !savedSourcesPath_.empty() &&
                             hasSavedSources(savedSourcesPath_, savedKey);

  if (!looksLikeM3U(bodies.m3u)) {
    core::logf("playlist refresh: failed to parse m3u from {}: {} (keeping last-known-good)", m3uAddr,
               "not an M3U playlist (no #EXTM3U header and no #EXTINF entry)");
    return RefreshOutcome::Rejected;
  }
  // Kept compressed until it is installed, then saved for the next start.
  const bool save = !bodies.fromSaved && !savedSourcesPath_.empty() && !sameAsInstalled;
  std::string packedM3U, packedXMLTV;
  if (save) {
    if (auto p = packSavedBody(bodies.m3u); p) packedM3U = std::move(*p);
  }

  auto parsed = std::make_shared<playlist::Playlist>(playlist::ParseM3U(bodies.m3u));
  bodies.m3u = std::string();  // the entries own their texts; free the source early
  if (parsed->Entries.empty() && (installedEntries > 0 || savedStandsIn)) {
    core::logf("playlist refresh: failed to parse m3u from {}: {} (keeping last-known-good)", m3uAddr,
               installedEntries > 0
                   ? fmt::format("the playlist has no entries, the installed one has {}", installedEntries)
                   : std::string("the playlist has no entries, the saved copy has some"));
    return RefreshOutcome::Rejected;
  }
  if (ctx_.done()) return RefreshOutcome::Cancelled;

  // A gzip body is inflated from a view, so the bytes as fetched can be saved.
  core::Result<std::string> text = std::string();
  if (epg::shouldGunzip(bodies.xmltv, "", xmltvAddr)) {
    text = epg::gunzip(bodies.xmltv, limits_.maxGuideBytes);
    if (save && text) packedXMLTV = std::move(bodies.xmltv);
    bodies.xmltv = std::string();
  } else {
    text = std::move(bodies.xmltv);
  }
  if (!text) {
    core::logf("playlist refresh: failed to parse xmltv from {}: {} (keeping last-known-good)", xmltvAddr,
               text.error());
    return RefreshOutcome::Rejected;
  }
  if (ctx_.done()) return RefreshOutcome::Cancelled;
  if (save && packedXMLTV.empty()) {
    if (auto p = packSavedBody(*text); p) packedXMLTV = std::move(*p);
  }
  auto xmlText = std::make_shared<const std::string>(std::move(*text));
  auto guide = std::make_shared<const std::vector<epg::GuideChannel>>(epg::extractChannels(*xmlText));
  if (ctx_.done()) return RefreshOutcome::Cancelled;

  auto primaryProgrammes = epg::ExtractProgrammes(xmlText);
  xmlText.reset();  // the programme list keeps the text alive
  if (guide->empty() && primaryProgrammes.size() == 0 && (installedChannels > 0 || installedProgrammes > 0)) {
    core::logf("playlist refresh: failed to parse xmltv from {}: {} (keeping last-known-good)", xmltvAddr,
               fmt::format("the guide has no channel and no programme, the installed one has {} channel(s) and {} "
                           "programme(s)",
                           installedChannels, installedProgrammes));
    return RefreshOutcome::Rejected;
  }
  if (ctx_.done()) return RefreshOutcome::Cancelled;

  if (hooks_.pullFromAccount) hooks_.pullFromAccount();

  SecondaryGuides secondary;
  if (hooks_.fetchSecondaryGuides) secondary = hooks_.fetchSecondaryGuides(ctx_);
  if (ctx_.done()) return RefreshOutcome::Cancelled;

  Base base;
  base.playlist = parsed;
  base.live = std::make_shared<const std::vector<Entry>>(liveEntries(parsed->Entries));
  base.guide = guide;
  std::vector<epg::GuideChannel> secondaryChannels;
  for (const auto& [url, channels] : secondary.channelsByURL) {
    secondaryChannels.insert(secondaryChannels.end(), channels.begin(), channels.end());
  }
  base.combinedGuide = secondaryChannels.empty()
                           ? guide
                           : std::make_shared<const std::vector<epg::GuideChannel>>(
                                 concatGuides(*guide, secondaryChannels, {}));
  auto programmes = std::make_shared<epg::ProgrammeList>(std::move(primaryProgrammes));
  const std::size_t primaryProgrammeCount = programmes->size();
  programmes->append(secondary.programmes);
  base.programmes = programmes;
  base.primaryProgrammeCount = primaryProgrammeCount;

  // The primary coverage of the merged edits decides the secondary-guide
  // fills; without that step the stored fills are used, as a recompute does.
  FillIDs fillIDs = [this, &secondary](const Base& b, const DeltaMap& merged) -> core::Result<EpgIDs> {
    core::logf(
        "playlist refresh: computing primary EPG coverage ({} live entries of {} total x {} guide channels)...",
        b.live->size(), b.playlist->Entries.size(), b.guide->size());
    auto coverageStart = SteadyClock::now();
    auto primary = epg::AnalyzeEpgCoverage(*b.live, *b.guide, merged);
    core::logf("playlist refresh: primary EPG coverage done in {}", elapsedText(coverageStart));
    if (!hooks_.computeGuideFills) {
      auto stored = storedFillIDs();
      if (!stored) {
        core::logf("playlist refresh: failed to load epg fill overrides: {}", stored.error());
        return EpgIDs{};
      }
      return stored;
    }
    auto fills = hooks_.computeGuideFills(primary, secondary, core::Time::now());
    if (db_ != nullptr) {
      if (auto r = db_->SetEpgFillOverrides(fills); !r) {
        core::logf("playlist refresh: failed to persist epg fill overrides: {}", r.error());
      }
    }
    if (!fills.empty()) {
      core::logf("playlist refresh: auto-filled {} EPG gap(s) from secondary source(s)", fills.size());
    }
    EpgIDs ids;
    ids.reserve(fills.size());
    for (const auto& f : fills) ids.emplace_back(f.ContentID, f.EpgID);
    return ids;
  };

  // Providers do shrink their lists, so it is installed; but a line-up that
  // loses most of its channels at once is worth a word to the household.
  std::string warning;
  if (const std::size_t live = base.live->size(); live * 2 < installedLive) {
    warning = fmt::format("the playlist shrank from {} to {} live channels", installedLive, live);
    core::logf("playlist refresh: {}", warning);
  }

  bool changed = false;
  bool wasLoaded = false;
  std::int64_t version = 0;
  PlaylistDiff diff;
  View replaced;
  {
    std::lock_guard build(buildMu_);
    auto built = buildCurrentView(base, fillIDs, /*tolerateStoreErrors=*/true);
    if (!built) return RefreshOutcome::Cancelled;  // only a store error can end it, and those are tolerated
    auto& [view, generation] = *built;
    if (sourcesGeneration_.load() != sourcesGeneration) {
      core::logLine("playlist refresh: sources changed while refreshing, not installing what was read");
      return RefreshOutcome::Cancelled;
    }
    View installed = viewSnapshot();
    Base installedBase = baseSnapshot();
    bool sourcesChanged = false;
    {
      std::shared_lock lock(mu_);
      sourcesChanged = m3uHash != lastM3UHash_ || xmlHash != lastXMLTVHash_;
    }
    // A view that serves something else gets a new version even when the
    // sources are unchanged, so an app never keeps a line-up we no longer serve.
    changed = sourcesChanged || !view.sameAs(installed);
    const std::string hash = contentHash(view, m3uHash, xmlHash);
    if (changed && !storedContentHash_.empty()) {
      // The first line-up after a start: the same content as the version
      // stored before keeps it, so apps do not download it all again.
      std::shared_lock lock(mu_);
      if (!playlistLoaded_ && hash == storedContentHash_) changed = false;
    }
    storedContentHash_.clear();
    version = syncVersion() + (changed ? 1 : 0);
    if (sourcesChanged && changed) diff = diffPlaylists(installedBase.playlist->Entries, parsed->Entries);
    if (changed) {
      if (auto r = persistVersion(version, hash); !r) {
        core::logf("playlist refresh: failed to persist sync version: {}", r.error());
      }
    }
    {
      std::unique_lock lock(mu_);
      syncVersion_ = version;
      lastM3UHash_ = m3uHash;
      lastXMLTVHash_ = xmlHash;
      lastM3UEtag_ = bodies.m3uEtag;
      lastM3ULastModified_ = bodies.m3uLastModified;
      lastXMLTVEtag_ = bodies.xmltvEtag;
      lastXMLTVLastModified_ = bodies.xmltvLastModified;
      wasLoaded = playlistLoaded_;
      playlistLoaded_ = true;
      refreshWarning_ = std::move(warning);
      std::swap(base_, base);  // the old base is freed after the lock
      std::swap(view_, view);
      installedGeneration_ = generation;
    }
    replaced = std::move(view);
  }
  // The replaced line-up is freed here, without any lock.
  base = Base{};
  replaced = View{};
  if (!packedM3U.empty() && !packedXMLTV.empty()) {
    if (auto r = writeSavedSources(savedSourcesPath_, savedKey, packedM3U, packedXMLTV); !r) {
      core::logf("playlist refresh: failed to save the last good sources: {}", r.error());
    }
  }

  const auto& entries = parsed->Entries;
  bool newInfoChannel = false;
  if (hooks_.detectInfoChannels) newInfoChannel = hooks_.detectInfoChannels(entries);
  if ((newInfoChannel || !wasLoaded) && infoChannelWake_ != nullptr) infoChannelWake_->post();

  if (changed) {
    core::logf("playlist refresh: version {} — +{} -{} ~{} channels", version, diff.added, diff.removed,
               diff.changed);
  }
  auto analysis = snapshot().analysis;
  core::logLine(fmt::format(
      "playlist refresh: {} entries, {} guide channels, {} programmes, coverage {}/{} matched ({:.1f}%), {} gaps",
      entries.size(), guide->size(), primaryProgrammeCount, analysis->MatchedChannelCount,
      analysis->VisibleChannelCount, analysis->MatchRate * 100, analysis->GapCount));

  if (streamHealthChecks_ && hooks_.healthChecks) hooks_.healthChecks(entries, *effectiveDeltasSnapshot());
  return RefreshOutcome::Installed;
}

core::Result<void> playlistState::recomputeDeltas() {
  // This change is stored; every build that reads the store from now on
  // sees it.
  const std::uint64_t mine = ++generation_;
  std::lock_guard build(buildMu_);
  {
    std::shared_lock lock(mu_);
    if (installedGeneration_ >= mine) return {};  // a build since then read it and installed
  }
  Base base = baseSnapshot();
  FillIDs fillIDs = [this](const Base&, const DeltaMap&) { return storedFillIDs(); };
  auto [view, generation] = VEL_TRY(buildCurrentView(base, fillIDs, /*tolerateStoreErrors=*/false));
  const std::int64_t version = syncVersion() + 1;
  std::array<unsigned char, 32> m3uHash, xmlHash;
  {
    std::shared_lock lock(mu_);
    m3uHash = lastM3UHash_;
    xmlHash = lastXMLTVHash_;
  }
  if (auto r = persistVersion(version, contentHash(view, m3uHash, xmlHash)); !r) {
    return core::fail(core::Error::wrap(fmt::format("failed to persist sync version: {}", r.error().message()),
                                        r.error()));
  }
  {
    std::unique_lock lock(mu_);
    std::swap(view_, view);  // the replaced view is freed after the lock
    syncVersion_ = version;
    installedGeneration_ = generation;
  }
  return {};
}

void runPlaylistRefreshLoop(const core::Context& ctx, playlistState& state, std::chrono::nanoseconds interval) {
  auto period = std::chrono::duration_cast<SteadyClock::duration>(interval);
  if (period <= SteadyClock::duration::zero()) return;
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
    auto missed = (now - next) / period;
    next += period * (missed + 1);
    state.refresh();
  }
}

}  // namespace veltrano::lineup
