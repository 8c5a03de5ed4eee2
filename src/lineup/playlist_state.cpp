/*
 * Keeps the served line-up as shared immutable snapshots and replaces them in two ways. A refresh
 * fetches and parses both sources and installs a new base with its view; a recompute rebuilds the
 * view alone from the installed base after a stored edit. One mutex admits a single refresh at a
 * time, another serialises builds, installs and version raises, and the state lock is not held
 * while a view is built. Two counters reveal source changes and stored edits that arrive during
 * the work. When a refresh is rejected, the served line-up stays, or a saved copy stands in if
 * none was loaded yet.
 */
#include "lineup/playlist_state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <tuple>

#include "core/duration.h"
#include "core/memory.h"
#include "core/quote.h"
#include "epg/coverage.h"
#include "lineup/source_fetch.h"
#include "lineup/stream_health.h"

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

// Writes the high half of each byte first, so 0x2f becomes "2f" and 32 bytes give the 64
// characters reserved.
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

// Strings carry their length, so a value that contains a marker byte cannot be mistaken for a
// field's end. "News" becomes 4:News plus the end mark, an empty string 0: plus the end mark, and
// an absent value the lone byte 1, which keeps "cleared to empty" apart from "not set".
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

// A hash map's iteration order can differ between two maps with equal content, which would give
// them different digests. The result points into the map, so the map must outlive it and stay
// unchanged meanwhile.
template <class Map>
std::vector<const typename Map::value_type*> sortedByKey(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

std::string elapsedText(SteadyClock::time_point since) {
  auto d = std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - since);
  return core::formatDuration(d);
}

// Keeps the order of the source. The copy serves as the base's live list, which coverage and the
// check for a shrunken line-up use instead of filtering again.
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
  // Reserving the sum lets the three inserts run without moving channels already copied.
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
  // The base list is shared with readers and with later recomputes, so fills go into a copy.
  // Appended to the base itself, they would pile up with each rebuild.
  auto out = std::make_shared<epg::ProgrammeList>(*base);
  out->append(name.programmes);
  out->append(ocr.programmes);
  return out;
}

// Equal pointers settle the question without reading the content, two nulls included. A null
// against an object counts as a difference.
template <class T>
bool sameContent(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Builds that find a newer stored change before they install try again this
// often at most; a change that keeps arriving is read by its own recompute.
constexpr int kBuildAttempts = 3;

// The page's words for a source that was read but refused.
std::string plainParseFailure(std::string_view why) {
  // The cases are told apart by the wording of the parse error, and a match inside a longer
  // message is enough. A message reworded in the parser no longer matches here and falls through
  // to the general sentence at the end.
  if (why.find("not an M3U playlist") != std::string_view::npos) {
    return "the playlist address gave something that is not an M3U playlist";
  }
  if (why.find("the playlist has no entries") != std::string_view::npos) {
    return "the playlist came back without any channel, so the last good one is kept";
  }
  if (why.find("no channel and no programme") != std::string_view::npos) {
    return "the guide came back without any channel or programme, so the last good one is kept";
  }
  return fmt::format("the sources could not be read ({})", why);
}

}  // namespace

// Limits are checked before the constructor runs and reads the store, so the rest of the class can
// count on both being positive.
core::Result<std::unique_ptr<playlistState>> playlistState::create(Config config) {
  if (config.limits.maxPlaylistBytes == 0 || config.limits.maxGuideBytes == 0) {
    return core::fail(core::errorf("playlist state: source limits must be positive (playlist {}, guide {})",
                                   config.limits.maxPlaylistBytes, config.limits.maxGuideBytes));
  }
  return std::unique_ptr<playlistState>(new playlistState(std::move(config)));
}

playlistState::playlistState(Config config) : config_(std::move(config)) {
  shared_.withWrite([&](Shared& s) {
    s.m3uSource = config_.m3uSource;
    s.xmltvSource = config_.xmltvSource;
    // Each snapshot pointer starts with an empty object, so readers can dereference what they get
    // before the first line-up is installed. It also lets the first install compare and swap like
    // a later one.
    s.base.playlist = std::make_shared<const playlist::Playlist>();
    s.base.live = std::make_shared<const std::vector<Entry>>();
    s.base.guide = std::make_shared<const std::vector<epg::GuideChannel>>();
    s.base.combinedGuide = s.base.guide;
    s.base.programmes = std::make_shared<const epg::ProgrammeList>();
    s.view.deltas = std::make_shared<const DeltaMap>();
    s.view.numberSources = std::make_shared<const NumberSources>();
    s.view.visibility = std::make_shared<const VisibilityMap>();
    s.view.analysis = std::make_shared<const epg::CoverageAnalysis>();
    s.view.programmes = s.base.programmes;
    s.health = std::make_shared<const HealthMap>();
    // Without a store there is no earlier version to continue from, and the empty digest makes the
    // first install raise the version.
    if (config_.db == nullptr) return;
    auto v = config_.db->GetSyncVersion();
    if (!v) {
      core::logf("newPlaylistState: failed to load persisted sync version: {} (starting from 0)", v.error());
    } else if (v->has_value()) {
      s.syncVersion = **v;
      // The digest matters only together with a stored version. If it cannot be read it stays
      // empty, and the first install then takes a new version instead of keeping the old one.
      auto h = config_.db->GetSyncContentHash();
      if (!h) {
        core::logf("newPlaylistState: failed to load the digest of the sync version: {}", h.error());
      } else {
        storedContentHash_ = std::move(*h);
      }
    }
  });
}

// Digests what an app would be served, as text in a fixed order, so that equal content gives the
// same digest after a restart. Changing the order or adding a field changes the digest of
// unchanged content, and the next start then raises the version once.
std::string playlistState::contentHash(const View& view, const HealthMap& health,
                                       const std::array<unsigned char, 32>& m3uHash,
                                       const std::array<unsigned char, 32>& xmlHash) {
  // Length-prefixed and marked fields, so no two views share a text.
  std::string text = hexDigest(m3uHash) + hexDigest(xmlHash);
  // An id such as "abc" goes in as 3:abc, followed by its seven optional fields in this order. The
  // byte 3 after the loop ends the section, so the sections that follow stay apart.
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
  // Served stream addresses: a start with the checks switched on or off
  // serves other addresses, so it must not keep the version.
  text.push_back('\x03');
  for (const auto* kv : sortedByKey(health)) {
    text.append(std::to_string(kv->first.size())).push_back(':');
    text.append(kv->first);
    text.append(std::to_string(kv->second.ActiveStreamURL.size())).push_back(':');
    text.append(kv->second.ActiveStreamURL);
  }
  return hexDigest(sha256(text));
}

std::string playlistState::refreshWarning() const {
  return shared_.withRead([](const Shared& s) { return s.refreshWarning; });
}

// Decides whether a refresh has to raise the version. Programme lists are compared by length and
// not item by item, in line with contentHash, which takes in the count alone; the other parts are
// compared by content unless both views share the object.
bool playlistState::View::sameAs(const View& other) const {
  return sameContent(deltas, other.deltas) && sameContent(numberSources, other.numberSources) &&
         sameContent(visibility, other.visibility) && programmes->size() == other.programmes->size() &&
         sameContent(analysis, other.analysis);
}

std::pair<std::string, std::string> playlistState::sourcesSnapshot() const {
  return shared_.withRead([](const Shared& s) { return std::pair{s.m3uSource, s.xmltvSource}; });
}

// One address alone does not count: refreshLocked returns without fetching until both are set.
bool playlistState::isConfigured() const {
  return shared_.withRead([](const Shared& s) { return !s.m3uSource.empty() && !s.xmltvSource.empty(); });
}

// The counter rises under the same lock that changes the addresses. A refresh remembers the
// counter from before it read the addresses, and installBase refuses its result once the two
// differ.
void playlistState::setSourcesNoRefresh(std::string m3u, std::string xmltv) {
  shared_.withWrite([&](Shared& s) {
    s.m3uSource = std::move(m3u);
    s.xmltvSource = std::move(xmltv);
    ++sourcesGeneration_;
  });
}

void playlistState::setSources(std::string m3u, std::string xmltv) {
  setSourcesNoRefresh(std::move(m3u), std::move(xmltv));
  // The addresses must be in place before the flag is raised, because the thread that clears the
  // flag reads them right afterwards. If no refresh is running, this thread does the work and
  // returns when it is done; otherwise the flag stays up for the thread that holds the refresh.
  sourcesPending_.store(true);
  if (!servePendingSources()) core::logLine("playlist refresh: already in progress, skipping this trigger");
}

void playlistState::refresh() {
  {
    // A trigger never queues behind a running refresh. The block ends before servePendingSources
    // is called because that method tries to take the same mutex.
    std::unique_lock refreshing(refreshMu_, std::try_to_lock);
    if (!refreshing.owns_lock()) {
      // With an address missing a refresh would do nothing, so a skipped trigger is not worth a
      // log line then.
      if (isConfigured()) core::logLine("playlist refresh: already in progress, skipping this trigger");
      return;
    }
    refreshLocked();
  }
  // A source change that arrived meanwhile is served by the thread that
  // holds the refresh when this one cannot.
  servePendingSources();
}

// Returns false when another thread holds the refresh, with the flag still set for it. The loop is
// needed because addresses can change again during refreshLocked; several changes in that time
// share one flag and so cost one further refresh.
bool playlistState::servePendingSources() {
  while (sourcesPending_.load() && !config_.ctx.done()) {
    std::unique_lock refreshing(refreshMu_, std::try_to_lock);
    // The refresh that holds it reads the new addresses when it ends.
    if (!refreshing.owns_lock()) return false;
    // The flag is cleared before the addresses are read, so a change after this point raises it
    // again and brings another pass. Cleared afterwards, it would swallow that change. If another
    // thread has served the request between the check and the lock, nothing is left to do.
    if (!sourcesPending_.exchange(false)) break;
    refreshLocked();
  }
  return true;
}

// Reports neither loading nor failure when no sources are set or a line-up is already there, even
// if the latest refresh failed.
LoadState playlistState::initialLoadState() const noexcept {
  auto [configured, loaded] = shared_.withRead([](const Shared& s) {
    return std::pair{!s.m3uSource.empty() && !s.xmltvSource.empty(), s.playlistLoaded};
  });
  if (!configured || loaded) return {};
  // The time before the first refresh has ended counts as loading, so a fresh start does not show
  // a failure before it has tried.
  if (refreshInFlight_.load() || !refreshAttempted_.load()) return {.loading = true};
  return {.loadFailed = true};
}

// The pointers are copied under one lock and so belong together. Calling the single getters one
// after another could mix the parts of two installs. The copies keep their objects alive after a
// newer line-up replaces them.
ViewSnapshot playlistState::snapshot() const {
  return shared_.withRead([](const Shared& s) {
    return ViewSnapshot{s.base.playlist,   s.view.analysis,   s.view.deltas, s.view.numberSources,
                        s.view.visibility, s.view.programmes, s.syncVersion};
  });
}

std::shared_ptr<const DeltaMap> playlistState::effectiveDeltasSnapshot() const {
  return shared_.withRead([](const Shared& s) { return s.view.deltas; });
}

std::shared_ptr<const NumberSources> playlistState::numberSourcesSnapshot() const {
  return shared_.withRead([](const Shared& s) { return s.view.numberSources; });
}

std::shared_ptr<const VisibilityMap> playlistState::visibilitySnapshot() const {
  return shared_.withRead([](const Shared& s) { return s.view.visibility; });
}

// The programme list may also hold secondary programmes; the count beside it is that of the
// primary guide alone.
PrimaryGuide playlistState::primaryGuide() const {
  return shared_.withRead([](const Shared& s) {
    return PrimaryGuide{s.installedGuideAddress, s.installedGuideAt, s.base.programmes, s.base.primaryProgrammeCount};
  });
}

// Empty until a refresh ends with something other than cancellation. It has a lock of its own,
// apart from the line-up's state.
std::optional<RefreshReport> playlistState::lastRefresh() const {
  return lastRefresh_.withLock([](const auto& last) { return last; });
}

std::shared_ptr<const epg::ProgrammeList> playlistState::programmesSnapshot() const {
  return shared_.withRead([](const Shared& s) { return s.view.programmes; });
}

std::int64_t playlistState::syncVersion() const {
  return shared_.withRead([](const Shared& s) { return s.syncVersion; });
}

playlistState::Base playlistState::baseSnapshot() const {
  return shared_.withRead([](const Shared& s) { return s.base; });
}

// Fails only when the version itself cannot be stored. Callers that raise the version without
// computing a digest pass an empty one, and without a store there is nothing to do and the call
// succeeds.
core::Result<void> playlistState::persistVersion(std::int64_t version, std::string_view contentHash) const {
  if (config_.db == nullptr) return {};
  VEL_TRY(config_.db->SetSyncVersion(version));
  // Without the digest the next start only raises the version once more.
  if (!contentHash.empty()) {
    if (auto r = config_.db->SetSyncContentHash(version, contentHash); !r) {
      core::logf("failed to persist the digest of sync version {}: {}", version, r.error());
    }
  }
  return {};
}

core::Result<void> playlistState::bumpSyncVersion() {
  // The version is read here and written further down. Without the build lock an install in
  // between could also go from 41 to 42, and one of the two raises would be lost to the apps.
  std::lock_guard build(buildMu_);
  std::int64_t v = syncVersion() + 1;
  // Stored before it is served, so a failed write leaves the served version where it was.
  if (auto r = persistVersion(v, ""); !r) {
    return core::fail(core::Error::wrap(fmt::format("failed to persist sync version: {}", r.error().message()),
                                        r.error()));
  }
  shared_.withWrite([v](Shared& s) { s.syncVersion = v; });
  return {};
}

std::shared_ptr<const HealthMap> playlistState::servedHealth() const {
  return shared_.withRead([](const Shared& s) { return s.health; });
}

std::shared_ptr<const HealthMap> playlistState::loadServedHealth(const std::vector<Entry>& entries) const {
  // An empty map means no address is overridden. Callers dereference the result, so it is never
  // null.
  if (!config_.streamHealthChecks || config_.db == nullptr) return std::make_shared<const HealthMap>();
  auto records = config_.db->GetChannelHealth();
  if (!records) {
    core::logf("health: failed to load the stream health records: {} (serving the first addresses)", records.error());
    return std::make_shared<const HealthMap>();
  }
  return std::make_shared<const HealthMap>(servedOverrides(entries, *records));
}

// Updates the override of one channel without rebuilding the view. The build lock keeps an install
// from replacing the health map between the copy taken here and the swap below, which would bring
// back overrides of the old line-up.
core::Result<void> playlistState::serveHealthRecord(const std::string& baseContentID,
                                                    const std::string& activeStreamURL) {
  std::lock_guard build(buildMu_);
  auto [playlist, current] = shared_.withRead([](const Shared& s) { return std::pair{s.base.playlist, s.health}; });
  // Readers may still hold the current map, so the change is made in a copy.
  HealthMap next = *current;
  if (config_.streamHealthChecks) {
    HealthMap record{{baseContentID, store::ChannelHealthStatus{.BaseContentID = baseContentID,
                                                                .ActiveStreamURL = activeStreamURL}}};
    HealthMap served = servedOverrides(playlist->Entries, record);
    // merge keeps a key that is already present, so the old override has to go first or the new
    // address would be ignored. When servedOverrides gives nothing for the record, the erase alone
    // returns the channel to its first address.
    next.erase(baseContentID);
    next.merge(served);
  }
  // Raised even when the served address stays: apps learn of a change of
  // the record (a first check included) at their next sync.
  const std::int64_t v = syncVersion() + 1;
  if (auto r = persistVersion(v, ""); !r) {
    return core::fail(core::Error::wrap(fmt::format("failed to persist sync version: {}", r.error().message()),
                                        r.error()));
  }
  auto health = std::make_shared<const HealthMap>(std::move(next));
  shared_.withWrite([&](Shared& s) {
    s.syncVersion = v;
    s.health = std::move(health);
  });
  return {};
}

// The caller's name serves only the log line. No store and a failed read both give empty sets, so
// nothing is hidden by category.
HiddenSets playlistState::hiddenCategorySets(std::string_view caller) const {
  if (config_.db == nullptr) return {};
  auto lists = config_.db->GetHiddenCategories();
  if (!lists) {
    core::logf("{}: failed to load hidden categories: {}", caller, lists.error());
    return {};
  }
  std::unordered_map<std::string, std::vector<std::string>> byType(lists->begin(), lists->end());
  return hiddenSetsFromLists(byType);
}

// Without a hook the deltas pass through unchanged, and the sources list just the numbers found in
// them, as "manual".
std::pair<DeltaMap, NumberSources> playlistState::mergeNumbering(const DeltaMap& deltas,
                                                                 const std::vector<Entry>& entries) const {
  if (config_.hooks.mergeNumbering) return config_.hooks.mergeNumbering(deltas, entries);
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
  if (config_.db != nullptr) {
    auto lists = config_.db->GetHiddenCategories();
    if (!lists) {
      core::logf("hiddenCategorySets: failed to load hidden categories: {}", lists.error());
      core::logf("mergeHiddenCategoriesIntoDeltas: failed to load hidden categories: {} (skipping)", lists.error());
    } else {
      std::unordered_map<std::string, std::vector<std::string>> byType(lists->begin(), lists->end());
      hidden = hiddenSetsFromLists(byType);
    }
  }
  // Visibility is worked out from the stored edits, not the merged ones, because the merge puts
  // the hiding by category into the deltas beside the household's own choices.
  layers.visibility = computeVisibility(hidden.value_or(HiddenSets{}), stored, entries);
  // Hidden categories are merged before numbering, so the numbering step sees them in the deltas
  // it receives.
  auto [merged, sources] =
      hidden.has_value() ? mergeNumbering(mergeHiddenCategories(*hidden, stored, entries), entries)
                         : mergeNumbering(stored, entries);
  layers.merged = std::move(merged);
  layers.numberSources = std::move(sources);
  return layers;
}

// Gives the fills saved by the last refresh that computed them, so a recompute need not fetch the
// secondary guides. Without a store the list is empty.
core::Result<playlistState::EpgIDs> playlistState::storedFillIDs() const {
  EpgIDs ids;
  if (config_.db == nullptr) return ids;
  auto overrides = VEL_TRY(config_.db->GetEpgFillOverrides());
  ids.reserve(overrides.size());
  for (const auto& [id, o] : overrides) ids.emplace_back(id, o.EpgID);
  return ids;
}

// Builds a complete view from the given base and the store without touching the served state, so a
// failure halfway leaves nothing to undo. With tolerateStoreErrors a failed read is logged and its
// layer left out, as a refresh wants; without it the error ends the build and the served view
// remains.
core::Result<playlistState::View> playlistState::buildView(const Base& base, const FillIDs& fillIDs,
                                                           bool tolerateStoreErrors) const {
  DeltaMap stored;
  if (config_.db != nullptr) {
    auto d = config_.db->GetDeltas();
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

  // A copy, because the fills are decided from the merged edits as they were before a fill was
  // applied.
  DeltaMap effective = layers.merged;
  // The guide ids go on in a fixed order: secondary guides, then name fills, then OCR fills. When
  // two layers name the same channel, swapping them could change the id it ends up with.
  applyEpgIDLayer(effective, VEL_TRY(fillIDs(base, layers.merged)));
  FillLayer nameLayer;
  if (config_.hooks.nameFills) nameLayer = config_.hooks.nameFills(entries, core::Time::now());
  applyEpgIDLayer(effective, nameLayer.epgIDs);
  FillLayer ocrLayer;
  if (config_.hooks.ocrFills) {
    auto r = config_.hooks.ocrFills();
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
  // With no added channels, guide refers straight to the combined guide and nothing is copied.
  // Otherwise it refers to finalGuide, which must live until the analysis is done.
  const bool extraChannels = !nameLayer.channels.empty() || !ocrLayer.channels.empty();
  auto finalGuide = extraChannels ? concatGuides(*base.combinedGuide, nameLayer.channels, ocrLayer.channels)
                                  : std::vector<epg::GuideChannel>{};
  const auto& guide = extraChannels ? finalGuide : *base.combinedGuide;
  // The flag also tells a refresh from a recompute, so an edit does not write these progress
  // lines.
  if (tolerateStoreErrors) {
    core::logf("playlist refresh: computing final EPG coverage ({} live entries of {} total x {} guide channels)...",
               base.live->size(), entries.size(), guide.size());
  }
  auto coverageStart = SteadyClock::now();
  // Coverage is measured on what will be served, with the fills already in the deltas, the guide
  // and the programmes. It has to come before effective is moved into the view below.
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
  // Suppose 7 is read here and an edit raises the counter to 8 during the build: the view may lack
  // that edit, so it is built again under 8. After the third try the view is returned with the
  // number it started from, and the recompute of the newer edit, seeing a lower installed number
  // than its own, builds once more.
  for (int attempt = 1;; ++attempt) {
    // Read before the store: a change stored after this point raises it.
    std::uint64_t generation = generation_.load();
    View view = VEL_TRY(buildView(base, fillIDs, tolerateStoreErrors));
    if (generation_.load() == generation || attempt == kBuildAttempts) return std::pair{std::move(view), generation};
  }
}

// The caller must hold refreshMu_. Runs one refresh from fetch to install, reports the outcome,
// and turns to the saved copy only after a rejection.
void playlistState::refreshLocked() {
  // Read before the addresses. A change between the two reads then leaves an outdated number here,
  // and the install is refused; in the other order old addresses could carry the new number and be
  // installed.
  std::uint64_t sourcesGeneration = sourcesGeneration_.load();
  auto [m3uAddr, xmltvAddr] = sourcesSnapshot();
  // Nothing has been marked yet, so an unconfigured state reports no attempt and no failure.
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
  // The steps below fill in the reason when they reject. Clearing it keeps the reason of an
  // earlier refresh out of this report.
  refreshFailure_.clear();
  // Declared after finish and so destroyed before it, which means the bodies are gone when the
  // destructor gives free memory back.
  SourceBodies bodies;
  RefreshOutcome outcome = fetchBodies(m3uAddr, xmltvAddr, bodies);
  // Installed from fetchBodies means only that both texts are at hand; installBodies then gives
  // the real outcome.
  if (outcome == RefreshOutcome::Installed) {
    outcome = installBodies(m3uAddr, xmltvAddr, sourcesGeneration, std::move(bodies));
  }
  // Reported before the saved copy may stand in: the household must learn
  // that its addresses failed even when yesterday's line-up is served.
  if (outcome != RefreshOutcome::Cancelled) {
    // Unchanged sources count as a success. The reason is copied now because installing the saved
    // copy may overwrite it, and a cancelled refresh leaves the previous report standing.
    RefreshReport report{.ok = outcome != RefreshOutcome::Rejected,
                         .reason = outcome == RefreshOutcome::Rejected ? refreshFailure_ : std::string(),
                         .at = core::Time::now()};
    lastRefresh_.withLock([&](auto& last) { last = std::move(report); });
  }
  if (outcome == RefreshOutcome::Rejected) installSavedSources(m3uAddr, xmltvAddr, sourcesGeneration);
  // Streams die whether or not the sources changed: an unchanged line-up
  // is probed again too.
  if (config_.streamHealthChecks && config_.healthChecksWake != nullptr &&
      shared_.withRead([](const Shared& s) { return s.playlistLoaded; })) {
    config_.healthChecksWake->post();
  }
}

// Returns Installed with both bodies filled in, Unchanged when neither source has changed, or
// Rejected with refreshFailure_ set. One failed source is enough to reject, and then the guide is
// not fetched after a failed playlist.
playlistState::RefreshOutcome playlistState::fetchBodies(const std::string& m3uAddr, const std::string& xmltvAddr,
                                                         SourceBodies& out) {
  // These validators are those of the last installed line-up, since only installBase writes them.
  // A body that was fetched but refused leaves them alone, so the next refresh does not get a 304
  // for content that was never installed.
  auto [m3uEtag, m3uLastMod, xmlEtag, xmlLastMod] = shared_.withRead([](const Shared& s) {
    return std::tuple{s.last.m3uEtag, s.last.m3uLastModified, s.last.xmltvEtag, s.last.xmltvLastModified};
  });
  auto cancelled = [ctx = config_.ctx] { return ctx.done(); };
  const std::uint64_t m3uCap = config_.limits.maxPlaylistBytes;
  const std::uint64_t xmlCap = config_.limits.maxFetchedGuideBytes();

  auto m3u = fetchSourceConditional(m3uAddr, m3uEtag, m3uLastMod, cancelled, m3uCap);
  if (!m3u) {
    core::logf("playlist refresh: failed to fetch m3u source {}: {} (keeping last-known-good)", m3uAddr, m3u.error());
    refreshFailure_ = plainFetchFailure("playlist", m3uAddr, m3u.error());
    return RefreshOutcome::Rejected;
  }
  auto xml = fetchSourceConditional(xmltvAddr, xmlEtag, xmlLastMod, cancelled, xmlCap);
  if (!xml) {
    core::logf("playlist refresh: failed to fetch xmltv source {}: {} (keeping last-known-good)", xmltvAddr,
               xml.error());
    refreshFailure_ = plainFetchFailure("guide", xmltvAddr, xml.error());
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
  // At most one source can be unmodified here, since the case of both has returned above. Empty
  // validators make the second request unconditional, so it brings the full text.
  if (m3u->notModified) {
    auto again = fetchSourceConditional(m3uAddr, "", "", cancelled, m3uCap);
    if (!again) {
      core::logf("playlist refresh: failed to re-fetch m3u source {} after 304: {} (keeping last-known-good)",
                 m3uAddr, again.error());
      refreshFailure_ = plainFetchFailure("playlist", m3uAddr, again.error());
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
      refreshFailure_ = plainFetchFailure("guide", xmltvAddr, again.error());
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
  const std::string& path = config_.savedSourcesPath;
  // An empty path means no copy is kept, and during shutdown nobody would see it.
  if (path.empty() || config_.ctx.done()) return;
  // A served line-up is never swapped for an older copy.
  if (shared_.withRead([](const Shared& s) { return s.playlistLoaded; })) return;
  // The key is derived from both addresses, which ties a copy to the pair of sources it was read
  // from.
  auto saved = readSavedSources(path, savedSourcesKey(m3uAddr, xmltvAddr), config_.limits);
  if (!saved) {
    core::logf("playlist refresh: failed to read the saved copy of the last good sources: {}", saved.error());
    return;
  }
  // A successful read may still find no copy, which is no error and needs no log line.
  if (!saved->has_value()) return;
  core::logf("playlist refresh: sources unavailable; using the saved copy of the last good sources from {}",
             core::formatRFC3339((*saved)->savedAt));
  // No validators are set, so the next refresh asks for both sources in full and does not take a
  // 304 for the older text. The fromSaved mark keeps the copy from being packed and saved again.
  SourceBodies bodies{.m3u = std::move((*saved)->m3u), .xmltv = std::move((*saved)->xmltv), .fromSaved = true};
  saved = std::optional<SavedSources>{};
  // Whatever the outcome, it is logged and the saved copy has no fallback.
  installBodies(m3uAddr, xmltvAddr, sourcesGeneration, std::move(bodies));
}

playlistState::Base playlistState::assembleBase(ParsedSources parsed, const SecondaryGuides& secondary) {
  Base base;
  // The live entries are picked out before the playlist pointer is moved away in the next step.
  base.live = std::make_shared<const std::vector<Entry>>(liveEntries(parsed.playlist->Entries));
  base.playlist = std::move(parsed.playlist);
  base.guide = parsed.guide;
  std::vector<epg::GuideChannel> secondaryChannels;
  for (const auto& g : secondary.guides) {
    secondaryChannels.insert(secondaryChannels.end(), g.channels.begin(), g.channels.end());
  }
  // Without secondary channels both names share one guide. Otherwise guide stays primary only,
  // which is what the search for gaps needs, and combinedGuide holds both.
  base.combinedGuide = secondaryChannels.empty()
                           ? base.guide
                           : std::make_shared<const std::vector<epg::GuideChannel>>(
                                 concatGuides(*base.guide, secondaryChannels, {}));
  auto programmes = std::make_shared<epg::ProgrammeList>(std::move(parsed.programmes));
  // Counted before the secondary programmes are added: with 100 primary and 40 secondary ones the
  // count is 100 while the list holds 140.
  base.primaryProgrammeCount = programmes->size();
  programmes->append(secondary.programmes);
  base.programmes = std::move(programmes);
  return base;
}

// The primary coverage of the merged edits decides the secondary-guide fills;
// without a fill hook the stored fills are used, as a recompute does.
playlistState::FillIDs playlistState::refreshFillIDs(const SecondaryGuides& secondary) const {
  // Holds the secondary guides by reference, so it must not be called after they are gone. A build
  // that is repeated calls it again, and the fills are then computed and stored anew.
  return [this, &secondary](const Base& b, const DeltaMap& merged) -> core::Result<EpgIDs> {
    if (!config_.hooks.computeGuideFills) {
      // A failed read becomes an empty list and not an error, because the build passes an error
      // from here straight on, even for a refresh.
      auto stored = storedFillIDs();
      if (!stored) {
        core::logf("playlist refresh: failed to load epg fill overrides: {}", stored.error());
        return EpgIDs{};
      }
      return stored;
    }
    core::logf(
        "playlist refresh: computing primary EPG coverage ({} live entries of {} total x {} guide channels)...",
        b.live->size(), b.playlist->Entries.size(), b.guide->size());
    auto coverageStart = SteadyClock::now();
    // Every gap, not only those the report lists: later channels would
    // otherwise never be filled.
    auto gaps = epg::ListCoverageGaps(*b.live, *b.guide, merged);
    core::logf("playlist refresh: primary EPG coverage done in {}", elapsedText(coverageStart));
    auto fills = config_.hooks.computeGuideFills(gaps, secondary, core::Time::now());
    if (config_.db != nullptr) {
      // Saved for later recomputes, which read the fills back through storedFillIDs. If the write
      // fails, this view still uses the ones just computed.
      if (auto r = config_.db->SetEpgFillOverrides(fills); !r) {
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
}

// Carries bodies, fetched or saved, through parsing, building and installing. The caller must hold
// refreshMu_. Rejected means the text was refused, Cancelled that shutdown or a change of sources
// overtook the work; in both cases the served line-up is untouched.
playlistState::RefreshOutcome playlistState::installBodies(const std::string& m3uAddr, const std::string& xmltvAddr,
                                                           std::uint64_t sourcesGeneration, SourceBodies bodies) {
  const core::Context& ctx = config_.ctx;
  // Shutdown does not wait for parsing that nobody will see.
  if (ctx.done()) return RefreshOutcome::Cancelled;

  // The digests are taken now because parseSources consumes the bodies. They become the installed
  // validators only if the install goes through.
  SourceValidators validators{.m3uHash = sha256(bodies.m3u),
                              .xmltvHash = sha256(bodies.xmltv),
                              .m3uEtag = bodies.m3uEtag,
                              .m3uLastModified = bodies.m3uLastModified,
                              .xmltvEtag = bodies.xmltvEtag,
                              .xmltvLastModified = bodies.xmltvLastModified};
  auto [installed, loaded, sameAsInstalled] = shared_.withRead([&](const Shared& s) {
    return std::tuple{InstalledCounts{.entries = s.base.playlist->Entries.size(),
                                      .channels = s.base.guide->size(),
                                      .programmes = s.base.primaryProgrammeCount},
                      s.playlistLoaded,
                      validators.m3uHash == s.last.m3uHash && validators.xmltvHash == s.last.xmltvHash};
  });
  const std::string& savedPath = config_.savedSourcesPath;
  const std::string savedKey = savedPath.empty() ? std::string() : savedSourcesKey(m3uAddr, xmltvAddr);
  // Before anything is installed, a saved copy stands for the line-up the
  // household had: an empty answer must not replace it either.
  installed.savedStandsIn = !loaded && !bodies.fromSaved && !savedPath.empty() && hasSavedSources(savedPath, savedKey);
  // Packing is left out for the saved copy itself, when no path is set, and when both texts match
  // what is installed, since saving the same content again would gain nothing.
  ParseOptions options{.m3uAddress = m3uAddr,
                       .xmltvAddress = xmltvAddr,
                       .maxGuideBytes = config_.limits.maxGuideBytes,
                       .installed = installed,
                       // Kept compressed until installed, then saved for the next start.
                       .pack = !bodies.fromSaved && !savedPath.empty() && !sameAsInstalled};
  auto parsed = parseSources(std::move(bodies), options, ctx);
  if (!parsed) {
    // Checked before the error is read, so a parse cut short by shutdown is not reported as a bad
    // source.
    if (ctx.done()) return RefreshOutcome::Cancelled;
    core::logf("playlist refresh: {} (keeping last-known-good)", parsed.error());
    refreshFailure_ = plainParseFailure(parsed.error().message());
    return RefreshOutcome::Rejected;
  }
  // The packed texts and the playlist pointer are taken out here because parsed is given up to
  // assembleBase, while they are needed after the install.
  std::string packedM3U = std::move(parsed->packedM3U), packedXMLTV = std::move(parsed->packedXMLTV);
  auto playlist = parsed->playlist;
  const std::size_t guideChannels = parsed->guide->size();

  // Both hooks run before the build lock is taken, so a slow one does not hold up recomputes. What
  // the first may write to the store is there when the view is built.
  if (config_.hooks.pullFromAccount) config_.hooks.pullFromAccount();
  SecondaryGuides secondary;
  if (config_.hooks.fetchSecondaryGuides) secondary = config_.hooks.fetchSecondaryGuides(ctx);
  if (ctx.done()) return RefreshOutcome::Cancelled;

  Base base = assembleBase(std::move(*parsed), secondary);
  const std::size_t primaryProgrammeCount = base.primaryProgrammeCount;
  InstallReport report;
  {
    // Declared before the lock and so destroyed after it: freeing a large line-up does not keep a
    // waiting recompute back.
    Replaced replaced;
    std::lock_guard build(buildMu_);
    RefreshOutcome outcome =
        installBase(std::move(base), refreshFillIDs(secondary), sourcesGeneration, std::move(validators), report,
                    replaced);
    if (outcome != RefreshOutcome::Installed) return outcome;
    shared_.withWrite([&](Shared& s) {
      s.installedGuideAddress = xmltvAddr;
      s.installedGuideAt = core::Time::now();
    });
  }  // the replaced line-up is freed here, without the state lock
  // Written only after the install, so a text that was refused never replaces the last good copy.
  if (!packedM3U.empty() && !packedXMLTV.empty()) {
    if (auto r = writeSavedSources(savedPath, savedKey, packedM3U, packedXMLTV); !r) {
      core::logf("playlist refresh: failed to save the last good sources: {}", r.error());
    }
  }

  const auto& entries = playlist->Entries;
  bool newInfoChannel = false;
  if (config_.hooks.detectInfoChannels) newInfoChannel = config_.hooks.detectInfoChannels(entries);
  // The first line-up after a start wakes the info channel work even when the hook finds nothing
  // new.
  if ((newInfoChannel || !report.wasLoaded) && config_.infoChannelWake != nullptr) config_.infoChannelWake->post();
  if (config_.guideInstalledWake != nullptr) config_.guideInstalledWake->post();

  if (report.changed) {
    core::logf("playlist refresh: version {} — +{} -{} ~{} channels", report.version, report.diff.added,
               report.diff.removed, report.diff.changed);
  }
  // base and view have been given away, so the figures come from the served state and include a
  // recompute that slipped in since.
  auto analysis = snapshot().analysis;
  core::logLine(fmt::format(
      "playlist refresh: {} entries, {} guide channels, {} programmes, coverage {}/{} matched ({:.1f}%), {} gaps",
      entries.size(), guideChannels, primaryProgrammeCount, analysis->MatchedChannelCount,
      analysis->VisibleChannelCount, analysis->MatchRate * 100, analysis->GapCount));

  return RefreshOutcome::Installed;
}

// The caller must hold buildMu_, because the version and the view are compared first and written
// later. The old line-up is handed out through replaced, so the caller decides when it is freed.
playlistState::RefreshOutcome playlistState::installBase(Base base, const FillIDs& fillIDs,
                                                         std::uint64_t sourcesGeneration, SourceValidators validators,
                                                         InstallReport& report, Replaced& replaced) {
  auto built = buildCurrentView(base, fillIDs, /*tolerateStoreErrors=*/true);
  if (!built) return RefreshOutcome::Cancelled;  // only a store error can end it, and those are tolerated
  auto& [view, generation] = *built;
  // Checked after the build, the longest stretch in which the addresses can change. What was read
  // then belongs to the old ones.
  if (sourcesGeneration_.load() != sourcesGeneration) {
    core::logLine("playlist refresh: sources changed while refreshing, not installing what was read");
    return RefreshOutcome::Cancelled;
  }
  auto [installedView, installedEntries, sourcesChanged, installedLive, loaded] = shared_.withRead([&](const Shared& s) {
    return std::tuple{s.view, s.base.playlist,
                      validators.m3uHash != s.last.m3uHash || validators.xmltvHash != s.last.xmltvHash,
                      s.base.live->size(), s.playlistLoaded};
  });
  // Providers do shrink their lists, so it is installed; but a line-up that
  // loses most of its channels at once is worth a word to the household.
  std::string warning;
  // From 100 live channels, 49 gives a warning (98 is below 100) and 50 does not. The first
  // install starts from 0 and cannot warn, and an empty text clears the warning of an earlier
  // refresh.
  if (const std::size_t live = base.live->size(); live * 2 < installedLive) {
    warning = fmt::format("the playlist shrank from {} to {} live channels", installedLive, live);
    core::logf("playlist refresh: {}", warning);
  }
  // A view that serves something else gets a new version even when the
  // sources are unchanged, so an app never keeps a line-up we no longer serve.
  auto health = loadServedHealth(base.playlist->Entries);
  report.changed = sourcesChanged || !view.sameAs(installedView);
  const std::string hash = contentHash(view, *health, validators.m3uHash, validators.xmltvHash);
  // With version 41 stored and an equal digest, the first line-up is served as 41 again and
  // nothing is written. Without this case it would count as changed, since it is compared with the
  // empty state of a fresh start.
  if (report.changed && !loaded && !storedContentHash_.empty() && hash == storedContentHash_) {
    // The first line-up after a start: the same content as the version
    // stored before keeps it, so apps do not download it all again.
    report.changed = false;
  }
  // The comparison is meant for the first install alone; later ones are compared with the view
  // that is really served.
  storedContentHash_.clear();
  report.version = syncVersion() + (report.changed ? 1 : 0);
  // A change in the view alone, such as a new fill, raises the version but leaves the diff at its
  // default, because the entries come from the same texts.
  if (sourcesChanged && report.changed) report.diff = diffPlaylists(installedEntries->Entries, base.playlist->Entries);
  if (report.changed) {
    // Unlike a recompute, a refresh goes on when the version cannot be stored, so the new line-up
    // is still served.
    if (auto r = persistVersion(report.version, hash); !r) {
      core::logf("playlist refresh: failed to persist sync version: {}", r.error());
    }
  }
  // Version, validators, base, view and health change under one lock, so a reader never pairs a
  // new version with an old line-up. wasLoaded is taken before the flag is set, or the first
  // install could not be recognised afterwards.
  shared_.withWrite([&](Shared& s) {
    s.syncVersion = report.version;
    s.last = std::move(validators);
    report.wasLoaded = s.playlistLoaded;
    s.playlistLoaded = true;
    std::swap(s.base, base);
    std::swap(s.view, view);
    s.installedGeneration = generation;
    s.refreshWarning = std::move(warning);
    s.health = std::move(health);
  });
  // After the swaps these locals hold the old base and view. Moving them out keeps their release
  // clear of the state lock.
  replaced = Replaced{std::move(base), std::move(view)};
  return RefreshOutcome::Installed;
}

// Call it after the edit has been stored. Rebuilds the view from the installed base, without
// fetching or parsing, and returns an error with the served view unchanged if the store cannot be
// read or the version cannot be written.
core::Result<void> playlistState::recomputeDeltas() {
  // This change is stored; every build that reads the store from now on
  // sees it.
  const std::uint64_t mine = ++generation_;
  // Edits that pile up share one build. If two callers draw 5 and 6 and the first builds after
  // both, it installs generation 6, and the second finds 6 already installed and returns.
  std::lock_guard build(buildMu_);
  // A build since then read it and installed.
  if (shared_.withRead([](const Shared& s) { return s.installedGeneration; }) >= mine) return {};
  // Copies pointers, not the line-up. The base stays the installed one until the end, since
  // replacing it takes the build lock held here.
  Base base = baseSnapshot();
  FillIDs fillIDs = [this](const Base&, const DeltaMap&) { return storedFillIDs(); };
  auto [view, generation] = VEL_TRY(buildCurrentView(base, fillIDs, /*tolerateStoreErrors=*/false));
  // Raised without comparing the views, unlike in a refresh: a stored edit gets a new version even
  // if the result looks the same.
  const std::int64_t version = syncVersion() + 1;
  auto [m3uHash, xmlHash, health] = shared_.withRead(
      [](const Shared& s) { return std::tuple{s.last.m3uHash, s.last.xmltvHash, s.health}; });
  if (auto r = persistVersion(version, contentHash(view, *health, m3uHash, xmlHash)); !r) {
    return core::fail(core::Error::wrap(fmt::format("failed to persist sync version: {}", r.error().message()),
                                        r.error()));
  }
  // The replaced view is freed after the lock.
  shared_.withWrite([&](Shared& s) {
    std::swap(s.view, view);
    s.syncVersion = version;
    s.installedGeneration = generation;
  });
  return {};
}

// Refreshes once at the start and then on a fixed schedule until the context is done. An interval
// of zero or less returns at once, without even the first refresh.
void runPlaylistRefreshLoop(const core::Context& ctx, playlistState& state, std::chrono::nanoseconds interval) {
  auto period = std::chrono::duration_cast<SteadyClock::duration>(interval);
  if (period <= SteadyClock::duration::zero()) return;
  // Set before the first refresh, so the schedule counts from the start of the loop and not from
  // the end of that refresh.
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
    // With a period of 10 and next at 10, a refresh that ends at 35 gives 2 missed ticks. next
    // moves by 30 to 40, one refresh runs now, and the schedule keeps its multiples of 10. On
    // time, missed is 0 and next moves by one period.
    auto missed = (now - next) / period;
    next += period * (missed + 1);
    state.refresh();
  }
}

}  // namespace veltrano::lineup
