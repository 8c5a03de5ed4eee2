// The Store: the one SQLite database that holds every persisted record of the
// server, with its schema, its migrations and the record operations.
//
// Thread-safety: every method may be called from any thread. The handle owns
// exactly one connection behind a mutex, so every statement and transaction
// of the process is serialised; a caller waits for the connection instead of
// failing. "PRAGMA busy_timeout = 5000" covers locks held by other processes.
//
// Errors: SQLite failures come back as core::Error with the call's name and
// SQLite's message (see store/sqlite.h), unwrapped by the operations.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time_text.h"
#include "playlist/model.h"
#include "store/recordings.h"
#include "store/sqlite.h"

namespace veltrano::platform {
class CredentialStore;
}

namespace veltrano::store {

// Reported by every operation after Close.
inline const core::NamedError ErrStoreClosed{"store is closed"};

// One patchable overlay column: "display_name", "group_title",
// "channel_number", "hidden" or "favorite".
using DeltaField = std::string;

inline constexpr std::string_view kDeltaFieldDisplayName = "display_name";
inline constexpr std::string_view kDeltaFieldGroupTitle = "group_title";
inline constexpr std::string_view kDeltaFieldChannelNumber = "channel_number";
inline constexpr std::string_view kDeltaFieldHidden = "hidden";
inline constexpr std::string_view kDeltaFieldFavorite = "favorite";

bool isDeltaField(std::string_view name) noexcept;

// A patch value: null (clear the edit), text (display_name, group_title),
// integer (channel_number) or boolean (hidden, favorite).
using DeltaValue = std::variant<std::monostate, std::string, std::int64_t, bool>;

// Field -> new value; fields not present are left untouched. Ordered by byte
// order of the field names, which is the order PatchDeltas writes them in.
using DeltaPatch = std::map<DeltaField, DeltaValue>;

// Keys of server_preferences.
inline constexpr std::string_view kPrefNumberingPreset = "numbering_preset";
inline constexpr std::string_view kPrefNumberingMarket = "numbering_market";
inline constexpr std::string_view kPrefCategoryVisibilityOverride = "category_visibility_override";
inline constexpr std::string_view kPrefSyncContentHash = "sync_content_hash";

// Content type -> hidden category names.
using HiddenCategories = std::map<std::string, std::vector<std::string>>;

struct SourceConfig {
  std::string M3UURL;
  std::string XMLTVURL;
  core::Time UpdatedAt;

  bool operator==(const SourceConfig&) const = default;
};

struct SecondaryEpgSource {
  std::string URL;
  std::string Name;
  core::Time AddedAt;

  bool operator==(const SecondaryEpgSource&) const = default;
};

struct EpgFillOverride {
  std::string ContentID;
  std::string EpgID;
  std::string SourceURL;
  double Score = 0;
  core::Time FilledAt;

  bool operator==(const EpgFillOverride&) const = default;
};

struct ChannelHealthStatus {
  std::string BaseContentID;
  std::string ActiveStreamURL;
  bool Healthy = false;
  std::int64_t ConsecutiveFailures = 0;
  core::Time CheckedAt;
  // When the group entered its present state (this active address with this
  // healthy flag); kept by writes that change neither. Zero when unknown.
  core::Time Since;

  bool operator==(const ChannelHealthStatus&) const = default;
};

// One cached metadata answer for a movie or series entry (artwork_cache).
struct Artwork {
  std::string ContentID;
  std::string Title;
  std::string Overview;
  std::string PosterURL;
  std::string ExternalID;
  core::Time FetchedAt;

  bool operator==(const Artwork&) const = default;
};

struct StoreOptions {
  // Protects the source addresses at rest. Null: the standard location
  // (platform::CredentialStore::Default()).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The wall clock for written timestamps. Null: core::Time::now.
  std::function<core::Time()> clock;
};

// Key of a running capture: (rule id, episode key).
struct recordingJobKey {
  std::string ruleID;
  std::string episodeKey;

  auto operator<=>(const recordingJobKey&) const = default;
};

class Store {
 public:
  // Opens or creates the database at `path` (a plain path) and migrates it.
  // SQLite's error is returned unchanged; the caller adds its context.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path, StoreOptions options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with ErrStoreClosed.
  core::Result<void> Close();

  // --- Channel edit overlay (playlist_deltas) ---

  // Replaces the whole overlay row; an absent field writes NULL.
  core::Result<void> UpsertDelta(std::string_view contentID, std::optional<std::string> displayName,
                                 std::optional<std::string> groupTitle, std::optional<std::int64_t> channelNumber,
                                 std::optional<bool> hidden, std::optional<bool> favorite,
                                 std::optional<std::string> logoURL, std::optional<std::string> epgID);
  core::Result<void> UpsertDelta(std::string_view contentID, const playlist::Delta& delta);
  core::Result<void> DeleteDelta(std::string_view contentID);
  // Sets only `hidden` on each id (creating rows as needed), one transaction.
  core::Result<void> SetChannelVisibility(const std::vector<std::string>& contentIDs, bool hidden);
  // Applies the patches in one transaction and returns, per patched id, the
  // values it replaced (feeding them back undoes the call). An unknown field
  // ("unknown delta field %q") or a value of the wrong kind fails the whole
  // call and writes nothing. Ids with an empty patch are skipped.
  core::Result<std::unordered_map<std::string, DeltaPatch>> PatchDeltas(
      const std::unordered_map<std::string, DeltaPatch>& patches);
  // Clears channel_number on existing rows; ids without a row are skipped.
  core::Result<void> ClearChannelNumbers(const std::vector<std::string>& contentIDs);
  core::Result<playlist::DeltaMap> GetDeltas();

  // --- Preferences (server_preferences) ---

  // Empty id removes the preference.
  core::Result<void> SetNumberingPreset(std::string_view presetID);
  core::Result<void> SetNumberingMarket(std::string_view marketID);
  core::Result<std::string> NumberingPreset() { return stringPreference(kPrefNumberingPreset); }
  core::Result<std::string> NumberingMarket() { return stringPreference(kPrefNumberingMarket); }
  // The value under `key`; a missing row yields "".
  core::Result<std::string> stringPreference(std::string_view key);
  core::Result<void> SetCategoryVisibilityOverride(bool on);
  // True only when "1" is stored.
  core::Result<bool> CategoryVisibilityOverride();

  // --- Hidden categories (hidden_categories) ---

  // Replaces the names of one content type ("live", "movie", "series"). A
  // name given twice fails (ErrConstraint) and keeps the old list.
  core::Result<void> SetHiddenCategories(std::string_view contentType, const std::vector<std::string>& names);
  // The same for every type in `byType`, all or nothing: an unknown type, a
  // repeated name or a failed write stores none of them.
  core::Result<void> SetHiddenCategories(const HiddenCategories& byType);
  // Types without rows have no key.
  core::Result<HiddenCategories> GetHiddenCategories();

  // --- Favourites (favorites) ---

  // Replaces the whole list; a repeated id fails and keeps the old list.
  core::Result<void> SetFavorites(const std::vector<std::string>& contentIDs);
  core::Result<std::vector<std::string>> GetFavorites();

  // --- Metadata cache (artwork_cache) ---

  // nullopt when the content id has no row. Missing optional columns read as
  // empty texts; a damaged fetched_at reads as the zero time.
  core::Result<std::optional<Artwork>> GetArtwork(std::string_view contentID);
  // Inserts or replaces the row of the record's content id; fetched_at is
  // written in UTC, whole seconds.
  core::Result<void> SetArtwork(const Artwork& artwork);

  // --- Source configuration (source_config) ---

  // Stores both addresses sealed with the credential store.
  core::Result<void> SetSourceConfig(std::string_view m3uURL, std::string_view xmltvURL, core::Time updatedAt);
  // Clear addresses, or nullopt when nothing is stored. Addresses written in
  // the clear by older builds are returned as they are.
  core::Result<std::optional<SourceConfig>> GetSourceConfig();

  // --- Sync version (sync_state) ---

  core::Result<void> SetSyncVersion(std::int64_t version);
  // nullopt when never set (callers treat it as 0).
  core::Result<std::optional<std::int64_t>> GetSyncVersion();
  // A digest of what `version` serves, so a start that builds the same
  // content can keep the version. Kept with the version it belongs to.
  core::Result<void> SetSyncContentHash(std::int64_t version, std::string_view hash);
  // The digest stored for the current sync version; "" when none was stored
  // for it (an older build, or a version raised without one).
  core::Result<std::string> GetSyncContentHash();

  // --- Secondary guides (secondary_epg_sources) ---

  // An existing url keeps its added time and takes the new name.
  core::Result<void> AddSecondaryEpgSource(std::string_view url, std::string_view name);
  core::Result<void> RemoveSecondaryEpgSource(std::string_view url);
  core::Result<std::vector<SecondaryEpgSource>> ListSecondaryEpgSources();

  // --- Guide fills (epg_fill_overrides) ---

  // Replaces the whole table atomically.
  core::Result<void> SetEpgFillOverrides(const std::vector<EpgFillOverride>& overrides);
  core::Result<std::unordered_map<std::string, EpgFillOverride>> GetEpgFillOverrides();

  // --- Stream health (channel_health) ---

  // Upserts the group's record; `since` becomes checkedAt unless the stored
  // row has the same active address and healthy flag.
  core::Result<void> SetChannelHealth(std::string_view baseContentID, std::string_view activeStreamURL, bool healthy,
                                      std::int64_t consecutiveFailures, core::Time checkedAt);
  // The same for many groups in one transaction (one sync to disk): all
  // are written or none. Since is computed as above; the records' own is
  // ignored.
  core::Result<void> SetChannelHealthRecords(const std::vector<ChannelHealthStatus>& records);
  core::Result<std::unordered_map<std::string, ChannelHealthStatus>> GetChannelHealth();
  core::Result<std::optional<ChannelHealthStatus>> GetChannelHealthByID(std::string_view baseContentID);

  // --- Recording rules (recording_rules) ---

  // Sets CreatedAt/UpdatedAt to now and an empty SourceID to "default", then
  // inserts the rule only when its provider exists and (is "default", or the
  // rule is "ONCE", or the provider has a guide); otherwise
  // ErrRecordingProviderMissing and nothing is written.
  core::Result<void> CreateRule(Rule& rule);
  // Every rule, or only enabled ones, in the table's natural order. A stored
  // window time that does not parse fails the whole list.
  core::Result<std::vector<Rule>> ListRules(bool enabledOnly);
  // ErrNoRows for an unknown id.
  core::Result<Rule> GetRule(std::string_view id);
  // Ids only, so rules can be read one at a time when one row is damaged.
  core::Result<std::vector<std::string>> ListRuleIDs(bool enabledOnly);
  // Applies the given fields and sets UpdatedAt; ErrNoRows for an unknown id.
  core::Result<Rule> UpdateRule(std::string_view id, const RuleUpdate& update);
  // Ledger rows of the rule stay. ErrNoRows for an unknown id.
  core::Result<void> DeleteRule(std::string_view id);
  core::Result<void> MarkExpanded(std::string_view id, core::Time at);

  // --- Episode ledger (recorded_episodes) ---

  // True when this call inserted the claim; false when the (rule, episode
  // key) row already existed, whatever its state. Safe under concurrent
  // claims: the row's uniqueness decides.
  core::Result<bool> ClaimEpisode(std::string_view ruleID, const EpisodeRef& ref, core::Time startAt,
                                  core::Time endsAt);
  // Only while the row is unfinished.
  core::Result<void> MarkRecordingStarted(std::string_view ruleID, std::string_view episodeKey,
                                          std::string_view outPath, core::Time at);
  // Deletes the claim only while it is unfinished.
  core::Result<void> ReleaseEpisodeClaim(std::string_view ruleID, std::string_view episodeKey);
  // One ref (series and episode key) per ledger row of the rule, any status.
  core::Result<std::vector<EpisodeRef>> ExistingEpisodesForRule(std::string_view ruleID);
  // Writes the finished row (an upsert; a claim keeps its ends_at,
  // source_id and stop_requested).
  core::Result<void> RecordEpisode(std::string_view ruleID, const EpisodeRef& ref, const EpisodeResult& result);
  // nullopt when no row matches.
  core::Result<std::optional<Recording>> GetRecording(std::string_view ruleID, std::string_view episodeKey);
  // Ledger rows joined to their rule, newest start first. `condition` is an
  // SQL condition over e (episodes) and r (rules) with ? parameters bound to
  // `args` in order; empty selects every row.
  core::Result<std::vector<Recording>> queryRecordings(std::string_view condition,
                                                       const std::vector<std::string>& args = {});
  // The rule's "complete" recordings, newest first.
  core::Result<std::vector<Recording>> ListRecordingsForRule(std::string_view ruleID);
  // Deletes the row whatever its state; never touches the file.
  core::Result<void> DeleteRecording(std::string_view ruleID, std::string_view episodeKey);
  // Sets the error of a finished row that has none.
  core::Result<void> MarkRecordingIncomplete(std::string_view ruleID, std::string_view episodeKey,
                                             std::string_view message);
  // "invalid recording duration" unless seconds is positive and finite.
  core::Result<void> SetRecordingDuration(std::string_view ruleID, std::string_view episodeKey,
                                          std::string_view outPath, double seconds);
  // Start-up recovery of unfinished rows; see episodes.cpp.
  core::Result<RecoveryReport> RecoverInterruptedEpisodes(core::Time now);
  // The earlier files of a resumed capture: appends one while the episode
  // is unfinished; replaces the whole list (empty once joined).
  core::Result<void> AddRecordingPart(std::string_view ruleID, std::string_view episodeKey, std::string_view path);
  core::Result<void> SetRecordingParts(std::string_view ruleID, std::string_view episodeKey,
                                       const std::vector<std::string>& parts);

  // --- Recording providers (recording_providers, recording_provider_guides) ---

  // ErrNoRows for an unknown id.
  core::Result<RecordingProvider> GetRecordingProvider(std::string_view id);
  // Ordered by name, then id.
  core::Result<std::vector<RecordingProvider>> ListRecordingProviders();
  // One transaction; ErrProviderHasRecurringRules when a non-default
  // provider would lose the guide its recurring rules need. A changed
  // address clears the guide error and drops the saved guide.
  core::Result<RecordingProvider> SaveRecordingProvider(const ProviderSave& save);
  // ErrProviderHasRules while any rule uses it; ErrNoRows for an unknown id.
  core::Result<void> DeleteRecordingProvider(std::string_view id);
  // ErrNoRows when none is saved.
  core::Result<RecordingGuide> GetRecordingGuide(std::string_view providerID);
  // The same without the document (address and time only).
  core::Result<RecordingGuide> GetRecordingGuideInfo(std::string_view providerID);
  core::Result<void> SaveRecordingGuide(std::string_view providerID, std::string_view url, std::string_view xmltv,
                                        core::Time fetchedAt);
  core::Result<void> SetRecordingGuideError(std::string_view providerID, std::string_view text);

  // --- Recorder settings (recording_config, retention_config) ---

  // The defaults when nothing is stored.
  core::Result<RecordingConfig> GetRecordingConfig();
  core::Result<void> SetRecordingConfig(std::string_view container, int maxHeight, std::string_view audioLanguage);
  // nullopt when nothing is stored.
  core::Result<std::optional<RetentionConfig>> GetRetentionConfig();
  core::Result<void> SetRetentionConfig(std::int64_t quotaBytes);

  // --- Capture slots, stop requests and the background stream (memory) ---

  // Takes one of the provider's capture places; fails with "skipped:
  // provider %q concurrent recording limit (%d) reached" when they are all
  // taken. Cancels an open background stream and waits until its holder
  // has released it.
  core::Result<void> AcquireRecordingProviderSlot(std::string_view providerID);
  void ReleaseRecordingProviderSlot(std::string_view providerID);
  bool HasActiveRecordings();
  // Flags the unfinished episode and cancels its job; ErrNoRows when there
  // is no unfinished row.
  core::Result<void> RequestRecordingStop(std::string_view ruleID, std::string_view episodeKey);
  bool RecordingStopRequested(std::string_view ruleID, std::string_view episodeKey);
  // Registers the job's cancel function (called at once when a stop is
  // already flagged); the returned function unregisters it.
  std::function<void()> RegisterRecordingCancellation(std::string_view ruleID, std::string_view episodeKey,
                                                      std::function<void()> cancel);
  struct BackgroundStream {
    core::Context ctx;
    std::function<void()> release;  // idempotent; call as soon as ctx ends
  };
  // The one background stream, only while no capture holds a slot.
  std::optional<BackgroundStream> BeginBackgroundStream(const core::Context& ctx);

 private:
  explicit Store(StoreOptions options);

  core::Result<void> migrate();
  core::Result<void> migrateRecordingProviders();
  core::Result<void> migrateRecordingDuration();
  core::Result<void> migrateRecordingStops();
  // Unseals the stream addresses of rules as read; seals rows still clear.
  core::Result<void> openRuleStreamURLs(std::vector<Rule>& rules);

  core::Time now() const;

  // Runs `fn(Database&)` holding the connection; every operation, in any
  // file of this library, reaches the database only through here. `fn`
  // returns core::Result and must not call back into the Store.
  template <class F>
  auto withDb(F&& fn) -> decltype(fn(std::declval<Database&>())) {
    std::lock_guard lock(dbMu_);
    if (!db.isOpen()) return core::fail(core::Error(ErrStoreClosed));
    return fn(db);
  }

  core::Result<void> setPreference(std::string_view key, std::string_view value);
  core::Result<void> deletePreference(std::string_view key);

  // In-memory recording bookkeeping; used by the recording operations.
  std::mutex recordingJobsMu;
  std::map<recordingJobKey, std::function<void()>> recordingJobCancels;  // guarded by recordingJobsMu

  std::mutex dbMu_;  // serialises every use of db
  Database db;

  std::mutex recordingMu;
  std::map<std::string, int> recordingActive;     // guarded by recordingMu
  std::function<void()> backgroundStreamCancel;   // guarded by recordingMu; empty when none
  std::shared_future<void> backgroundStreamDone;  // guarded by recordingMu; invalid when none

  StoreOptions options_;
};

}  // namespace veltrano::store
