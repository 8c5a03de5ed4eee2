/*
 * Checks how playlist entries, the viewer's overlay and the guide combine into a coverage report,
 * and how that report is written as JSON. Entries are built in memory, overlay changes are keyed
 * by content id, and AnalyzeEpgCoverage() turns them into counts plus capped lists of gaps and
 * duplicates. Hidden entries drop out first, then an overlay id replaces the entry's own, and ids
 * are compared trimmed and without regard to case. Passing programmes and a current time fills two
 * further counts and leaves the rest unchanged.
 */
#include "epg/coverage.h"

#include <gtest/gtest.h>

#include "epg/json.h"

namespace veltrano::epg {
namespace {

// Argument order is content id, name, guide id, group. The content id is the key under which the
// overlay finds the entry.
playlist::Entry entry(std::string id, std::string name, std::string tvgID, std::string group = "") {
  playlist::Entry e;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.TvgID = std::move(tvgID);
  e.Group = std::move(group);
  return e;
}

// Each entry stands for one rule. Of the eight, c3 is hidden; c1, c4, c5 and c7 match; c2 and c8
// have no id; and c6 has an id the guide does not know.
TEST(Coverage, CountsGapsAndDuplicatesOnASmallLineUp) {
  const std::vector<GuideChannel> guide = {{" BBC1.uk ", {"BBC One"}}, {"itv1.uk", {"ITV 1"}}, {"abc", {"ABC"}}};
  const std::vector<playlist::Entry> entries = {
      entry("c1", "BBC One HD", "bbc1.uk", "UK"),   // matched (guide id trimmed, lower-cased)
      entry("c2", "BBC One HD", "", "UK"),          // missing id, candidate bbc1.uk
      entry("c3", "Hidden", "nothing"),             // hidden: neither counted nor a gap
      entry("c4", "ABC East", "ABC"),               // matched, duplicate group "abc"
      entry("c5", "ABC West", "abc "),              // matched, same group
      entry("c6", "Local", " Local.Id "),           // id not in the guide
      entry("c7", "ITV", "wrong"),                  // overlay fixes the id
      entry("c8", "Film", "film.id"),               // a blank overlay id wins over the tvg-id
  };
  // Indexing creates the record, so c4 gets an overlay entry that changes nothing and must behave
  // as if it had none.
  playlist::DeltaMap deltas;
  deltas["c3"].Hidden = true;
  deltas["c4"].Hidden = false;
  deltas["c7"].EpgID = "ITV1.UK";
  deltas["c8"].EpgID = "  ";

  auto a = AnalyzeEpgCoverage(entries, guide, deltas);
  EXPECT_EQ(a.ChannelCount, 8);
  EXPECT_EQ(a.VisibleChannelCount, 7);
  EXPECT_EQ(a.GuideChannelCount, 3);
  EXPECT_EQ(a.MatchedChannelCount, 4);
  EXPECT_EQ(a.MissingEpgIDCount, 2);
  EXPECT_EQ(a.IDMissingFromGuideCount, 1);
  EXPECT_EQ(a.GapCount, 3);
  // The rate is taken over the seven visible channels, not all eight.
  EXPECT_DOUBLE_EQ(a.MatchRate, 4.0 / 7.0);

  // Gaps keep playlist order whatever their reason: c2, c6, c8.
  ASSERT_EQ(a.Gaps.size(), 3u);
  EXPECT_EQ(a.Gaps[0].ContentID, "c2");
  EXPECT_EQ(a.Gaps[0].Reason, CoverageGapReason::MissingEpgID);
  EXPECT_EQ(a.Gaps[0].CurrentEpgID, "");
  // The candidate carries the guide's id exactly as the guide wrote it, spaces and capitals
  // included, although matching ignores both.
  EXPECT_EQ(a.Gaps[0].Candidates, (std::vector<Candidate>{{" BBC1.uk ", "BBC One", 0.75}}));
  EXPECT_EQ(a.Gaps[1].ContentID, "c6");
  EXPECT_EQ(a.Gaps[1].Reason, CoverageGapReason::IDMissingFromGuide);
  // The id is reported trimmed but with its capitals kept.
  EXPECT_EQ(a.Gaps[1].CurrentEpgID, "Local.Id");
  EXPECT_TRUE(a.Gaps[1].Candidates.empty());
  EXPECT_EQ(a.Gaps[2].ContentID, "c8");

  // The group is named by the normalised id and lists channel names in playlist order. c2 and c8
  // both lack an id, and that does not make them duplicates of each other.
  ASSERT_EQ(a.DuplicateEpgIDCount, 1);
  EXPECT_EQ(a.Duplicates, (std::vector<CoverageDuplicate>{{"abc", {"ABC East", "ABC West"}}}));
}

TEST(Coverage, ListsAreCappedButCountsAreNot) {
  std::vector<playlist::Entry> entries;
  for (int i = 0; i < 60; ++i) entries.push_back(entry("g" + std::to_string(i), "Gap", ""));
  // 30 duplicate groups, inserted in reverse so byte order must sort them.
  for (int i = 29; i >= 0; --i) {
    // Two digits make byte order equal to numeric order; without the padding "dup10" would sort
    // before "dup2".
    std::string id = fmt::format("dup{:02}", i);
    entries.push_back(entry(id + "a", "A", id));
    entries.push_back(entry(id + "b", "B", id));
  }
  // The guide is empty, so all 120 entries are gaps: 60 without an id and 60 whose id is not
  // found.
  auto a = AnalyzeEpgCoverage(entries, {}, {});
  EXPECT_EQ(a.GapCount, 120);
  EXPECT_EQ(a.Gaps.size(), 50u);
  // The cap keeps the first 50 gaps in playlist order, g0 to g49.
  EXPECT_EQ(a.Gaps[49].ContentID, "g49");
  EXPECT_EQ(a.DuplicateEpgIDCount, 30);
  ASSERT_EQ(a.Duplicates.size(), 25u);
  EXPECT_EQ(a.Duplicates[0].EpgID, "dup00");
  // Sorting has to come before the cut to 25. Cutting first would keep dup29 down to dup05, and
  // the list would then start at dup05.
  EXPECT_EQ(a.Duplicates[24].EpgID, "dup24");
}

TEST(Coverage, NothingVisible) {
  std::vector<playlist::Entry> entries = {entry("a", "A", "x")};
  playlist::DeltaMap deltas;
  deltas["a"].Hidden = true;
  auto a = AnalyzeEpgCoverage(entries, {}, deltas);
  EXPECT_EQ(a.ChannelCount, 1);
  EXPECT_EQ(a.VisibleChannelCount, 0);
  // With no visible channel the rate is defined as 0 and not left as 0/0, which would be NaN.
  EXPECT_EQ(a.MatchRate, 0);

  std::string out;
  core::JsonWriter w(out);
  writeJson(w, a);
  // Pins the order of the members as well as their values, and empty lists are written as null,
  // not [].
  EXPECT_EQ(out,
            R"({"ChannelCount":1,"VisibleChannelCount":0,"GuideChannelCount":0,"MatchedChannelCount":0,)"
            R"("MissingEpgIDCount":0,"IDMissingFromGuideCount":0,"DuplicateEpgIDCount":0,"GapCount":0,)"
            R"("MatchRate":0,"Gaps":null,"Duplicates":null,"WithProgrammesCount":0,"ProgrammeChannelCount":0})");
}

// A match is worth something only when the guide has programmes for it.
TEST(Coverage, CountsChannelsThatHaveProgrammes) {
  // "News.uk" and "NEWS.UK" are two records with the same normalised id, so both count as having
  // programmes.
  const std::vector<GuideChannel> guide = {
      {"News.uk", {"News"}}, {" sport.uk ", {"Sport"}}, {"empty.uk", {"Empty"}}, {"old.uk", {"Old"}}, {"NEWS.UK", {}}};
  const std::vector<playlist::Entry> entries = {
      entry("c1", "News", "news.uk"),     // programme ends after now
      entry("c2", "News again", "NEWS.uk"),
      entry("c3", "Sport", "wrong"),      // the overlay id has programmes
      entry("c4", "Empty", "empty.uk"),   // matched, but no programmes
      entry("c5", "Old", "old.uk"),       // only programmes that have ended
      entry("c6", "Hidden", "news.uk"),   // hidden: not counted
      entry("c7", "Extra", "extra"),      // programmes, but no guide channel
      entry("c8", "None", ""),
  };
  playlist::DeltaMap deltas;
  deltas["c3"].EpgID = "Sport.UK";
  deltas["c6"].Hidden = true;
  const core::Time now = core::Time::fromUnix(1'800'000'000);
  // Builds times in minutes relative to now; negative values lie in the past.
  auto t = [&](std::int64_t minutes) { return now.add(std::chrono::minutes(minutes)); };
  const std::vector<Programme> programmes = {
      {"news.uk", t(-60), t(-30)},  {"news.uk", t(-30), t(30)},  {"sport.uk ", t(-120), t(1)},
      {"old.uk", t(-120), t(-60)},  {"old.uk", t(-60), now},      // ending exactly now has ended
      {"extra", t(0), t(60)},
  };
  // c7 counts as having programmes although the guide has no channel for it, so this count does
  // not depend on a match.
  auto a = AnalyzeEpgCoverage(entries, guide, deltas, programmes, now);
  EXPECT_EQ(a.WithProgrammesCount, 4);    // c1, c2, c3, c7
  // This one counts guide records and ignores whether programmes have ended, which is why old is
  // in. "extra" has no guide record and "empty.uk" no programmes.
  EXPECT_EQ(a.ProgrammeChannelCount, 4);  // both news records, sport, old
  // Every other member is what the analysis without programmes gives.
  auto plain = AnalyzeEpgCoverage(entries, guide, deltas);
  EXPECT_EQ(plain.WithProgrammesCount, 0);
  EXPECT_EQ(plain.ProgrammeChannelCount, 0);
  // Levelling the two programme counts lets the whole-struct comparison below cover all the
  // remaining members.
  plain.WithProgrammesCount = a.WithProgrammesCount;
  plain.ProgrammeChannelCount = a.ProgrammeChannelCount;
  EXPECT_EQ(a, plain);
  // c1 to c5 match. c6 is hidden, c7 is unknown to the guide and c8 has no id.
  EXPECT_EQ(a.MatchedChannelCount, 5);

  // Nothing has programmes after the last stop.
  auto later = AnalyzeEpgCoverage(entries, guide, deltas, programmes, t(120));
  // The last stop is at 60 minutes, so at 120 nothing is running or still to come.
  EXPECT_EQ(later.WithProgrammesCount, 0);
  EXPECT_EQ(later.ProgrammeChannelCount, 4);

  std::string out;
  core::JsonWriter w(out);
  writeJson(w, a);
  EXPECT_TRUE(out.ends_with(R"("WithProgrammesCount":4,"ProgrammeChannelCount":4})")) << out;
}

// Writes the records into one array, so the separators between them are checked together with
// their fields.
TEST(CoverageJson, RecordsUseFieldNamesAndNullForEmptyLists) {
  std::string out;
  core::JsonWriter w(out);
  CoverageGap gap{"c1", "BBC One HD", "UK", "", CoverageGapReason::MissingEpgID, {{"bbc1.uk", "BBC One", 0.75}}};
  w.beginArray();
  writeJson(w, gap);
  // The same gap is written again with only its candidates and reason changed, so the two objects
  // differ just there.
  gap.Candidates.clear();
  gap.Reason = CoverageGapReason::IDMissingFromGuide;
  writeJson(w, gap);
  writeJson(w, GuideChannel{"x", {}});
  // The start carries an offset of 3600 seconds and the stop none. They print as 18:30+01:00 and
  // 18:00Z, so the stop looks earlier but is 1800 seconds later. The empty {} member does not
  // appear in the output.
  writeJson(w, Programme{"bbc1.uk", core::Time::fromUnix(1793295000, 0, 3600), core::Time::fromUnix(1793296800, 0, 0),
                         "T \"q\"", "", "", {}, true});
  w.endArray();
  EXPECT_EQ(out,
            R"([{"ContentID":"c1","Name":"BBC One HD","Group":"UK","CurrentEpgID":"","Reason":"missing_epg_id",)"
            R"("Candidates":[{"ID":"bbc1.uk","DisplayName":"BBC One","Score":0.75}]},)"
            R"({"ContentID":"c1","Name":"BBC One HD","Group":"UK","CurrentEpgID":"","Reason":"id_missing_from_guide",)"
            R"("Candidates":null},)"
            R"({"ID":"x","DisplayNames":null},)"
            R"({"ChannelID":"bbc1.uk","Start":"2026-10-29T18:30:00+01:00","Stop":"2026-10-29T18:00:00Z",)"
            R"("Title":"T \"q\"","SubTitle":"","Desc":"","Estimated":true}])");
}

}  // namespace
}  // namespace veltrano::epg
