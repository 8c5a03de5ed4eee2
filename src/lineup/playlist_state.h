// playlistState: the server's central in-memory state — the configured
// sources, the last good playlist and guide, the effective channel view and
// the sync version apps poll — with the refresh that rebuilds it from the
// sources and the recompute that rebuilds the view after an edit.
//
// Locking: one reader/writer lock guards every field but the two atomic
// flags. Installed sequences and maps are immutable (shared_ptr<const T>);
// writers replace them, never change them, so a snapshot taken under the read
// lock stays valid after the lock is released. The refresh builds its new
// state without the lock and installs it in one short write-locked step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/time_text.h"
#include "epg/model.h"
#include "epg/programmes.h"
#include "playlist/model.h"
#include "lineup/source_fetch.h"
#include "lineup/view_layers.h"
#include "store/store.h"

namespace veltrano::lineup {

// content id -> "manual" or "preset".
using NumberSources = std::unordered_map<std::string, std::string>;

// Guide channels, programmes and EPG-id assignments one fill source adds to
// the view (name-derived or OCR-derived).
struct FillLayer {
  std::vector<std::pair<std::string, std::string>> epgIDs;  // content id -> EPG id
  std::vector<epg::GuideChannel> channels;
  epg::ProgrammeList programmes;
};

// The secondary guides read by a refresh: per address its channels (in the
// order the guides are configured) and all their programmes.
struct SecondaryGuides {
  std::vector<std::pair<std::string, std::vector<epg::GuideChannel>>> channelsByURL;
  epg::ProgrammeList programmes;
};

// The steps of the view and the refresh that other subsystems provide. Each
// is optional; an empty one does nothing (or adds nothing).
struct ViewHooks {
  // Refresh step 9: pull hidden categories and a newer source from the
  // linked account (may call setSourcesNoRefresh).
  std::function<void()> pullFromAccount;
  // Numbering preset merged into the deltas; returns the new deltas and the
  // number sources (without it: every delta with a number is "manual").
  std::function<std::pair<playlist::DeltaMap, NumberSources>(const playlist::DeltaMap&,
                                                             const std::vector<playlist::Entry>&)>
      mergeNumbering;
  // Refresh step 14.
  std::function<SecondaryGuides(const core::Context&)> fetchSecondaryGuides;
  // Refresh step 15: fill overrides for the primary analysis' gaps.
  std::function<std::vector<store::EpgFillOverride>(const epg::CoverageAnalysis&, const SecondaryGuides&,
                                                    core::Time now)>
      computeGuideFills;
  // Layer 5: name-derived guide data for the entries at `now`.
  std::function<FillLayer(const std::vector<playlist::Entry>&, core::Time now)> nameFills;
  // Layer 6: guide data from the stored OCR fills.
  std::function<core::Result<FillLayer>()> ocrFills;
  // Refresh step 20: saves detected info channels; true when one is new.
  std::function<bool(const std::vector<playlist::Entry>&)> detectInfoChannels;
  // Refresh step 23 (only with stream health checks on).
  std::function<void(const std::vector<playlist::Entry>&, const playlist::DeltaMap&)> healthChecks;
};

// What handlers read: references to the installed, immutable data.
struct ViewSnapshot {
  std::shared_ptr<const playlist::Playlist> playlist;
  std::shared_ptr<const epg::CoverageAnalysis> analysis;
  std::shared_ptr<const playlist::DeltaMap> deltas;
  std::shared_ptr<const NumberSources> numberSources;
  std::shared_ptr<const VisibilityMap> visibility;
  std::shared_ptr<const epg::ProgrammeList> programmes;
  std::int64_t version = 0;
};

struct LoadState {
  bool loading = false;
  bool loadFailed = false;
};

class playlistState {
 public:
  // Reads the persisted sync version (0 when none or unreadable, logged).
  playlistState(std::string m3uSource, std::string xmltvSource, store::Store* db);
  playlistState(const playlistState&) = delete;
  playlistState& operator=(const playlistState&) = delete;

  void setLogs(std::shared_ptr<core::serverLogs> logs) { logs_ = std::move(logs); }
  const std::shared_ptr<core::serverLogs>& logs() const noexcept { return logs_; }
  void setStreamHealthChecks(bool on) noexcept { streamHealthChecks_ = on; }
  // Posted when an info channel is newly detected or on the first install.
  void setInfoChannelWake(core::Signal* s) noexcept { infoChannelWake_ = s; }
  // Set once at start-up, before any refresh or recompute runs.
  void setHooks(ViewHooks hooks) { hooks_ = std::move(hooks); }
  // Cancels an in-flight fetch or parse when the process shuts down. Set once
  // at start-up, before any refresh runs.
  void setContext(core::Context ctx) { ctx_ = std::move(ctx); }
  // How much a refresh may read. Set once at start-up, before any refresh.
  void setSourceLimits(SourceLimits limits) noexcept { limits_ = limits; }
  // Where the last good source bodies are kept (empty = nowhere). Set once at
  // start-up, before any refresh runs.
  void setSavedSourcesPath(std::string path) { savedSourcesPath_ = std::move(path); }
  store::Store* db() const noexcept { return db_; }

  std::pair<std::string, std::string> sourcesSnapshot() const;
  // Sets both addresses, then refreshes in the caller's thread. While a
  // refresh of the old addresses runs, it returns at once: that refresh
  // installs nothing it read and refreshes again with the new addresses as
  // soon as it ends.
  void setSources(std::string m3u, std::string xmltv);
  // Sets both addresses without refreshing (the account import; the next
  // refresh uses them).
  void setSourcesNoRefresh(std::string m3u, std::string xmltv);

  // Fetches, parses and installs; never fails (everything is logged) and
  // keeps the last good state on any failure. A trigger that arrives while a
  // refresh runs is skipped.
  void refresh();

  // Rebuilds the effective view from the store after a stored change and
  // raises the sync version. Store read errors, and a version that cannot be
  // stored, are returned and change nothing. Readers never wait for it: the
  // store is read and the view computed without the state lock, then
  // installed in one short step. Concurrent calls are ordered; a call whose
  // change was already read by a build that installed returns at once.
  core::Result<void> recomputeDeltas();

  // Adds 1 to the version and persists it.
  core::Result<void> bumpSyncVersion();

  LoadState initialLoadState() const noexcept;
  bool isConfigured() const;

  ViewSnapshot snapshot() const;
  std::shared_ptr<const playlist::DeltaMap> effectiveDeltasSnapshot() const;
  std::shared_ptr<const NumberSources> numberSourcesSnapshot() const;
  std::shared_ptr<const VisibilityMap> visibilitySnapshot() const;
  std::shared_ptr<const epg::ProgrammeList> programmesSnapshot() const;
  std::int64_t syncVersion() const;
  // What the household should know about the installed line-up ("the
  // playlist shrank from N to M live channels"); "" when nothing. Set by
  // every refresh that installs.
  std::string refreshWarning() const;

  // The stored hidden categories as sets; a store error is logged with the
  // caller's name and yields no sets.
  HiddenSets hiddenCategorySets(std::string_view caller) const;

 private:
  // What a refresh installs and every view is built on.
  struct Base {
    std::shared_ptr<const playlist::Playlist> playlist;
    std::shared_ptr<const std::vector<playlist::Entry>> live;
    std::shared_ptr<const std::vector<epg::GuideChannel>> guide;          // primary
    std::shared_ptr<const std::vector<epg::GuideChannel>> combinedGuide;  // primary + secondary
    std::shared_ptr<const epg::ProgrammeList> programmes;                 // primary + secondary
    std::size_t primaryProgrammeCount = 0;
  };
  // What a build derives from a base and the store.
  struct View {
    std::shared_ptr<const playlist::DeltaMap> deltas;
    std::shared_ptr<const NumberSources> numberSources;
    std::shared_ptr<const VisibilityMap> visibility;
    std::shared_ptr<const epg::CoverageAnalysis> analysis;
    std::shared_ptr<const epg::ProgrammeList> programmes;
    // True when both would serve the same documents: same edits, numbers,
    // visibility and coverage report, and as many programmes (a refresh of
    // unchanged sources reads the same guide).
    bool sameAs(const View& other) const;
  };
  using EpgIDs = std::vector<std::pair<std::string, std::string>>;
  // The secondary-guide fill ids of a view: computed by the refresh from the
  // primary coverage of the merged deltas, or read back from the store.
  using FillIDs = std::function<core::Result<EpgIDs>(const Base&, const playlist::DeltaMap& merged)>;

  struct Layers {
    playlist::DeltaMap merged;  // stored edits + categories + numbering
    NumberSources numberSources;
    VisibilityMap visibility;
  };
  // Layers 1-3 from the stored edits.
  Layers buildBaseLayers(const playlist::DeltaMap& stored, const std::vector<playlist::Entry>& entries) const;
  std::pair<playlist::DeltaMap, NumberSources> mergeNumbering(const playlist::DeltaMap& deltas,
                                                              const std::vector<playlist::Entry>& entries) const;
  // Every layer of the view over `base`, reading the store. With
  // `tolerateStoreErrors` a failed read of the stored edits is logged and
  // the view built without them (the refresh); otherwise it is returned.
  core::Result<View> buildView(const Base& base, const FillIDs& fillIDs, bool tolerateStoreErrors) const;
  // Builds until no stored change arrived during the build (a few tries at
  // most: a change that arrives later is followed by its own recompute).
  // Returns the view and the generation it read. Call with buildMu_ held.
  core::Result<std::pair<View, std::uint64_t>> buildCurrentView(const Base& base, const FillIDs& fillIDs,
                                                                bool tolerateStoreErrors) const;
  // The store-backed fill ids (the recompute's).
  core::Result<EpgIDs> storedFillIDs() const;
  // Persists `version` and the digest of what it serves (when there is a
  // store; an empty digest is not stored). Call with buildMu_ held.
  core::Result<void> persistVersion(std::int64_t version, std::string_view contentHash) const;
  // The digest of what a view over sources with these hashes serves.
  static std::string contentHash(const View& view, const std::array<unsigned char, 32>& m3uHash,
                                 const std::array<unsigned char, 32>& xmlHash);

  // The refresh itself, with refreshMu_ held.
  void refreshLocked();
  // What a refresh builds from: the bodies and their validators.
  struct SourceBodies {
    std::string m3u, xmltv;
    std::string m3uEtag, m3uLastModified, xmltvEtag, xmltvLastModified;
    bool fromSaved = false;
  };
  // Rejected: a fetch failed or a body is unusable (logged); the installed
  // state stays.
  enum class RefreshOutcome { Installed, Rejected, Unchanged, Cancelled };
  RefreshOutcome fetchBodies(const std::string& m3uAddr, const std::string& xmltvAddr, SourceBodies& out);
  RefreshOutcome installBodies(const std::string& m3uAddr, const std::string& xmltvAddr,
                               std::uint64_t sourcesGeneration, SourceBodies bodies);
  // The saved copy of the last good sources, when nothing is installed yet.
  void installSavedSources(const std::string& m3uAddr, const std::string& xmltvAddr,
                           std::uint64_t sourcesGeneration);
  // Refreshes while a source change waits; false when another thread holds
  // the refresh (it serves the change when it ends).
  bool servePendingSources();
  Base baseSnapshot() const;
  View viewSnapshot() const;

  store::Store* db_;
  std::shared_ptr<core::serverLogs> logs_;
  bool streamHealthChecks_ = false;
  core::Signal* infoChannelWake_ = nullptr;
  ViewHooks hooks_;
  core::Context ctx_;
  SourceLimits limits_;
  std::string savedSourcesPath_;

  // One refresh at a time (a trigger that finds one running is skipped).
  std::mutex refreshMu_;
  // One view build and install at a time, so versions are raised and stored
  // in order and every stored change is read by a build that installs after
  // it. Never held by readers.
  mutable std::mutex buildMu_;
  // Raised by every stored change before its recompute builds; a build
  // installs only what read the current generation.
  std::atomic<std::uint64_t> generation_{0};
  // Raised by every source change, so a refresh of old addresses never
  // installs over new ones.
  std::atomic<std::uint64_t> sourcesGeneration_{0};
  // A source change waits for its refresh.
  std::atomic<bool> sourcesPending_{false};

  mutable std::shared_mutex mu_;
  // Everything below is guarded by mu_ (written only with buildMu_ held too,
  // except the source addresses).
  std::string m3uSource_, xmltvSource_;
  Base base_;
  View view_;
  std::uint64_t installedGeneration_ = 0;
  bool playlistLoaded_ = false;
  std::int64_t syncVersion_ = 0;
  std::string refreshWarning_;
  // The digest stored with the version read at start; cleared by the first
  // install (guarded by buildMu_).
  std::string storedContentHash_;
  std::array<unsigned char, 32> lastM3UHash_{};
  std::array<unsigned char, 32> lastXMLTVHash_{};
  std::string lastM3UEtag_, lastM3ULastModified_, lastXMLTVEtag_, lastXMLTVLastModified_;

  std::atomic<bool> refreshInFlight_{false};
  std::atomic<bool> refreshAttempted_{false};
};

// Immediate refresh, then one per interval (fixed rate, at most one tick
// pending) until the context ends. The interval must be positive.
void runPlaylistRefreshLoop(const core::Context& ctx, playlistState& state, std::chrono::nanoseconds interval);

}  // namespace veltrano::lineup
