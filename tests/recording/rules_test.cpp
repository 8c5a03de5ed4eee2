/*
 * Checks how recording rules turn into episode refs and capture jobs, for series, daily-time and
 * one-off rules, and which time zone names are accepted. Small factories build programmes and
 * rules from RFC 3339 text. The local expand helper then runs the guide through Expand twice, as a
 * plain span and as a GuideIndex, and compares the two results. The ledger of known episodes is a
 * callback, so a test can make it empty, filled or failing. The current time is a fixed argument,
 * so results do not depend on when the tests run.
 */
#include "recording/rules.h"

#include "core/quote.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrano::recording {
namespace {

using namespace std::chrono_literals;

// A bad timestamp is reported with EXPECT and replaced by a default Time, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
core::Time at(std::string_view text) {
  auto t = core::parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : core::Time{};
}

// Start and stop may carry different UTC offsets. The empty defaults for sub and desc matter to
// NEW_ONLY, which keeps a programme that has neither.
epg::Programme prog(std::string_view channel, std::string_view title, std::string_view start,
                    std::string_view stop, std::string_view sub = "", std::string_view desc = "") {
  epg::Programme p;
  p.ChannelID = channel;
  p.Title = title;
  p.Start = at(start);
  p.Stop = at(stop);
  p.SubTitle = sub;
  p.Desc = desc;
  return p;
}

// The base for the other rule kinds too. An empty channel matches programmes on any channel, and
// RecordMode ALL keeps reruns until a test switches it to NEW_ONLY.
Rule series(std::string key, std::string channel = "") {
  Rule r;
  r.ID = "rule-1";
  r.Name = "News";
  r.Type = std::string(store::kRuleSeries);
  r.Enabled = true;
  r.SeriesKey = std::move(key);
  r.ChannelID = std::move(channel);
  r.StreamURL = "http://127.0.0.1/live";
  r.RecordMode = "ALL";
  return r;
}

// minutes counts from local midnight in zone, so 1200 means 20:00. The series key stays empty,
// which is why the refs of daily rules carry an empty first field.
Rule daily(std::string channel, int minutes, std::string zone) {
  Rule r = series("");
  r.Type = std::string(store::kRuleDailyTime);
  r.ChannelID = std::move(channel);
  r.LocalTimeMinutes = minutes;
  r.TimezoneID = std::move(zone);
  return r;
}

// Expands through both the scan and the index and checks they agree.
Expansion expand(std::span<const epg::Programme> guide, core::Time now, const Rule& rule,
                 std::vector<EpisodeRef> existing = {}) {
  // Also checks that Expand asks for the ledger of the rule it was given. The list is returned by
  // copy, so the second expansion sees the same ledger as the first.
  ExistingEpisodes known = [&](std::string_view id) -> core::Result<std::vector<EpisodeRef>> {
    EXPECT_EQ(id, rule.ID);
    return existing;
  };
  auto scanned = Expand(guide, now, known, rule);
  EXPECT_TRUE(scanned) << scanned.error().message();
  GuideIndex index(guide);
  auto indexed = Expand(index, now, known, rule);
  EXPECT_TRUE(indexed);
  // The failure is already recorded above; returning here keeps the lines below from dereferencing
  // a result that holds an error.
  if (!scanned || !indexed) return {};
  EXPECT_EQ(scanned->refs, indexed->refs);
  // Refs are compared by value but jobs by number alone, so a test that cares about start or
  // duration must look at the jobs itself.
  EXPECT_EQ(scanned->jobs.size(), indexed->jobs.size());
  return std::move(*scanned);
}

// Keeps the order of the refs, so comparing against a literal list checks the order of expansion
// as well as its content.
std::vector<std::string> keys(const Expansion& e) {
  std::vector<std::string> out;
  for (const auto& r : e.refs) out.push_back(r.EpisodeKey);
  return out;
}

// A disabled rule must return an empty expansion without asking the ledger. The spy fails when
// called, so a stray call would show up twice: as an error and in the flag.
TEST(ExpandTest, DisabledRuleAndFailingLedger) {
  Rule r = series("news");
  r.Enabled = false;
  bool called = false;
  ExistingEpisodes spy = [&](std::string_view) -> core::Result<std::vector<EpisodeRef>> {
    called = true;
    return core::fail(core::Error("ledger down"));
  };
  auto e = Expand({}, at("2026-03-05T18:00:00Z"), spy, r);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->jobs.empty());
  EXPECT_FALSE(called);

  r.Enabled = true;
  // The guide is still empty, yet the ledger's error comes back unchanged: an enabled rule does
  // not treat an unreadable ledger as an empty one.
  e = Expand({}, at("2026-03-05T18:00:00Z"), spy, r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "ledger down");
}

TEST(ExpandTest, SeriesMatchesCanonicalTitleAndChannel) {
  // Titles and channels match after trimming and case folding, but the whole title has to match,
  // so "News at Ten Special" is left out. The first entry's 22:00+01:00 appears in its key as
  // 21:00Z.
  std::vector<epg::Programme> guide = {
      prog("bbc1.uk", "News at Ten", "2026-03-05T22:00:00+01:00", "2026-03-05T22:30:00+01:00", "Part 1", "Headlines"),
      prog(" BBC1.UK", "  NEWS AT TEN\t", "2026-03-06T22:00:00Z", "2026-03-06T22:30:00Z"),
      prog("bbc1.uk", "News at Ten Special", "2026-03-07T22:00:00Z", "2026-03-07T22:30:00Z"),
      prog("bbc2.uk", "News at Ten", "2026-03-08T22:00:00Z", "2026-03-08T22:30:00Z"),
      prog("bbc1.uk", "News at Ten", "2026-03-05T17:59:59Z", "2026-03-05T19:00:00Z"),  // already on air
  };
  // Without a channel the bbc2.uk airing counts too. The episode key keeps the title exactly as
  // the guide spells it, spaces and tab included.
  Expansion any = expand(guide, at("2026-03-05T18:00:00Z"), series("news at ten"));
  EXPECT_EQ(keys(any), (std::vector<std::string>{"News at Ten@2026-03-05T21:00:00Z",
                                                 "  NEWS AT TEN\t@2026-03-06T22:00:00Z",
                                                 "News at Ten@2026-03-08T22:00:00Z"}));
  // The series key is the folded title while the episode key holds the raw one; subtitle and
  // description are carried along unchanged.
  EXPECT_EQ(any.refs[0], (EpisodeRef{"news at ten", "News at Ten@2026-03-05T21:00:00Z", "Part 1", "Headlines"}));
  EXPECT_EQ(any.jobs[0].StreamURL, "http://127.0.0.1/live");

  // Two remain: the bbc2.uk airing goes, while " BBC1.UK" still matches because the channel is
  // folded as well.
  Expansion one = expand(guide, at("2026-03-05T18:00:00Z"), series("news at ten", "bbc1.uk"));
  EXPECT_EQ(one.refs.size(), 2u);

  // Unicode titles fold too.
  std::vector<epg::Programme> accents = {prog("c", " ÉCOLE ", "2026-03-06T10:00:00Z", "2026-03-06T11:00:00Z")};
  EXPECT_EQ(CanonicalSeriesKey(" ÉCOLE "), "école");
  EXPECT_EQ(expand(accents, at("2026-03-05T18:00:00Z"), series("école")).refs.size(), 1u);
}

TEST(ExpandTest, PaddingAndTheClock) {
  std::vector<epg::Programme> guide = {prog("c", "Show", "2026-03-05T20:00:00Z", "2026-03-05T21:00:00Z")};
  Rule r = series("show");
  r.PrePaddingMinutes = 2;
  r.PostPaddingMinutes = 5;
  struct Case {
    std::string_view now;
    std::string_view start;
    std::chrono::minutes duration;
  };
  // The padded window runs from 19:58 to 21:05, which is 67 minutes. At 19:59 the padded start has
  // passed, so the job starts now and shrinks to 66 minutes, keeping its end at 21:05.
  for (const Case& c : {Case{"2026-03-05T18:00:00Z", "2026-03-05T19:58:00Z", 67min},
                        Case{"2026-03-05T19:59:00Z", "2026-03-05T19:59:00Z", 66min}}) {
    Expansion e = expand(guide, at(c.now), r);
    ASSERT_EQ(e.jobs.size(), 1u) << c.now;
    EXPECT_EQ(e.jobs[0].StartAt, at(c.start));
    EXPECT_EQ(e.jobs[0].Duration, c.duration);
  }
}

// NEW_ONLY looks for rerun wording in both subtitle and description, ignoring case and also inside
// longer words: "RERUNS" and "Unrepeatable" are dropped like "Rerun" and "(repeat)".
TEST(ExpandTest, NewOnlyAndLedgerSkips) {
  std::vector<epg::Programme> guide = {
      prog("c", "Show", "2026-03-06T20:00:00Z", "2026-03-06T21:00:00Z", "Rerun"),
      prog("c", "Show", "2026-03-07T20:00:00Z", "2026-03-07T21:00:00Z", "", "Old friends meet (repeat)"),
      prog("c", "Show", "2026-03-08T20:00:00Z", "2026-03-08T21:00:00Z", "Unrepeatable", ""),
      prog("c", "Show", "2026-03-09T20:00:00Z", "2026-03-09T21:00:00Z", "RERUNS", ""),
      prog("c", "Show", "2026-03-10T20:00:00Z", "2026-03-10T21:00:00Z", "Brand new", "First airing"),
      prog("c", "Show", "2026-03-11T20:00:00Z", "2026-03-11T21:00:00Z"),
  };
  core::Time now = at("2026-03-05T00:00:00Z");
  Rule r = series("show");
  EXPECT_EQ(expand(guide, now, r).refs.size(), 6u);
  r.RecordMode = "NEW_ONLY";
  EXPECT_EQ(keys(expand(guide, now, r)),
            (std::vector<std::string>{"Show@2026-03-10T20:00:00Z", "Show@2026-03-11T20:00:00Z"}));

  // An episode in the ledger in any state is not returned again; the series
  // key must match too.
  r.RecordMode = "ALL";
  // The first entry matches on both keys and removes the airing of 6 March. The second names
  // another series, so 7 March stays and becomes the first of the five left.
  std::vector<EpisodeRef> ledger = {{"show", "Show@2026-03-06T20:00:00Z", "", ""},
                                    {"other", "Show@2026-03-07T20:00:00Z", "", ""}};
  auto e = expand(guide, now, r, ledger);
  EXPECT_EQ(e.refs.size(), 5u);
  EXPECT_EQ(e.refs[0].EpisodeKey, "Show@2026-03-07T20:00:00Z");
}

TEST(ExpandTest, DailyTimeInItsZone) {
  // 20:00 Europe/Paris in March (UTC+1) is 19:00Z.
  std::vector<epg::Programme> guide = {
      prog("ch1", "A", "2026-03-05T18:50:00Z", "2026-03-05T19:10:00Z"),    // 19:50 local
      prog("CH1 ", "B", "2026-03-05T19:10:00Z", "2026-03-05T19:30:00Z"),   // 20:10
      prog("ch1", "C", "2026-03-05T19:11:00Z", "2026-03-05T19:40:00Z"),    // 20:11
      prog("ch2", "D", "2026-03-05T19:00:00Z", "2026-03-05T19:40:00Z"),    // wrong channel
      prog("ch1", "E", "2026-03-06T19:00:59Z", "2026-03-06T20:00:00Z"),    // seconds ignored
  };
  // 1200 is 20:00 local, with ten minutes allowed on either side, ends included: minutes 1190 (A)
  // and 1210 (B) match, 1211 (C) does not. The channel "CH1 " matches after folding.
  Rule r = daily("ch1", 1200, "Europe/Paris");
  Expansion e = expand(guide, at("2026-03-05T00:00:00Z"), r);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"A@2026-03-05T18:50:00Z", "B@2026-03-05T19:10:00Z",
                                               "E@2026-03-06T19:00:59Z"}));
  EXPECT_EQ(e.refs[0], (EpisodeRef{"", "A@2026-03-05T18:50:00Z", "", ""}));

  // A zone that does not load means UTC: 20:00Z matches, 19:00Z does not.
  std::vector<epg::Programme> utc = {prog("ch1", "U", "2026-03-05T20:05:00Z", "2026-03-05T21:00:00Z"),
                                     prog("ch1", "V", "2026-03-05T19:00:00Z", "2026-03-05T20:00:00Z")};
  // All three names must give the same answer; "UTC" serves as the reference for the two that fall
  // back to it. U starts at minute 1205, inside the ten-minute tolerance.
  for (std::string zone : {"Mars/Olympus", "", "UTC"}) {
    EXPECT_EQ(keys(expand(utc, at("2026-03-05T00:00:00Z"), daily("ch1", 1200, zone))),
              (std::vector<std::string>{"U@2026-03-05T20:05:00Z"}))
        << zone;
  }

  // Only the episode key counts against the ledger.
  EXPECT_TRUE(expand(utc, at("2026-03-05T00:00:00Z"), daily("ch1", 1200, "UTC"),
                     {{"anything", "U@2026-03-05T20:05:00Z", "", ""}})
                  .refs.empty());

  // No wrap-around at midnight.
  EXPECT_FALSE(IsDailyTimeMatch(at("2026-03-05T23:58:00Z"), 5, 10));
  // Minute 15 is exactly ten away from target 5, so the tolerance includes its ends. The 23:58
  // above is minute 1438 and counts as 1433 away, not as 7.
  EXPECT_TRUE(IsDailyTimeMatch(at("2026-03-05T00:15:00Z"), 5, 10));
}

// The target is wall-clock time in the rule's zone, so its UTC equivalent moves with daylight
// saving. The decoys lie at least half an hour from the target, well outside the tolerance.
TEST(ExpandTest, DailyTimeAcrossDaylightSavingChanges) {
  struct Case {
    std::string name;
    std::string zone;
    // Minutes after local midnight: 150 is 02:30, 90 is 01:30 and 1200 is 20:00.
    int minutes;
    std::vector<epg::Programme> guide;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      // New York springs forward on 2026-03-08: 02:30 does not exist that
      // day, so nothing matches then; the day after 02:30 EDT is 06:30Z.
      {"skipped local time",
       "America/New_York",
       150,
       {prog("n", "Before", "2026-03-08T06:30:00Z", "2026-03-08T07:00:00Z"),  // 01:30 EST
        prog("n", "After", "2026-03-08T07:30:00Z", "2026-03-08T08:00:00Z"),   // 03:30 EDT
        prog("n", "Next", "2026-03-09T06:30:00Z", "2026-03-09T07:00:00Z")},   // 02:30 EDT
       {"Next@2026-03-09T06:30:00Z"}},
      // It falls back on 2026-11-01: 01:30 occurs twice, and both airings
      // match.
      {"repeated local time",
       "America/New_York",
       90,
       {prog("n", "First", "2026-11-01T05:30:00Z", "2026-11-01T06:00:00Z"),    // 01:30 EDT
        prog("n", "Second", "2026-11-01T06:30:00Z", "2026-11-01T07:00:00Z"),   // 01:30 EST
        prog("n", "Between", "2026-11-01T06:00:00Z", "2026-11-01T06:30:00Z")}, // 01:00 EST
       {"First@2026-11-01T05:30:00Z", "Second@2026-11-01T06:30:00Z"}},
      // 20:00 local follows the clock change in both directions.
      {"evening across spring change",
       "America/New_York",
       1200,
       {prog("n", "Winter", "2026-03-07T01:00:00Z", "2026-03-07T02:00:00Z"),   // 20:00 EST on the 6th
        prog("n", "Summer", "2026-03-09T00:00:00Z", "2026-03-09T01:00:00Z"),   // 20:00 EDT on the 8th
        prog("n", "Wrong", "2026-03-09T01:00:00Z", "2026-03-09T02:00:00Z")},   // 21:00 EDT
       {"Winter@2026-03-07T01:00:00Z", "Summer@2026-03-09T00:00:00Z"}},
      {"evening across autumn change",
       "America/New_York",
       1200,
       {prog("n", "Summer", "2026-11-01T00:00:00Z", "2026-11-01T01:00:00Z"),   // 20:00 EDT on 31 Oct
        prog("n", "Winter", "2026-11-02T01:00:00Z", "2026-11-02T02:00:00Z"),   // 20:00 EST on 1 Nov
        prog("n", "Wrong", "2026-11-02T00:00:00Z", "2026-11-02T01:00:00Z")},   // 19:00 EST
       {"Summer@2026-11-01T00:00:00Z", "Winter@2026-11-02T01:00:00Z"}},
      // Tokyo keeps UTC+9 all year.
      {"no daylight saving",
       "Asia/Tokyo",
       1200,
       {prog("t", "March", "2026-03-08T11:00:00Z", "2026-03-08T12:00:00Z"),
        prog("t", "November", "2026-11-01T11:05:00Z", "2026-11-01T12:00:00Z"),
        prog("t", "Off", "2026-11-01T12:00:00Z", "2026-11-01T13:00:00Z")},
       {"March@2026-03-08T11:00:00Z", "November@2026-11-01T11:05:00Z"}},
  };
  for (const Case& c : cases) {
    // The rule takes its channel from the first programme, so a case must keep its guide on one
    // channel. Now is set to 1 January, before any of these airings, so none is dropped as already
    // on air.
    Rule r = daily(std::string(c.guide[0].ChannelID), c.minutes, c.zone);
    EXPECT_EQ(keys(expand(c.guide, at("2026-01-01T00:00:00Z"), r)), c.want) << c.name;
  }
  // The two 01:30 airings of 1 November, one real hour apart, fall on either side of the change.
  // Offsets are in seconds east of UTC.
  EXPECT_EQ(inZone(at("2026-11-01T05:30:00Z"), "America/New_York").offset, -4 * 3600);
  EXPECT_EQ(inZone(at("2026-11-01T06:30:00Z"), "America/New_York").offset, -5 * 3600);
}

TEST(TimeZoneTest, NamesAreCheckedAgainstTheZoneDatabase) {
  for (const char* ok : {"UTC", "Europe/London", "America/New_York", "Asia/Kolkata"}) {
    EXPECT_TRUE(ValidateTimeZone(ok)) << ok;
  }
  // The empty name is refused here although a daily rule with an empty zone expands as UTC:
  // validation is stricter than expansion. The trailing space in "europe/london " is not trimmed
  // away.
  for (const char* bad : {"", "Mars/Olympus", "Europe/Londres", "europe/london ", "../../etc/passwd"}) {
    auto r = ValidateTimeZone(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unknown time zone " + core::quote(bad));
  }
}

// A one-off rule carries its own window, so the guide passed throughout is empty. The half seconds
// check that fractions survive in both the episode key and the job's start.
TEST(ExpandTest, OneOffWindow) {
  Rule r = series("");
  r.Type = std::string(store::kRuleOnce);
  r.ChannelID = "ch1";
  r.StartAt = at("2026-03-05T20:00:00.5+01:00");
  r.EndAt = at("2026-03-05T20:30:00.5+01:00");
  r.PrePaddingMinutes = 1;
  r.PostPaddingMinutes = 1;

  Expansion before = expand({}, at("2026-03-05T12:00:00Z"), r);
  ASSERT_EQ(before.jobs.size(), 1u);
  // The key is made of the channel and the unpadded start in UTC, so changing the padding does not
  // turn the window into a different episode.
  EXPECT_EQ(before.refs[0], (EpisodeRef{"", "ch1@2026-03-05T19:00:00.5Z", "", ""}));
  EXPECT_EQ(before.jobs[0].StartAt, at("2026-03-05T18:59:00.5Z"));
  // One minute before, thirty of window and one after.
  EXPECT_EQ(before.jobs[0].Duration, 32min);

  // In progress: starts now with what is left.
  Expansion during = expand({}, at("2026-03-05T19:20:00.5Z"), r);
  ASSERT_EQ(during.jobs.size(), 1u);
  EXPECT_EQ(during.jobs[0].StartAt, at("2026-03-05T19:20:00.5Z"));
  // The padded end is 19:31:00.5Z, eleven minutes after now.
  EXPECT_EQ(during.jobs[0].Duration, 11min);

  // Claimed already, over, or a window that is not a window.
  EXPECT_TRUE(expand({}, at("2026-03-05T12:00:00Z"), r, before.refs).jobs.empty());
  // Now is exactly the padded end, so nothing is left to record.
  EXPECT_TRUE(expand({}, at("2026-03-05T19:31:00.5Z"), r).jobs.empty());
  Rule backwards = r;
  // An end equal to the start is rejected even though the padding alone would make a window of two
  // minutes.
  backwards.EndAt = r.StartAt;
  EXPECT_TRUE(expand({}, at("2026-03-05T12:00:00Z"), backwards).jobs.empty());
  Rule open = r;
  open.EndAt.reset();
  EXPECT_TRUE(expand({}, at("2026-03-05T12:00:00Z"), open).jobs.empty());
}

TEST(ExpandTest, UnknownTypeYieldsNothing) {
  std::vector<epg::Programme> guide = {prog("c", "Show", "2026-03-06T20:00:00Z", "2026-03-06T21:00:00Z")};
  Rule r = series("show");
  // The guide and series key would match as a series rule, so the type alone stops it. The expand
  // helper also demands success: an unknown type is an empty result, not an error.
  r.Type = "WEEKLY";
  EXPECT_TRUE(expand(guide, at("2026-03-05T00:00:00Z"), r).jobs.empty());
}

}  // namespace
}  // namespace veltrano::recording
