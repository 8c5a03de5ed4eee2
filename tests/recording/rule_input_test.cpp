/*
 * Checks how input for rules and providers is validated and turned into what gets stored. newRule
 * takes its input together with a RuleEnv, which supplies the time, the provider count and a
 * provider lookup; env builds one with fixed answers, so no database or real clock is involved.
 * ruleUpdate and providerSave need only their arguments. The tables compare exact error texts, so
 * rewording a message means changing its row here. For new rules they also check that bad input
 * carries ErrRefused, which sets it apart from a failing lookup.
 */
#include "recording/rule_input.h"

#include <gtest/gtest.h>

namespace veltrano::recording {
namespace {

using namespace std::chrono_literals;

// For literals that are known to parse, since the result is dereferenced unchecked.
core::Time at(std::string_view t) { return *core::parseRFC3339(t); }

// A server with the given providers; "noguide" has no guide address.
RuleEnv env(std::size_t providers = 1) {
  RuleEnv e;
  e.now = at("2026-06-01T12:00:00Z");
  // The count is captured by value because the lambda is called after this function has returned.
  e.providerCount = [providers]() -> core::Result<std::size_t> { return providers; };
  // The id selects the outcome: "missing" gives the no-rows error, which newRule must turn into a
  // refusal, and "broken" gives another error, which must not become one.
  e.resolveProvider = [](std::string_view id) -> core::Result<store::RecordingProvider> {
    if (id == "missing") return core::fail(core::Error(store::ErrNoRows));
    if (id == "broken") return core::fail(core::errorf("database is locked"));
    store::RecordingProvider p;
    p.ID = std::string(id);
    p.Name = "P";
    if (id != "noguide") p.EPGURL = "http://127.0.0.1/guide.xml";
    return p;
  };
  return e;
}

// Complete apart from the times, which stay text so that a case can also pass one that does not
// parse.
RuleInput once(std::string start, std::string end) {
  RuleInput in;
  in.Name = "Film";
  in.Type = "ONCE";
  in.ChannelID = "ch1";
  in.StreamURL = "http://127.0.0.1/live.ts";
  in.StartAt = std::move(start);
  in.EndAt = std::move(end);
  return in;
}

// Leaves provider, zone and mode unset for the defaults to fill, and gives the key blanks and
// capitals that newRule must clean up.
RuleInput series() {
  RuleInput in;
  in.Name = "News";
  in.Type = "SERIES";
  in.SeriesKey = "  The NEWS ";
  return in;
}

TEST(NewRuleTest, RefusalsCarryTheHouseholdsText) {
  struct Case {
    std::string name;
    RuleInput in;
    std::size_t providers;
    std::string error;  // "" = accepted
  };
  // Works on a copy, so each row starts from a valid input and names only what it changes.
  auto with = [](RuleInput in, auto change) {
    change(in);
    return in;
  };
  // Now is 2026-06-01 12:00:00, so the furthest allowed end is 2036-06-01 12:00:00 and one second
  // more is refused. A start in the past is accepted while the end lies ahead, but an end at
  // 11:59:59 today has already passed. A provider without a guide stops recurring rules only.
  std::vector<Case> cases = {
      {"no name", with(series(), [](auto& r) { r.Name.clear(); }), 1, "name and type are required"},
      {"bad type", with(series(), [](auto& r) { r.Type = "WEEKLY"; }), 1,
       "type must be SERIES, CHANNEL_DAILY_TIME or ONCE"},
      {"negative keep", with(series(), [](auto& r) { r.KeepLatestN = -1; }), 1, std::string(kNumericRange)},
      {"keep 1000", with(series(), [](auto& r) { r.KeepLatestN = 1000; }), 1, ""},
      {"padding 1001", with(series(), [](auto& r) { r.PostPaddingMinutes = 1001; }), 1, std::string(kNumericRange)},
      {"minute 1440", with(series(), [](auto& r) { r.LocalTimeMinutes = 1440; }), 1,
       "localTimeMinutes must be between 0 and 1439"},
      {"once in 2030", once("2030-01-01T20:00:00Z", "2030-01-01T21:00:00Z"), 1, ""},
      {"once running now", once("2026-06-01T11:00:00Z", "2026-06-01T13:00:00Z"), 1, ""},
      {"once ended", once("2026-06-01T10:00:00Z", "2026-06-01T11:59:59Z"), 1,
       "one-off recording requires startAt and a later endAt in the future"},
      {"once reversed", once("2026-07-01T10:00:00Z", "2026-07-01T09:00:00Z"), 1,
       "one-off recording requires startAt and a later endAt in the future"},
      {"once in 2400", once("2400-01-01T20:00:00Z", "2400-01-01T21:00:00Z"), 1, std::string(kRuleTimeRange)},
      {"once ending in 2611", once("2026-07-01T10:00:00Z", "2611-01-01T00:00:00Z"), 1, std::string(kRuleTimeRange)},
      {"once just inside ten years", once("2036-06-01T11:00:00Z", "2036-06-01T12:00:00Z"), 1, ""},
      {"once just past ten years", once("2036-06-01T11:00:00Z", "2036-06-01T12:00:01Z"), 1,
       std::string(kRuleTimeRange)},
      {"start before 2000", once("1999-12-31T23:59:59Z", "2026-07-01T10:00:00Z"), 1, std::string(kRuleTimeRange)},
      {"unreadable time", once("tomorrow", "2026-07-01T10:00:00Z"), 1, ""},  // checked below
      {"once without stream", with(once("2030-01-01T20:00:00Z", "2030-01-01T21:00:00Z"),
                                   [](auto& r) { r.StreamURL = "file:///etc/passwd"; }),
       1, "one-off recording requires a channelId and an HTTP(S) streamUrl"},
      {"recurring stream not network", with(series(), [](auto& r) { r.StreamURL = "/etc/passwd"; }), 1,
       "stream address not allowed: no scheme (use http, https, tcp, tls, udp, rtp, rtmp or rtsp)"},
      {"two providers, none chosen", series(), 2,
       "choose a recording provider; update the app to schedule provider-aware recurring recordings"},
      {"two providers, one chosen", with(series(), [](auto& r) { r.SourceID = "p2"; }), 2, ""},
      {"unknown provider", with(series(), [](auto& r) { r.SourceID = "missing"; }), 1,
       "recording provider is not registered; update the server and register this playlist first"},
      {"recurring without guide", with(series(), [](auto& r) { r.SourceID = "noguide"; }), 1,
       "this provider needs an XMLTV guide for recurring recordings"},
      {"unknown zone", with(series(), [](auto& r) { r.TimezoneID = "Mars/Olympus"; }), 1,
       R"(unknown time zone "Mars/Olympus")"},
      {"once without guide", with(once("2030-01-01T20:00:00Z", "2030-01-01T21:00:00Z"),
                                  [](auto& r) { r.SourceID = "noguide"; }),
       1, ""},
  };
  for (const auto& c : cases) {
    auto r = newRule(c.in, env(c.providers));
    // Only the start of this message is compared. The row's error is empty, so without the
    // continue below it would be taken for a case that must be accepted.
    if (c.name == "unreadable time") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrRefused));
      EXPECT_TRUE(r.error().message().starts_with("invalid request body: ")) << r.error().message();
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // Stops the test here, because the lines below read an error that exists only when the rule
      // was refused.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_TRUE(r.error().is(ErrRefused)) << c.name;
    }
  }
}

TEST(NewRuleTest, DefaultsAndAnEnvironmentFailureIsNotARefusal) {
  // With a single provider an unset source becomes "default"; the same input is refused when there
  // are two.
  auto r = newRule(series(), env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SeriesKey, "the news");
  EXPECT_EQ(r->SourceID, "default");
  EXPECT_EQ(r->TimezoneID, "UTC");
  EXPECT_EQ(r->RecordMode, "ALL");
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->PrePaddingMinutes, 0);
  EXPECT_EQ(r->ID.size(), 36u);
  // The id is made anew on each call, so equal inputs still give separate rules.
  EXPECT_NE(newRule(series(), env())->ID, r->ID);

  // A lookup that fails for another reason is not the user's mistake, and a caller can tell by the
  // missing ErrRefused.
  auto broken = series();
  broken.SourceID = "broken";
  auto failed = newRule(broken, env());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(ErrRefused));
}

TEST(RuleUpdateTest, ChecksOnlyWhatIsSent) {
  RuleChanges enabledOnly;
  // An explicit false counts as sent and must reach the update, while the fields left out must
  // stay unset.
  enabledOnly.Enabled = false;
  auto u = ruleUpdate(enabledOnly);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Enabled, false);
  EXPECT_FALSE(u->Name || u->RecordMode || u->KeepLatestN || u->PrePaddingMinutes || u->PostPaddingMinutes);

  // A name that is sent but empty is refused, although leaving it out is accepted above.
  struct Case {
    RuleChanges in;
    std::string error;
  } cases[] = {
      {{.Name = ""}, "name cannot be empty"},
      {{.RecordMode = "SOMETIMES"}, "recordMode must be ALL or NEW_ONLY"},
      {{.PrePaddingMinutes = -5}, std::string(kNumericRange)},
  };
  for (const auto& c : cases) {
    auto r = ruleUpdate(c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ProviderSaveTest, IdsNameAndGuide) {
  // Ids made only of dots are refused, while a dot between letters is accepted. The same guide
  // path is refused for "p1" and accepted for "default", so the id affects which guide values
  // pass.
  struct Case {
    std::string id;
    ProviderInput in;
    std::string error;  // "" = accepted
  } cases[] = {
      {"p1", {.Name = " Home ", .EPGURL = "http://127.0.0.1/g.xml"}, ""},
      {".", {.Name = "Dots"}, "invalid provider ID"},
      {"..", {.Name = "Dots"}, "invalid provider ID"},
      {"....", {.Name = "Dots"}, "invalid provider ID"},
      {"a.b", {.Name = "Dotted"}, ""},
      {"a/b", {.Name = "Slash"}, "invalid provider ID"},
      {std::string(129, 'a'), {.Name = "Long"}, "invalid provider ID"},
      {"p1", {.Name = "  "}, "provider name is required (maximum 200 characters)"},
      {"p1", {.Name = "P", .EPGURL = "/srv/guide.xml"}, "provider guide must be an HTTP(S) URL"},
      {"p1", {.Name = "P", .EPGURL = "https://[::1/guide.xml"}, "provider guide must be an HTTP(S) URL"},
      {"p1", {.Name = "P", .EPGURL = "https://[::1]:8080/guide.xml"}, ""},
      {"default", {.Name = "P", .EPGURL = "/srv/guide.xml"}, ""},
      {"p1", {.Name = "P", .Max = 1001}, "recording limit must be between 0 and 1000"},
  };
  for (const auto& c : cases) {
    // The playlist guide given here differs from the guide in each row, so none of them is taken
    // as following the playlist.
    auto r = providerSave(c.id, c.in, "http://127.0.0.1/playlist-guide.xml");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.id << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error) << c.id;
    }
  }
  // Blanks around the name and the guide address are removed before they are stored.
  auto home = providerSave("p1", {.Name = " Home ", .EPGURL = " http://127.0.0.1/g.xml "}, "");
  EXPECT_EQ(home->Name, "Home");
  EXPECT_EQ(home->EPGURL, "http://127.0.0.1/g.xml");
  EXPECT_FALSE(home->KeepGuideURL);
  // The default provider given the playlist's guide follows the playlist.
  auto follows = providerSave("default", {.Name = "D", .EPGURL = "http://127.0.0.1/pl.xml"}, "http://127.0.0.1/pl.xml");
  // The address sent equals the playlist's, so none is stored of its own.
  EXPECT_EQ(follows->EPGURL, "");
  // Leaving the guide out sets KeepGuideURL, whereas sending one, as for "p1" above, leaves it
  // false.
  EXPECT_TRUE(providerSave("default", {.Name = "D"}, "")->KeepGuideURL);
}

}  // namespace
}  // namespace veltrano::recording
