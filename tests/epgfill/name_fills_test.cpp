// Channel-name conventions against an injected clock.
#include "epgfill/name_fills.h"

#include <gtest/gtest.h>

#include "core/time_text.h"

namespace veltrano::epgfill::names {
namespace {

// Keeps the offset of the text, which the +05:00 cases need: the parsers take the year or date
// from the clock's local time.
core::Time at(std::string_view rfc3339) { return core::parseRFC3339(rfc3339).value(); }

// One row for either convention. When start is none the parser must return nothing, and the title
// is not compared.
struct Case {
  std::string name;
  std::string now;
  std::optional<std::string> start;  // RFC 3339 UTC; none = no fill
  std::string title;
};

// The name gives no year, so the clock's year is tried first and the next one taken if that start
// lies more than 30 days back. From 27 November, 29 October 18:30 is under 29 days past and stays
// in 2026; from 18 December it is over 49 days past and becomes 2027. Times are read as UTC, and
// another zone such as CET refuses the name instead of shifting the time.
TEST(PipeConvention, ReadsTitleDateAndTimeRollingToNextYear) {
  const Case cases[] = {
      {"Sports 4 | Final 10-29 18:30 UTC", "2026-10-01T12:00:00Z", "2026-10-29T18:30:00Z", "Final"},
      // Within 30 days in the past: still this year's.
      {"Sports 4 | Final 10-29 18:30 UTC", "2026-11-27T12:00:00Z", "2026-10-29T18:30:00Z", "Final"},
      // More than 30 days past: next year's.
      {"Sports 4 | Final 10-29 18:30 UTC", "2026-12-18T12:00:00Z", "2027-10-29T18:30:00Z", "Final"},
      {"PPV |  Cup Final: Leg 2  3-5 9:05 gmt ", "2026-02-01T00:00:00Z", "2026-03-05T09:05:00Z", "Cup Final: Leg 2"},
      {"Event | Title 1-2 03:04", "2026-01-01T00:00:00Z", "2026-01-02T03:04:00Z", "Title"},
      // A day past the month's end rolls into the next month.
      {"Event | Late 2-31 10:00", "2026-02-01T00:00:00Z", "2026-03-03T10:00:00Z", "Late"},
      // The clock's local year decides: at 01:00 on 1 January at UTC+5 it is
      // still 2026 in UTC.
      {"Event | Show 12-31 20:00", "2027-01-01T01:00:00+05:00", "2027-12-31T20:00:00Z", "Show"},
      {"Event | Show 13-01 10:00", "2026-01-01T00:00:00Z", std::nullopt, ""},
      {"Event | Show 12-01 10:60", "2026-01-01T00:00:00Z", std::nullopt, ""},
      {"Event | Show 12-00 10:00", "2026-01-01T00:00:00Z", std::nullopt, ""},
      {"Event | Show 12-01 24:00", "2026-01-01T00:00:00Z", std::nullopt, ""},
      {"Event |  12-01 10:00", "2026-01-01T00:00:00Z", std::nullopt, ""},
      {"Event Show 12-01 10:00", "2026-01-01T00:00:00Z", std::nullopt, ""},
      {"Event | Show 12-01 10:00 CET", "2026-01-01T00:00:00Z", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + c.now);
    auto got = ParsePipeConvention(c.name, at(c.now));
    if (!c.start) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The wanted text ends in Z, so the start must come out in UTC even when the clock is at
    // +05:00.
    EXPECT_EQ(core::formatRFC3339(got->Start), *c.start);
    EXPECT_EQ(got->Title, c.title);
  }
}

// With only a time in the name, the clock's date is used, and the next day once the start is more
// than 12 hours past. Exactly 12 hours, 09:00 seen from 21:00, still counts as today. The colon
// must follow a short number: "Event 1:" passes, while "Event:" and "Event 1234:" do not.
TEST(ColonConvention, ReadsTitleAndTimeRollingToNextDay) {
  const Case cases[] = {
      // 13 hours past: tomorrow's; 11 hours past: today's.
      {"PPV 12: Big Fight 09:00", "2026-10-29T22:00:00Z", "2026-10-30T09:00:00Z", "Big Fight"},
      {"PPV 12: Big Fight 09:00", "2026-10-29T20:00:00Z", "2026-10-29T09:00:00Z", "Big Fight"},
      {"PPV 12: Big Fight 09:00", "2026-10-29T21:00:00Z", "2026-10-29T09:00:00Z", "Big Fight"},
      {"Event 1:Match 23:59 ", "2026-10-29T08:00:00Z", "2026-10-29T23:59:00Z", "Match"},
      // The clock's local date decides: at 02:00 on 30 October at UTC+5 it
      // is still 29 October in UTC.
      {"Event 1: Match 10:00", "2026-10-30T02:00:00+05:00", "2026-10-30T10:00:00Z", "Match"},
      {"Event 1: Match 24:00", "2026-10-29T08:00:00Z", std::nullopt, ""},
      {"Event 1: Match 10:60", "2026-10-29T08:00:00Z", std::nullopt, ""},
      {"Event 1234: Match 10:00", "2026-10-29T08:00:00Z", std::nullopt, ""},
      {"Event: Match 10:00", "2026-10-29T08:00:00Z", std::nullopt, ""},
      {"News 24", "2026-10-29T08:00:00Z", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + c.now);
    auto got = ParseColonConvention(c.name, at(c.now));
    if (!c.start) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(core::formatRFC3339(got->Start), *c.start);
    EXPECT_EQ(got->Title, c.title);
  }
}

// Live is the default, so a test names a type only for an entry that should be left out.
playlist::Entry entry(std::string id, std::string name, playlist::ContentType type = playlist::ContentType::Live) {
  playlist::Entry e;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.ContentType = type;
  return e;
}

TEST(NameFills, LiveEntriesOnlyPipeBeforeColonAndOneProgrammeOfThreeHours) {
  const core::Time now = at("2026-10-01T12:00:00Z");
  std::vector<playlist::Entry> entries{
      entry("ev1", "Sports 4 | Final 10-29 18:30 UTC"),
      // Both conventions could read this name; the pipe one wins.
      entry("ev2", "PPV 7: Cup | Semi 10-02 20:00"),
      entry("ev3", "PPV 12: Big Fight 21:00"),
      entry("plain", "BBC One HD"),
      entry("movie", "Film | Premiere 10-29 18:30", playlist::ContentType::Movie),
  };
  // "plain" fits neither convention; "movie" fits the pipe one but is dropped for its type.
  auto fills = ComputeFills(entries, now);
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills.at("ev2").Title, "Semi");
  // 21:00 is nine hours ahead of the clock, so it falls on the clock's own date.
  EXPECT_EQ(fills.at("ev3"), (Fill{"Big Fight", at("2026-10-01T21:00:00Z")}));

  // Each fill becomes one channel and one programme, tied together by the same "namefill:" id
  // built from the entry's content id.
  auto data = buildNameFillGuideAndProgrammes(fills);
  ASSERT_EQ(data.channels.size(), 3u);
  EXPECT_EQ(data.channels[0], (epg::GuideChannel{"namefill:ev1", {"Final"}}));
  ASSERT_EQ(data.programmes.size(), 3u);
  const epg::Programme& p = data.programmes[0];
  EXPECT_EQ(p.ChannelID, "namefill:ev1");
  EXPECT_EQ(p.Title, "Final");
  EXPECT_EQ(core::formatRFC3339(p.Start), "2026-10-29T18:30:00Z");
  // The name tells when the event starts but not when it ends, so the stop is the start plus three
  // hours, 18:30 to 21:30, and the programme is marked Estimated.
  EXPECT_EQ(core::formatRFC3339(p.Stop), "2026-10-29T21:30:00Z");
  EXPECT_TRUE(p.Estimated);
  EXPECT_TRUE(p.SubTitle.empty());
  EXPECT_TRUE(p.Desc.empty());
}

}  // namespace
}  // namespace veltrano::epgfill::names
