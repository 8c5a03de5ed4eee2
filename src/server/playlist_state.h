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
#include "server/view_layers.h"
#include "store/store.h"

namespace veltrano::server {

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
  // Cancels an in-flight fetch when the process shuts down.
  void setContext(core::Context ctx) { ctx_ = std::move(ctx); }
  store::Store* db() const noexcept { return db_; }

  std::pair<std::string, std::string> sourcesSnapshot() const;
  // Sets both addresses, then refreshes in the caller's thread.
  void setSources(std::string m3u, std::string xmltv);
  // Sets both addresses without refreshing (the account import; the next
  // refresh uses them).
  void setSourcesNoRefresh(std::string m3u, std::string xmltv);

  // Fetches, parses and installs; never fails (everything is logged) and
  // keeps the last good state on any failure.
  void refresh();

  // Rebuilds the effective view from the store after an edit and raises the
  // sync version. Store read errors are returned and change nothing.
  core::Result<void> recomputeDeltas();

  // Adds 1 to the version and persists it.
  void bumpSyncVersion();

  LoadState initialLoadState() const noexcept;
  bool isConfigured() const;

  ViewSnapshot snapshot() const;
  std::shared_ptr<const playlist::DeltaMap> effectiveDeltasSnapshot() const;
  std::shared_ptr<const NumberSources> numberSourcesSnapshot() const;
  std::shared_ptr<const VisibilityMap> visibilitySnapshot() const;
  std::shared_ptr<const epg::ProgrammeList> programmesSnapshot() const;
  std::int64_t syncVersion() const;

  // The stored hidden categories as sets; a store error is logged with the
  // caller's name and yields no sets.
  HiddenSets hiddenCategorySets(std::string_view caller) const;

 private:
  struct Layers {
    playlist::DeltaMap merged;  // stored edits + categories + numbering
    NumberSources numberSources;
    VisibilityMap visibility;
  };
  // Layers 1-3 from the stored edits.
  Layers buildBaseLayers(const playlist::DeltaMap& stored, const std::vector<playlist::Entry>& entries) const;

  std::pair<playlist::DeltaMap, NumberSources> mergeNumbering(const playlist::DeltaMap& deltas,
                                                              const std::vector<playlist::Entry>& entries) const;

  store::Store* db_;
  std::shared_ptr<core::serverLogs> logs_;
  bool streamHealthChecks_ = false;
  core::Signal* infoChannelWake_ = nullptr;
  ViewHooks hooks_;
  core::Context ctx_;

  mutable std::shared_mutex mu_;
  // Everything below is guarded by mu_ except the atomics.
  std::string m3uSource_, xmltvSource_;
  std::shared_ptr<const playlist::Playlist> playlist_;
  std::shared_ptr<const std::vector<epg::GuideChannel>> guide_;
  std::shared_ptr<const std::vector<epg::GuideChannel>> combinedGuide_;
  std::shared_ptr<const epg::CoverageAnalysis> analysis_;
  std::shared_ptr<const epg::ProgrammeList> baseProgrammes_;
  std::shared_ptr<const epg::ProgrammeList> programmes_;
  std::shared_ptr<const playlist::DeltaMap> effectiveDeltas_;
  std::shared_ptr<const NumberSources> numberSources_;
  std::shared_ptr<const VisibilityMap> visibility_;
  bool playlistLoaded_ = false;
  std::int64_t syncVersion_ = 0;
  std::array<unsigned char, 32> lastM3UHash_{};
  std::array<unsigned char, 32> lastXMLTVHash_{};
  std::string lastM3UEtag_, lastM3ULastModified_, lastXMLTVEtag_, lastXMLTVLastModified_;

  std::atomic<bool> refreshInFlight_{false};
  std::atomic<bool> refreshAttempted_{false};
};

// Immediate refresh, then one per interval (fixed rate, at most one tick
// pending) until the context ends. The interval must be positive.
void runPlaylistRefreshLoop(const core::Context& ctx, playlistState& state, std::chrono::nanoseconds interval);

}  // namespace veltrano::server
