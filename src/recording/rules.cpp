/*
 * Works out which captures a rule calls for. Both Expand overloads go through expandRule, which
 * loads the known episodes, handles one-off rules itself and hands the other types to
 * expandProgrammes. That template takes its candidates from a callback, either the whole guide or
 * the positions a GuideIndex picked, and applies the same tests to them, so the index only narrows
 * the scan. Jobs and refs are appended in pairs, which keeps the two lists parallel.
 */
#include "recording/rules.h"

#include "core/quote.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <stdexcept>

#include "playlist/text.h"

namespace veltrano::recording {

namespace {

bool isAscii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Channel ids compare trimmed and case-folded.
std::string foldChannel(std::string_view id) { return playlist::toLower(playlist::trimSpace(id)); }

// The rule's side must already be folded by foldChannel, which lets a scan fold it once; only the
// programme's side is normalised here.
bool sameChannel(std::string_view programmeChannel, std::string_view foldedRuleChannel) {
  std::string_view t = playlist::trimSpace(programmeChannel);
  if (isAscii(t)) return playlist::equalsAsciiLower(t, foldedRuleChannel);
  return playlist::toLower(t) == foldedRuleChannel;
}

// CanonicalSeriesKey(title) == key, without building the key for ASCII
// titles (the common case, and the hot loop of a guide scan).
bool titleMatches(std::string_view title, std::string_view key) {
  std::string_view t = playlist::trimSpace(title);
  if (isAscii(t)) return playlist::equalsAsciiLower(t, key);
  return playlist::toLower(t) == key;
}

// The zone of a daily-time rule; null stands for UTC.
const date::time_zone* loadZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    // locate_zone throws for a name it does not know. Expansion reads the null result as UTC,
    // while ValidateTimeZone reports it as an error.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

core::Time toZone(core::Time t, const date::time_zone* zone) {
  if (zone == nullptr) return t.utc();
  // The offset is looked up for this very instant, so summer time is respected: London gives 0
  // seconds in January and 3600 in July.
  auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{t.unix}});
  return t.inOffset(static_cast<std::int32_t>(info.offset.count()));
}

bool hasEpisodeKey(std::span<const EpisodeRef> existing, std::string_view key) {
  for (const auto& e : existing) {
    if (e.EpisodeKey == key) return true;
  }
  return false;
}

// The rule-type logic shared by the scan and the indexed expansion; `at`
// yields the candidate programmes, in guide order.
template <class Candidates>
void expandProgrammes(const Candidates& candidates, core::Time now, std::span<const EpisodeRef> existing,
                      const Rule& rule, Expansion& out) {
  const bool series = rule.Type == store::kRuleSeries;
  const std::string ruleChannel = foldChannel(rule.ChannelID);
  const date::time_zone* zone = series ? nullptr : loadZone(rule.TimezoneID);
  candidates([&](const epg::Programme& p) {
    // A programme starting exactly now, or already running, is passed over; a one-off window in
    // progress is not, since it does not come through here.
    if (!(p.Start > now)) return;
    if (series) {
      if (!titleMatches(p.Title, rule.SeriesKey)) return;
      // For a series the channel is an optional filter: an empty one accepts the title on any
      // channel.
      if (!rule.ChannelID.empty() && !sameChannel(p.ChannelID, ruleChannel)) return;
      EpisodeRef ref{rule.SeriesKey, episodeKey(p), std::string(p.SubTitle), std::string(p.Desc)};
      if (ShouldSkip(rule, ref, existing)) return;
      out.jobs.push_back(jobFromProgramme(p, rule, now));
      out.refs.push_back(std::move(ref));
    } else {
      if (!sameChannel(p.ChannelID, ruleChannel)) return;
      // The start is moved to the rule's zone first, because LocalTimeMinutes is a local clock
      // time.
      if (!IsDailyTimeMatch(toZone(p.Start, zone), rule.LocalTimeMinutes, kDailyTimeTolerance)) return;
      std::string key = episodeKey(p);
      if (hasEpisodeKey(existing, key)) return;
      out.jobs.push_back(jobFromProgramme(p, rule, now));
      // A daily-time episode has no series key, so it is recognised by its episode key alone.
      out.refs.push_back(EpisodeRef{{}, std::move(key), {}, {}});
    }
  });
}

core::Result<Expansion> expandRule(const Rule& rule, core::Time now, const ExistingEpisodes& existing,
                                   const std::function<void(const Rule&, std::span<const EpisodeRef>, Expansion&)>&
                                       expandGuide) {
  Expansion out;
  if (!rule.Enabled) return out;
  std::vector<EpisodeRef> known;
  // Without a callback the ledger counts as empty, and nothing is filtered out as already
  // recorded.
  if (existing) known = VEL_TRY(existing(rule.ID));

  if (rule.Type == store::kRuleOnce) {
    if (!rule.StartAt || !rule.EndAt || !(*rule.EndAt > *rule.StartAt)) return out;
    // Built from the unpadded start, so changing the padding does not make the same one-off look
    // new.
    std::string key = rule.ChannelID + "@" + core::formatStorageTimeNano(*rule.StartAt);
    if (hasEpisodeKey(known, key)) return out;
    epg::Programme window;
    window.Start = *rule.StartAt;
    window.Stop = *rule.EndAt;
    ExpandedJob job = jobFromProgramme(window, rule, now);
    // A window that is over has nothing left to record. With an end of 21:00, 5 minutes of padding
    // and now at 21:10, the start is clamped to 21:10 and the duration is minus 5 minutes.
    if (job.Duration <= std::chrono::nanoseconds::zero()) return out;
    out.jobs.push_back(std::move(job));
    out.refs.push_back(EpisodeRef{{}, std::move(key), {}, {}});
    return out;
  }
  if (rule.Type != store::kRuleSeries && rule.Type != store::kRuleDailyTime) return out;
  expandGuide(rule, known, out);
  return out;
}

}  // namespace

// titleMatches repeats these steps without building the string; the two must change together, or
// the scan and the index would disagree.
std::string CanonicalSeriesKey(std::string_view title) { return playlist::toLower(playlist::trimSpace(title)); }

std::string episodeKey(const epg::Programme& p) {
  // The title goes in raw, not canonical, so an airing whose title changes even in case gets a new
  // key and no longer matches its ledger entry.
  std::string key(p.Title);
  key += '@';
  key += core::formatStorageTime(p.Start);
  return key;
}

ExpandedJob jobFromProgramme(const epg::Programme& p, const Rule& rule, core::Time now) {
  core::Time start = p.Start.add(-std::chrono::minutes(rule.PrePaddingMinutes));
  core::Time stop = p.Stop.add(std::chrono::minutes(rule.PostPaddingMinutes));
  // The clamp must come before the duration is taken. For 20:00 to 21:00 with 5 minutes before and
  // 10 after, and now at 19:58, the capture starts at 19:58 and runs 72 minutes, not 75.
  if (start < now) start = now;
  ExpandedJob job;
  job.StreamURL = rule.StreamURL;
  job.Duration = stop.sub(start);
  job.StartAt = start;
  return job;
}

bool ShouldSkip(const Rule& rule, const EpisodeRef& ref, std::span<const EpisodeRef> existing) {
  for (const auto& e : existing) {
    if (e.SeriesKey == ref.SeriesKey && e.EpisodeKey == ref.EpisodeKey) return true;
  }
  if (rule.RecordMode == store::kRecordNewOnly) {
    // The space keeps the last word of the subtitle and the first of the summary from running
    // together. The search is for substrings, so "Repeated" counts as well.
    std::string text = playlist::toLower(ref.Subtitle + " " + ref.Summary);
    if (text.find("repeat") != std::string::npos || text.find("rerun") != std::string::npos) return true;
  }
  return false;
}

bool IsDailyTimeMatch(core::Time t, int minutes, int tolerance) {
  // Adding the offset gives local clock seconds, and flooring to days leaves the time since local
  // midnight. With minutes at 1200 and a tolerance of 10, starts from 19:50:00 to 20:10:59 match.
  date::local_seconds local{std::chrono::seconds{t.unix + t.offset}};
  date::hh_mm_ss clock{local - date::floor<date::days>(local)};
  int minuteOfDay = static_cast<int>(clock.hours().count() * 60 + clock.minutes().count());
  return std::abs(minuteOfDay - minutes) <= tolerance;
}

core::Time inZone(core::Time t, std::string_view zone) { return toZone(t, loadZone(zone)); }

core::Result<void> ValidateTimeZone(std::string_view zone) {
  if (loadZone(zone) == nullptr) return core::fail(core::errorf("unknown time zone {}", core::quote(zone)));
  return {};
}

core::Result<Expansion> Expand(std::span<const epg::Programme> programmes, core::Time now,
                               const ExistingEpisodes& existing, const Rule& rule) {
  return expandRule(rule, now, existing, [&](const Rule& r, std::span<const EpisodeRef> known, Expansion& out) {
    expandProgrammes(
        [&](auto&& visit) {
          for (const auto& p : programmes) visit(p);
        },
        now, known, r, out);
  });
}

GuideIndex::GuideIndex(std::span<const epg::Programme> programmes) : programmes_(programmes) {
  // Guides repeat titles and channel ids heavily: canonicalise each distinct
  // text once. The views point into the guide, which outlives the index.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>*> rawTitles;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>*> rawChannels;
  rawTitles.reserve(programmes.size() / 8 + 16);
  std::string_view lastChannel;
  std::vector<std::uint32_t>* channel = nullptr;
  for (std::uint32_t i = 0; i < programmes.size(); ++i) {
    const epg::Programme& p = programmes[i];
    auto t = rawTitles.try_emplace(p.Title, nullptr);
    // Pointers to the mapped vectors stay valid when an unordered_map rehashes, so they can be
    // kept while titles_ grows. "News" and "news " get separate raw entries that point at one
    // vector.
    if (t.second) t.first->second = &titles_[CanonicalSeriesKey(p.Title)];
    t.first->second->push_back(i);
    // A guide lists a channel's programmes together: look the channel up
    // only when it changes.
    if (channel == nullptr || p.ChannelID != lastChannel) {
      auto c = rawChannels.try_emplace(p.ChannelID, nullptr);
      if (c.second) c.first->second = &channels_[foldChannel(p.ChannelID)];
      channel = c.first->second;
      lastChannel = p.ChannelID;
    }
    channel->push_back(i);
  }
}

std::span<const std::uint32_t> GuideIndex::byTitle(std::string_view seriesKey) const {
  // The key is looked up as it is and must already be canonical, unlike byChannel, which folds its
  // argument. The returned span points into the index and is valid only as long as it.
  auto it = titles_.find(std::string(seriesKey));
  if (it == titles_.end()) return {};
  return it->second;
}

std::span<const std::uint32_t> GuideIndex::byChannel(std::string_view channelID) const {
  auto it = channels_.find(foldChannel(channelID));
  if (it == channels_.end()) return {};
  return it->second;
}

core::Result<Expansion> Expand(const GuideIndex& guide, core::Time now, const ExistingEpisodes& existing,
                               const Rule& rule) {
  return expandRule(rule, now, existing, [&](const Rule& r, std::span<const EpisodeRef> known, Expansion& out) {
    // A series is narrowed by title only; its optional channel filter is still applied in
    // expandProgrammes. A key the index does not hold gives an empty span and so no jobs.
    std::span<const std::uint32_t> positions =
        r.Type == store::kRuleSeries ? guide.byTitle(r.SeriesKey) : guide.byChannel(r.ChannelID);
    expandProgrammes(
        [&](auto&& visit) {
          for (std::uint32_t i : positions) visit(guide.programmes()[i]);
        },
        now, known, r, out);
  });
}

}  // namespace veltrano::recording
