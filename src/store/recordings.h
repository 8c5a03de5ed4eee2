// Records of the recorder kept by the Store: recording rules and the episode
// ledger (what has been claimed, is being captured, has finished or failed).
// The recording library uses these types as its own; they live here because
// the store sits below it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"

namespace veltrano::store {

// CreateRule found no provider with the rule's SourceID, or the provider has
// no guide and the rule needs one.
inline const core::NamedError ErrRecordingProviderMissing{"recording provider is missing or requires a guide"};
// The failure text of an episode the user stopped.
inline const core::NamedError ErrStoppedByUser{"stopped by user"};
// GetRule, UpdateRule and DeleteRule on an unknown id.
inline const core::NamedError ErrNoRows{"no rows in result set"};

// Rule types and record modes as stored.
inline constexpr std::string_view kRuleSeries = "SERIES";
inline constexpr std::string_view kRuleDailyTime = "CHANNEL_DAILY_TIME";
inline constexpr std::string_view kRuleOnce = "ONCE";
inline constexpr std::string_view kRecordAll = "ALL";
inline constexpr std::string_view kRecordNewOnly = "NEW_ONLY";

// One recording rule (a recording_rules row).
struct Rule {
  std::string ID;
  std::string Name;
  std::string Type;  // kRuleSeries, kRuleDailyTime or kRuleOnce
  bool Enabled = false;
  std::string SeriesKey;  // canonical series key (series rules)
  std::string ChannelID;
  std::string StreamURL;
  int LocalTimeMinutes = 0;    // daily-time rules: minutes after local midnight
  std::string TimezoneID;      // IANA zone of LocalTimeMinutes; UTC when it does not load
  std::optional<core::Time> StartAt;  // one-off window
  std::optional<core::Time> EndAt;
  std::string RecordMode;  // kRecordNewOnly skips repeats; anything else records all
  int KeepLatestN = 0;     // 0 = keep every complete recording
  int PrePaddingMinutes = 0;
  int PostPaddingMinutes = 0;
  std::optional<core::Time> LastExpandedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::string SourceID;  // recording provider; "default" when created empty

  bool operator==(const Rule&) const = default;
};

// The fields UpdateRule may change; absent fields keep their value.
struct RuleUpdate {
  std::optional<std::string> Name;
  std::optional<bool> Enabled;
  std::optional<std::string> RecordMode;
  std::optional<int> KeepLatestN;
  std::optional<int> PrePaddingMinutes;
  std::optional<int> PostPaddingMinutes;
};

// The identity of one episode. The ledger stores only the first two fields.
struct EpisodeRef {
  std::string SeriesKey;
  std::string EpisodeKey;
  std::string Subtitle;
  std::string Summary;

  bool operator==(const EpisodeRef&) const = default;
};

// What RecordEpisode writes of a finished job.
struct EpisodeResult {
  std::string OutPath;
  core::Time StartedAt;
  core::Time FinishedAt;
  std::string Mode;   // "auto", "mpegts", or "" when no capture ran
  std::string Error;  // "" on success
  double DurationSeconds = 0;
};

// One ledger row as readers see it. Status is derived, never stored:
// "pending" while finished_at is NULL, else "failed" when error is
// non-empty, else "complete".
struct Recording {
  bool StopRequested = false;
  double DurationSeconds = 0;  // 0 = not measured
  std::string CaptureState;    // set by the recordings API
  bool IsRecording = false;    // unfinished with an output file
  std::optional<core::Time> EndsAt;
  std::int64_t FileSizeBytes = 0;  // set by the recordings API
  std::string SourceID;
  std::string RuleID;
  std::string RuleName;  // "" when the rule no longer exists
  std::string SeriesKey;
  std::string EpisodeKey;
  std::string OutPath;
  // Earlier files of a capture resumed after a restart, oldest first;
  // empty once they are joined into OutPath.
  std::vector<std::string> Parts;
  core::Time StartedAt;
  std::optional<core::Time> FinishedAt;
  std::string Mode;
  std::string Error;
  std::string Status;
};

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusComplete = "complete";

// An unfinished episode whose window is still open at start-up.
struct ResumableEpisode {
  std::string RuleID;
  std::string SeriesKey;
  std::string EpisodeKey;
  core::Time EndsAt;

  bool operator==(const ResumableEpisode&) const = default;
};

// What the start-up recovery did.
struct RecoveryReport {
  std::int64_t ReleasedClaims = 0;
  std::int64_t Interrupted = 0;
  std::vector<ResumableEpisode> Resumable;
};

// The failure text of an episode interrupted by a restart.
inline constexpr std::string_view kInterruptedByRestart = "interrupted by server restart";

// A provider refused a save: it would lose its guide while rules need it.
inline const core::NamedError ErrProviderHasRecurringRules{"provider has recurring rules and requires a guide"};
// A provider refused a delete: rules still point at it.
inline const core::NamedError ErrProviderHasRules{"provider has recording rules; delete those rules first"};

// One IPTV connection recordings may use, with its guide and its limit on
// simultaneous captures.
struct RecordingProvider {
  std::string ID;
  std::string Name;
  std::string EPGURL;               // "" = none ("default": follow the playlist's guide)
  int MaxConcurrentRecordings = 0;  // 0 = unlimited
  std::string GuideError;           // last guide refresh failure, "" when fine
  std::optional<core::Time> GuideFetchedAt;  // filled by the list API only

  bool operator==(const RecordingProvider&) const = default;
};

// What SaveRecordingProvider is given.
struct ProviderSave {
  std::string ID;
  std::string Name;
  std::string EPGURL;
  std::optional<int> Max;         // overrides the limit when given
  std::optional<int> InitialMax;  // the limit of a new provider when Max is absent
  bool KeepGuideURL = false;      // keep the stored address instead of EPGURL
};

// A provider's saved guide, decompressed.
struct RecordingGuide {
  std::string URL;
  std::string XMLTV;
  core::Time FetchedAt;
};

// The output settings of every capture.
struct RecordingConfig {
  std::string Container = "ts";
  int MaxHeight = 0;
  std::string AudioLanguage;

  bool operator==(const RecordingConfig&) const = default;
};

struct RetentionConfig {
  std::int64_t StorageQuotaBytes = 0;  // 0 = no quota
};

}  // namespace veltrano::store
