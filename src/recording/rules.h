// Recording rules and their expansion against the guide: which programmes a
// rule wants, when each capture starts, how long it runs and which episode
// it is. Expansion is pure: it reads the rule, the guide, the clock and the
// episodes already in the ledger, and writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"
#include "epg/model.h"
#include "recording/job.h"
#include "store/recordings.h"

namespace veltrano::recording {

using Rule = store::Rule;
using EpisodeRef = store::EpisodeRef;
using RuleType = std::string;    // store::kRuleSeries, kRuleDailyTime, kRuleOnce
using RecordMode = std::string;  // store::kRecordAll, kRecordNewOnly

// A capture job plus the instant it should begin. Expansion fills only
// StreamURL, Duration and StartAt.
struct ExpandedJob : Job {
  core::Time StartAt;
};

// The episodes already in the ledger for a rule id.
using ExistingEpisodes = std::function<core::Result<std::vector<EpisodeRef>>(std::string_view ruleID)>;

// Two parallel lists: refs[i] names the episode of jobs[i].
struct Expansion {
  std::vector<ExpandedJob> jobs;
  std::vector<EpisodeRef> refs;
};

// The tolerance, in minutes, of a daily-time match.
inline constexpr int kDailyTimeTolerance = 10;

// Title trimmed of surrounding white space and lower-cased (Unicode).
std::string CanonicalSeriesKey(std::string_view title);

// Title exactly as given, "@", the UTC start with whole seconds.
std::string episodeKey(const epg::Programme& p);

// The padded window of a programme, starting no earlier than now.
ExpandedJob jobFromProgramme(const epg::Programme& p, const Rule& rule, core::Time now);

// True when the episode is in `existing` (series and episode key equal), or
// the rule records new airings only and the subtitle or summary says repeat
// or rerun.
bool ShouldSkip(const Rule& rule, const EpisodeRef& ref, std::span<const EpisodeRef> existing);

// t is read in its own offset (see inZone); seconds are ignored, and there
// is no wrap-around at midnight.
bool IsDailyTimeMatch(core::Time t, int minutes, int tolerance);

// t displayed in the IANA zone `zone` (its offset at that instant); UTC when
// the zone does not load.
core::Time inZone(core::Time t, std::string_view zone);

// OK when `zone` names a zone of the time-zone database ("Europe/London",
// "UTC"); otherwise "unknown time zone \"<zone>\"". A rule keeps the name
// it was given, so an unknown one must be refused rather than read as UTC.
core::Result<void> ValidateTimeZone(std::string_view zone);

// Every future programme (or the one-off window) the rule wants, minus the
// episodes already in the ledger. A disabled rule yields nothing and does
// not call `existing`; a failing `existing` fails the expansion.
core::Result<Expansion> Expand(std::span<const epg::Programme> programmes, core::Time now,
                               const ExistingEpisodes& existing, const Rule& rule);

// A guide prepared for many expansions: programme positions grouped by
// canonical title and by folded channel id, each in guide order. Build it
// once per installed guide; the programmes must outlive it.
class GuideIndex {
 public:
  explicit GuideIndex(std::span<const epg::Programme> programmes);

  std::span<const epg::Programme> programmes() const noexcept { return programmes_; }
  // Positions whose canonical title equals `seriesKey`.
  std::span<const std::uint32_t> byTitle(std::string_view seriesKey) const;
  // Positions whose trimmed channel id equals `channelID` ignoring case.
  std::span<const std::uint32_t> byChannel(std::string_view channelID) const;

 private:
  std::span<const epg::Programme> programmes_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> titles_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> channels_;
};

// The same result as Expand over the index's programmes, without scanning
// the whole guide.
core::Result<Expansion> Expand(const GuideIndex& guide, core::Time now, const ExistingEpisodes& existing,
                               const Rule& rule);

}  // namespace veltrano::recording
