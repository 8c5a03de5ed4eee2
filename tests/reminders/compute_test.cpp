/*
 * Checks how Compute turns a playlist, its edits, guide programmes and a list of favourites into
 * upcoming reminders. Two helpers build small entries and programmes, with starts placed relative
 * to one fixed instant that is also passed in as the current time, so results do not depend on the
 * real clock. The tests pin guide id matching, the bounds of the window, the order of the result
 * and the fields that carry over.
 */
#include "reminders/reminders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace veltrano::reminders {
namespace {

using namespace std::chrono_literals;
using playlist::ContentType;
using playlist::DeltaMap;
using playlist::Entry;

// Fixed, so that starts given as offsets hit the window's edges exactly on each run.
const core::Time kNow = core::Time::fromUnix(1'781'200'000);

Entry entry(std::string id, std::string name, std::string tvgID, ContentType type = ContentType::Live) {
  Entry e;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.TvgID = std::move(tvgID);
  e.ContentType = type;
  return e;
}

// fromNow counts from kNow and may be negative for a programme in the past; the length is fixed at
// 30 minutes.
epg::Programme programme(std::string_view channel, std::chrono::seconds fromNow, std::string_view title,
                         std::string_view subtitle = "", bool estimated = false) {
  epg::Programme p;
  p.ChannelID = channel;
  p.Start = kNow.add(fromNow);
  p.Stop = p.Start.add(30min);
  p.Title = title;
  p.SubTitle = subtitle;
  p.Estimated = estimated;
  return p;
}

std::vector<std::string> titles(const std::vector<Reminder>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ProgrammeTitle);
  return out;
}

// Guide ids match with surrounding spaces dropped and case ignored: "  NEWS.uk " in the playlist
// meets "News.UK" in the guide. A favourite with no playlist entry is passed over without an
// error.
TEST(Compute, MatchesFavouriteLiveChannelsByTheirEffectiveGuideID) {
  std::vector<Entry> entries = {
      entry("news", "News 24", "  NEWS.uk "),
      entry("film", "Film Night", "news.uk", ContentType::Movie),  // a favourite, but not live
      entry("sport", "Sport", "sport.uk"),                         // live, not a favourite
      entry("edited", "Old Name", "wrong.uk"),                     // guide id edited to kids.uk
      entry("blank", "No Guide", "   "),
      entry("gone-edit", "Blanked", "music.uk"),  // an edited guide id of "" wins over the tvg-id
  };
  DeltaMap deltas;
  deltas["edited"].EpgID = " Kids.UK";
  deltas["edited"].DisplayName = "Kids Zone";
  // An empty edit still counts as an edit, unlike an absent one, so the music.uk programme must
  // not appear.
  deltas["gone-edit"].EpgID = "";
  std::vector<epg::Programme> guide = {
      programme("News.UK", 1h, "Headlines", "Evening", true),
      programme("sport.uk", 1h, "Match"),
      programme("KIDS.uk ", 2h, "Cartoons"),
      programme("wrong.uk", 2h, "Not this one"),
      programme("music.uk", 2h, "Not this one either"),
  };
  std::vector<std::string> favorites = {"news", "film", "edited", "blank", "gone-edit", "not-in-playlist"};

  auto got = Compute(entries, deltas, guide, favorites, kNow, kWindow);
  std::vector<Reminder> want = {
      {"news", "News 24", "Headlines", "Evening", kNow.add(1h), true},
      {"edited", "Kids Zone", "Cartoons", "", kNow.add(2h), false},
  };
  EXPECT_EQ(got, want);
}

// A start must lie after now and at most 24 hours ahead: 0s is out, 1s and 24h are in, 24h + 1s is
// out. The guide is unsorted, so the result also shows ordering by start.
TEST(Compute, WindowIsAfterNowUpToAndIncludingTheEnd) {
  std::vector<Entry> entries = {entry("a", "A", "a")};
  std::vector<epg::Programme> guide = {
      programme("a", 24h + 1s, "too late"), programme("a", 24h, "last"), programme("a", 0s, "now"),
      programme("a", -1h, "past"),          programme("a", 1s, "first"),
  };
  auto got = Compute(entries, {}, guide, {"a"}, kNow, kWindow);
  EXPECT_EQ(titles(got), (std::vector<std::string>{"first", "last"}));
  // A nanosecond past now already counts.
  guide[2].Start = kNow.add(1ns);
  EXPECT_EQ(titles(Compute(entries, {}, guide, {"a"}, kNow, kWindow)),
            (std::vector<std::string>{"now", "first", "last"}));
}

// Both guide ids reduce to ch.uk, so one entry must win: "sd" comes later and takes the reminders,
// giving three rather than six.
TEST(Compute, LaterEntryWithTheSameGuideIDWinsAndLayersAreMerged) {
  std::vector<Entry> entries = {entry("hd", "Channel HD", "ch.uk"), entry("sd", "Channel SD", "CH.uk")};
  std::vector<epg::Programme> primary = {programme("ch.uk", 3h, "third"), programme("ch.uk", 1h, "first")};
  std::vector<epg::Programme> fill = {programme("ch.uk", 2h, "second", "", true)};
  const std::span<const epg::Programme> layers[] = {primary, fill};

  auto got = Compute(entries, {}, ProgrammeLayers(layers), {"hd", "sd"}, kNow, kWindow);
  ASSERT_EQ(titles(got), (std::vector<std::string>{"first", "second", "third"}));
  for (const auto& r : got) EXPECT_EQ(r.ContentID, "sd");
  EXPECT_TRUE(got[1].Estimated);
  EXPECT_FALSE(got[0].Estimated);
}

// The offset of 3600 seconds must survive into StartsAt rather than being normalised to UTC.
TEST(Compute, StartKeepsTheGuideOffset) {
  auto p = programme("a", 1h, "t");
  p.Start = p.Start.inOffset(3600);
  auto got = Compute({entry("a", "A", "a")}, {}, std::vector<epg::Programme>{p}, {"a"}, kNow, kWindow);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StartsAt.offset, 3600);
}

// Three ways to match nothing: no favourites, a favourite with an empty guide id, and an empty
// playlist.
TEST(Compute, NothingToMatchGivesAnEmptyList) {
  std::vector<epg::Programme> guide = {programme("a", 1h, "t")};
  EXPECT_TRUE(Compute({entry("a", "A", "a")}, {}, guide, {}, kNow, kWindow).empty());
  EXPECT_TRUE(Compute({entry("a", "A", "")}, {}, guide, {"a"}, kNow, kWindow).empty());
  EXPECT_TRUE(Compute({}, {}, guide, {"a"}, kNow, kWindow).empty());
}

}  // namespace
}  // namespace veltrano::reminders
