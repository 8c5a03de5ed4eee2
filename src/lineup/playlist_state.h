// playlistState: the server's central in-memory state — the configured
// sources, the last good playlist and guide, the effective channel view and
// the sync version apps poll — with the refresh that rebuilds it from the
// sources and the recompute that rebuilds the view after an edit.
//
// Locking: everything readers see lives in one core::RWGuarded value.
// Installed sequences and maps are immutable (shared_ptr<const T>); writers
// replace them, never change them, so a snapshot taken under the read lock
// stays valid after the lock is released. The refresh parses and builds its
// new state without the lock and installs it in one short write-locked step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/time_text.h"
#include "epg/model.h"
#include "epg/programmes.h"
#include "epgfill/matcher.h"
#include "playlist/model.h"
#include "lineup/source_fetch.h"
#include "lineup/source_parse.h"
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
// order the guides are configured), all their programmes, and the matcher
// over their channels (null when there is none).
struct SecondaryGuides {
  std::vector<epgfill::SecondaryGuide> guides;
  epg::ProgrammeList programmes;
  std::shared_ptr<const epgfill::FillMatcher> matcher;
};

// The parts of the view and of the refresh that other subsystems provide.
// Each is optional; an empty one does nothing (or adds nothing).
struct ViewHooks {
  // Runs once the sources parsed, before the view is built: brings in the
  // linked account's hidden categories and a newer source (may call
  // setSourcesNoRefresh).
  std::function<void()> pullFromAccount;
  // Numbering preset merged into the deltas; returns the new deltas and the
  // number sources (without it: every delta with a number is "manual").
  std::function<std::pair<playlist::DeltaMap, NumberSources>(const playlist::DeltaMap&,
                                                             const std::vector<playlist::Entry>&)>
      mergeNumbering;
  // The secondary guides, read by every refresh after the primary one.
  std::function<SecondaryGuides(const core::Context&)> fetchSecondaryGuides;
  // Fill overrides for every gap of the primary coverage, taken from the
  // secondary guides; the refresh stores them for later recomputes.
  std::function<std::vector<store::EpgFillOverride>(std::span<const epg::CoverageGap> gaps, const SecondaryGuides&,
                                                    core::Time now)>
      computeGuideFills;
  // Name-derived guide data for the entries at `now`.
  std::function<FillLayer(const std::vector<playlist::Entry>&, core::Time now)> nameFills;
  // Guide data from the stored OCR fills.
  std::function<core::Result<FillLayer>()> ocrFills;
  // Saves the info channels found in a new line-up; true when one is new.
  std::function<bool(const std::vector<playlist::Entry>&)> detectInfoChannels;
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

// The playlist's own guide as the last installing refresh read it (without
// secondary guides or fills): its first `count` programmes.
struct PrimaryGuide {
  std::string address;  // "" before the first install
  core::Time readAt;
  std::shared_ptr<const epg::ProgrammeList> programmes;
  std::size_t count = 0;
};

struct LoadState {
  bool loading = false;
  bool loadFailed = false;
};

// How the last finished refresh went; the reason is in the household's words
// ("the playlist address answered 404 Not Found") and empty when ok.
struct RefreshReport {
  bool ok = false;
  std::string reason;
  core::Time at;
};

class playlistState {
 public:
  // Everything a state is built with; nothing changes after create.
  struct Config {
    std::string m3uSource, xmltvSource;  // empty: not configured yet
    store::Store* db = nullptr;          // none: edits are not stored (tests)
    std::shared_ptr<core::serverLogs> logs;
    // Stored stream-health records replace served addresses only while on.
    bool streamHealthChecks = false;
    // Posted (checks on) after every refresh that ends with a line-up
    // installed, changed or not: the health checks then probe it.
    core::Signal* healthChecksWake = nullptr;
    // Posted when an info channel is newly detected or on the first install.
    core::Signal* infoChannelWake = nullptr;
    // Posted after every install, so the recorder reads the new guide at once.
    core::Signal* guideInstalledWake = nullptr;
    ViewHooks hooks;
    // Cancels an in-flight fetch or parse when the process shuts down.
    core::Context ctx = core::Context::background();
    // How much a refresh may read; both must be positive.
    SourceLimits limits;
    // Where the last good source bodies are kept (empty = nowhere).
    std::string savedSourcesPath;
  };

  // A state ready to serve and refresh. Reads the persisted sync version (0
  // when none or unreadable, logged). Fails only on a config it cannot work
  // with.
  static core::Result<std::unique_ptr<playlistState>> create(Config config);

  playlistState(const playlistState&) = delete;
  playlistState& operator=(const playlistState&) = delete;

  const std::shared_ptr<core::serverLogs>& logs() const noexcept { return config_.logs; }
  store::Store* db() const noexcept { return config_.db; }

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

  // Stores an edit, then rebuilds the view over it: the one way an edit of
  // the line-up reaches what apps see. `edit(store)` returns a core::Result;
  // when it fails, its error is returned and nothing is rebuilt (the served
  // view and version stay). A failed rebuild is returned too; the edit stays
  // stored and the next rebuild serves it. Without a store it fails.
  template <class F>
  std::invoke_result_t<F, store::Store&> storeEdit(F&& edit) {
    if (config_.db == nullptr) return core::fail(core::Error("line-up edit: no store"));
    auto stored = std::forward<F>(edit)(*config_.db);
    if (!stored) return stored;
    VEL_TRY(recomputeDeltas());
    return stored;
  }

  // Adds 1 to the version and persists it.
  core::Result<void> bumpSyncVersion();

  // The stream-health overrides in force: base content id -> the address
  // its first entry serves (only ActiveStreamURL is set). Only records whose
  // address is one of the group's present addresses, other than the first
  // entry's own, and none while the checks are off.
  std::shared_ptr<const HealthMap> servedHealth() const;
  // A health record of `baseContentID` now names `activeStreamURL`: serves
  // it (when it is one of the group's addresses) and raises the version.
  core::Result<void> serveHealthRecord(const std::string& baseContentID, const std::string& activeStreamURL);
  bool streamHealthChecks() const noexcept { return config_.streamHealthChecks; }

  LoadState initialLoadState() const noexcept;
  // None until a refresh has run to its end (a cancelled one tells nothing).
  std::optional<RefreshReport> lastRefresh() const;
  // What the household should know about the installed line-up ("the
  // playlist shrank from N to M live channels"); "" when nothing. Set by
  // every refresh that installs.
  std::string refreshWarning() const;
  bool isConfigured() const;

  ViewSnapshot snapshot() const;
  std::shared_ptr<const playlist::DeltaMap> effectiveDeltasSnapshot() const;
  std::shared_ptr<const NumberSources> numberSourcesSnapshot() const;
  std::shared_ptr<const VisibilityMap> visibilitySnapshot() const;
  std::shared_ptr<const epg::ProgrammeList> programmesSnapshot() const;
  PrimaryGuide primaryGuide() const;
  std::int64_t syncVersion() const;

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
  // The stored edits with the hidden categories and numbering merged in,
  // and the visibility they give.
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
  static std::string contentHash(const View& view, const HealthMap& health, const std::array<unsigned char, 32>& m3uHash,
                                 const std::array<unsigned char, 32>& xmlHash);
  // The overrides the stored health records give over `entries` (none while
  // the checks are off or without a store; a read error is logged).
  std::shared_ptr<const HealthMap> loadServedHealth(const std::vector<playlist::Entry>& entries) const;
  // The digest stored with the version read at start; cleared by the first
  // install (guarded by buildMu_).
  std::string storedContentHash_;

  // The refresh itself, with refreshMu_ held.
  void refreshLocked();
  // Rejected: a fetch failed or a body is unusable (logged); the installed
  // state stays.
  enum class RefreshOutcome { Installed, Rejected, Unchanged, Cancelled };
  // Installed here means "both bodies are in hand".
  RefreshOutcome fetchBodies(const std::string& m3uAddr, const std::string& xmltvAddr, SourceBodies& out);
  // Parses the bodies, then builds and installs the state over them.
  RefreshOutcome installBodies(const std::string& m3uAddr, const std::string& xmltvAddr,
                               std::uint64_t sourcesGeneration, SourceBodies bodies);
  // The base a parse and the secondary guides make.
  static Base assembleBase(ParsedSources parsed, const SecondaryGuides& secondary);
  // The secondary-guide fill ids a refresh computes (and stores).
  FillIDs refreshFillIDs(const SecondaryGuides& secondary) const;
  // What an install replaces; freed by the caller after the lock.
  struct Replaced {
    Base base;
    View view;
  };
  // The validators of the sources a state was built from.
  struct SourceValidators {
    std::array<unsigned char, 32> m3uHash{}, xmltvHash{};
    std::string m3uEtag, m3uLastModified, xmltvEtag, xmltvLastModified;
  };
  // What an install tells the refresh's log and hooks.
  struct InstallReport {
    bool changed = false, wasLoaded = false;
    std::int64_t version = 0;
    PlaylistDiff diff;
  };
  // Builds the view over a new base and installs both in one short step;
  // Cancelled when the sources changed meanwhile. Call with buildMu_ held.
  RefreshOutcome installBase(Base base, const FillIDs& fillIDs, std::uint64_t sourcesGeneration,
                             SourceValidators validators, InstallReport& report, Replaced& replaced);
  // The saved copy of the last good sources, when nothing is installed yet.
  void installSavedSources(const std::string& m3uAddr, const std::string& xmltvAddr,
                           std::uint64_t sourcesGeneration);
  // Refreshes while a source change waits; false when another thread holds
  // the refresh (it serves the change when it ends).
  bool servePendingSources();
  Base baseSnapshot() const;

  explicit playlistState(Config config);

  const Config config_;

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

  // What readers see. Written only with buildMu_ held too, except the
  // source addresses.
  struct Shared {
    std::string m3uSource, xmltvSource;
    Base base;
    View view;
    std::uint64_t installedGeneration = 0;
    std::string installedGuideAddress;
    core::Time installedGuideAt;
    bool playlistLoaded = false;
    std::string refreshWarning;
    std::int64_t syncVersion = 0;
    SourceValidators last;
    std::shared_ptr<const HealthMap> health;
  };
  core::RWGuarded<Shared> shared_;

  core::Guarded<std::optional<RefreshReport>> lastRefresh_;
  // Why the running refresh rejected what it read; only touched with
  // refreshMu_ held.
  std::string refreshFailure_;

  std::atomic<bool> refreshInFlight_{false};
  std::atomic<bool> refreshAttempted_{false};
};

// Immediate refresh, then one per interval (fixed rate, at most one tick
// pending) until the context ends. The interval must be positive.
void runPlaylistRefreshLoop(const core::Context& ctx, playlistState& state, std::chrono::nanoseconds interval);

}  // namespace veltrano::lineup
