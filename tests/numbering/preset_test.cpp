/*
 * Runs channel names through single rules, whole presets and playlist assignment, mostly over the
 * small fixture catalogue, and compares the results with numbers worked out by hand. The hint
 * tests go through one table-driven helper that looks up preset and market by id, while the rule
 * and assignment tests build their input directly. The last part feeds random and rule-derived
 * names to both the indexed search and the plain walk and demands equal answers, for the shipped
 * catalogue too. Many expected numbers depend on the order of the fixture's rules, so reordering
 * them there changes results here.
 */
#include <random>

#include <gtest/gtest.h>

#include "fixture.h"
#include "numbering/catalogue.h"
#include "numbering/normalize.h"

namespace veltrano::numbering {
namespace {

using testing::fixture;

// A missing id is thrown rather than returned as null, so a mistyped name fails the test with the
// id in the message.
const Preset& preset(const char* id) {
  const Preset* p = fixture().presetByID(id);
  if (p == nullptr) throw std::runtime_error(std::string("fixture lacks ") + id);
  return *p;
}

// An empty want, written {}, stands for a default Hint: no rule or station matched.
struct HintCase {
  const char* preset;
  const char* raw;
  const char* market;  // market id or nullptr
  Hint want;
};

// The check does not stop at the first mismatch, so one run reports every wrong row of the table.
void expectHints(std::span<const HintCase> cases) {
  for (const auto& c : cases) {
    const Market* m = c.market ? fixture().marketByID(c.market) : nullptr;
    EXPECT_EQ(preset(c.preset).hintText(c.raw, m), c.want)
        << c.preset << ": \"" << c.raw << "\" market " << (c.market ? c.market : "none");
  }
}

// "BBC One South East" shows the veto: 961 has "south" but also the none term "south east", so the
// search moves on and 101 takes the name.
TEST(PresetHint, FirstMatchingRuleInPriorityOrder) {
  const HintCase cases[] = {
      {"gb-sky", "BBC One Yorkshire", nullptr, {954, true}},
      {"gb-sky", "BBC One Yorkshire & Lincs", nullptr, {955, true}},
      {"gb-sky", "BBC One Lincolnshire", nullptr, {101, true}},  // the any term alone is not enough
      {"gb-sky", "BBC One South HD", nullptr, {961, true}},
      {"gb-sky", "BBC One South East", nullptr, {101, true}},  // none term vetoes the regional rule
      {"gb-sky", "Channel 4 +1", nullptr, {204, true}},
      {"gb-sky", "Channel 4 HD", nullptr, {104, true}},
      {"gb-sky", "ITV 1 +1", nullptr, {203, true}},
      {"gb-sky", "ITV1", nullptr, {}},  // one word, so no rule for "itv 1"
      {"gb-sky", "Sky Max", nullptr, {106, true}},
      {"gb-sky", "UK: Sky Sports Main Event", nullptr, {401, true}},
      {"gb-sky", "Sky Sports News", nullptr, {}},
      {"austria-familiar", "ORF eins HD", nullptr, {1, true}},
      {"austria-familiar", "ATV", nullptr, {3, true}},
      {"austria-familiar", "ATV 2", nullptr, {8, true}},
      {"austria-familiar", "ATV2", nullptr, {}},
  };
  expectHints(cases);
}

// A country term excludes a name only at its start and only when a separator follows, with
// brackets, bars and spaces allowed before it. "US: BBC One" is dropped, while "US BBC One" still
// gets 101.
TEST(PresetHint, ExclusionPrefixes) {
  const HintCase cases[] = {
      {"us-directv", "UK: Sky Sports Main Event", nullptr, {}},
      {"us-directv", "UK: CNN", nullptr, {}},
      {"us-directv", "CNN", nullptr, {202, true}},
      {"gb-sky", "US: BBC One", nullptr, {}},
      {"gb-sky", "usa | BBC One", nullptr, {}},
      {"gb-sky", "[US] BBC One", nullptr, {}},
      {"gb-sky", "  ~US ) BBC One", nullptr, {}},
      {"gb-sky", "DE - BBC One", nullptr, {}},
      {"gb-sky", "|FR| BBC One", nullptr, {}},
      {"gb-sky", "US BBC One", nullptr, {101, true}},      // no separator after the term
      {"gb-sky", "USA BBC One", nullptr, {101, true}},
      {"gb-sky", "BBC One US:", nullptr, {101, true}},     // only at the start
      {"gb-sky", "Deluxe: BBC One", nullptr, {101, true}},  // term must stand alone
  };
  expectHints(cases);
  EXPECT_TRUE(preset("gb-sky").excluded("Us: x"));
  EXPECT_FALSE(preset("austria-familiar").excluded("US: x")) << "no exclusion list";
}

// In a strict preset a rule that matches is still passed over if it leaves a word unexplained, and
// the search continues. Words such as "hd", "east", "us" and "network" are tolerated. "CNN
// Breaking" leaves "breaking" and finds no later rule, so it stays unmatched.
TEST(PresetHint, StrictRulesMustExplainEveryWord) {
  const HintCase cases[] = {
      {"us-directv", "CNN HD", nullptr, {202, true}},
      {"us-directv", "CNN East", nullptr, {202, true}},
      {"us-directv", "CNN US HD Network", nullptr, {202, true}},
      {"us-directv", "CNN Breaking", nullptr, {}},
      {"us-directv", "CNN International", nullptr, {358, true}},  // 202 matches but leaves a word
      {"us-directv", "CNN +1", nullptr, {}},
      {"us-directv", "CBS Sports Network HD", "new-york-ny", {221, true}},
  };
  expectHints(cases);
}

// Stations count only in the market passed in: "CBS" in Abilene is 32 through KTAB, and KRBC means
// nothing in New York.
TEST(PresetHint, LocalStationsComeBeforeRules) {
  const HintCase cases[] = {
      {"us-directv", "ABC 7 New York", "new-york-ny", {7, true}},
      {"us-directv", "ABC 7 New York", nullptr, {}},
      {"us-directv", "WABC", "new-york-ny", {7, true}},
      {"us-directv", "WABC", nullptr, {}},
      {"us-directv", "WABC CNN", nullptr, {}},  // the call sign stops the rule search
      {"us-directv", "KRBC", "new-york-ny", {}},
      {"us-directv", "CBS", "abilene-tx", {32, true}},
      {"gb-sky", "WABC", "new-york-ny", {}},  // presets without local markets ignore stations
  };
  expectHints(cases);
}

// The two checks are independent. "cnn" is fully covered but does not match because an any term is
// missing, whereas "cnn east live" matches but leaves "live" over.
TEST(PresetRule, MatchesAndCoversAll) {
  normalizedRule r{7, {"cnn"}, {"east", "west coast"}, {"plus 1"}};
  struct Case {
    const char* text;
    bool matches, covers;
  } cases[] = {
      {"cnn east", true, true},         {"cnn west coast hd", true, true}, {"cnn west", false, true},
      {"cnn", false, true},             {"cnn east plus 1", false, false}, {"cnn east live", true, false},
      {"east cnn channel", true, true},
  };
  for (const auto& c : cases) {
    // Terms are found with a space on each side, so without this padding the first and last words
    // would be missed.
    std::string padded = " " + std::string(c.text) + " ";
    EXPECT_EQ(r.matches(padded), c.matches) << c.text;
    EXPECT_EQ(r.coversAll(c.text, padded), c.covers) << c.text;
  }
  // With neither all nor any terms, a rule accepts every text that avoids its none terms.
  normalizedRule onlyNone{9, {}, {}, {"news"}};
  EXPECT_TRUE(onlyNone.matches(" anything "));
  EXPECT_FALSE(onlyNone.matches(" sky news "));
}

// Unmatched live channels count up from 1000 in playlist order: a, e and f get 1000 to 1002.
// Matched ones do not use up that counter and may share a number, as b and g both get 1. Films,
// series and the manual entry j get no number.
TEST(PresetAssign, NumbersLiveChannelsInPlaylistOrder) {
  using playlist::ContentType;
  auto entry = [](std::string id, std::string name, ContentType t = ContentType::Live, std::string tvgName = "",
                  std::string tvgID = "") {
    playlist::Entry e;
    e.ContentID = std::move(id);
    e.Name = std::move(name);
    e.TvgName = std::move(tvgName);
    e.TvgID = std::move(tvgID);
    e.ContentType = t;
    return e;
  };
  std::vector<playlist::Entry> entries = {
      entry("a", "Kids Zone"),
      entry("b", "ORF 1 HD"),
      entry("c", "Some Film", ContentType::Movie),
      entry("d", "Renamed"),
      entry("e", "Shopping"),
      entry("f", "ATV 2"),
      entry("g", "Channel", ContentType::Live, "ORF eins"),   // tvg-name counts
      entry("h", "Channel", ContentType::Live, "", "ATV.at"),  // so does tvg-id
      entry("i", "Series X", ContentType::Series),
      entry("j", "Radio"),
  };
  // A given name replaces the playlist's: f would be 8 as "ATV 2" but goes unmatched as "Local
  // News".
  std::unordered_map<std::string, std::string> names = {{"d", "ATV"}, {"f", "Local News"}};
  std::unordered_set<std::string> manual = {"j"};

  Assignment got = preset("austria-familiar").Assign(entries, names, manual, nullptr);
  std::unordered_map<std::string, std::int64_t> want = {{"a", 1000}, {"b", 1}, {"d", 3},
                                                        {"e", 1001}, {"f", 1002}, {"g", 1}, {"h", 3}};
  EXPECT_EQ(got.numbers, want);
  EXPECT_EQ(got.matched, 4);
  EXPECT_EQ(got.unmatched, 3);

  Assignment us = preset("us-directv").Assign(entries, {}, {}, nullptr);
  EXPECT_EQ(us.numbers.at("a"), 10000);
  // Eight live entries go unmatched here, so the last, j, gets 10007.
  EXPECT_EQ(us.numbers.at("j"), 10000 + us.unmatched - 1);
  EXPECT_EQ(us.matched, 0);
}

// Without the market, x and y lose their station numbers and fall to 10000 and 10001, while z
// keeps 202 from the rules.
TEST(PresetAssign, LocalMarketDecidesStationNumbers) {
  std::vector<playlist::Entry> entries(3);
  entries[0].ContentID = "x";
  entries[0].Name = "ABC 7 New York";
  entries[1].ContentID = "y";
  entries[1].Name = "WABC";
  entries[2].ContentID = "z";
  entries[2].Name = "CNN HD";
  entries[2].TvgID = "cnn.us";
  const Preset& p = preset("us-directv");
  Assignment with = p.Assign(entries, {}, {}, fixture().marketByID("new-york-ny"));
  EXPECT_EQ(with.numbers, (std::unordered_map<std::string, std::int64_t>{{"x", 7}, {"y", 7}, {"z", 202}}));
  Assignment without = p.Assign(entries, {}, {}, nullptr);
  EXPECT_EQ(without.numbers, (std::unordered_map<std::string, std::int64_t>{{"x", 10000}, {"y", 10001}, {"z", 202}}));
}

TEST(PresetLabels, RegionLabelAndUnmatchedStart) {
  Preset p;
  p.Label = "Label";
  EXPECT_EQ(p.regionLabel(), "Label");
  p.Region = "German";
  EXPECT_EQ(p.regionLabel(), "German");
  p.Country = "CH";
  EXPECT_EQ(p.regionLabel(), "CH German");
  p.Region.clear();
  EXPECT_EQ(p.regionLabel(), "CH");
  // Zero and negative starts fall back to 1000, and a positive one is kept, even 1.
  for (auto [given, want] : {std::pair{0, 1000}, {-5, 1000}, {1, 1}, {10000, 10000}}) {
    p.UnmatchedStart = given;
    EXPECT_EQ(p.unmatchedStart(), want) << given;
  }
}

// The word index must give exactly the plain walk's first match.
void expectIndexAgreesWithWalk(const Preset& p, std::mt19937& rng, int texts) {
  // Filler words are mixed with the words of the preset's own rules, so random texts come close to
  // matching often enough to be useful.
  std::vector<std::string> pool = {"hd", "us", "east", "plus", "1", "2", "tv", "news", "sport", "the", "x"};
  for (const auto& r : p.normalized) {
    for (const auto* terms : {&r.all, &r.any, &r.none}) {
      for (const auto& t : *terms) {
        for (auto w : splitWords(t)) pool.emplace_back(w);
      }
    }
  }
  // A length of 0 is allowed, so the empty text is compared as well.
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), len(0, 6);
  for (int i = 0; i < texts; ++i) {
    std::string text;
    for (std::size_t n = len(rng); n > 0; --n) text += (text.empty() ? "" : " ") + pool[pick(rng)];
    ASSERT_EQ(p.hintNormalized(text), p.hintNormalizedLinear(text)) << p.ID << ": \"" << text << '"';
  }
  // Every rule's own terms, as a channel would carry them.
  for (const auto& r : p.normalized) {
    std::string text;
    for (const auto& t : r.all) text += t + " ";
    if (!r.any.empty()) text += r.any.back();
    ASSERT_EQ(p.hintNormalized(normalize(text)), p.hintNormalizedLinear(normalize(text))) << p.ID << ": " << text;
  }
}

TEST(PresetIndex, AgreesWithThePlainWalk) {
  // The fixed seed makes a failing text come back on the next run.
  std::mt19937 rng(20261215);
  // These rules are awkward to index by word: some terms normalize to nothing, and rule 3 has no
  // required word. It takes whatever lacks "plus 1" and was not claimed earlier, so rule 4 is
  // reached only by texts such as "news plus 1".
  auto odd = Catalogue::Parse(R"({"presets":[{"id":"odd","label":"Odd","rules":[
      {"channelNumber":1,"match":{"all":["sky news","!!"]}},
      {"channelNumber":2,"match":{"any":["??","sky"]}},
      {"channelNumber":3,"match":{"none":["plus 1"]}},
      {"channelNumber":4,"match":{"all":["news"]}},
      {"channelNumber":5,"match":{"any":["x"]}}]}]})",
                              R"({"markets":[]})");
  ASSERT_TRUE(odd) << odd.error().message();
  expectIndexAgreesWithWalk((*odd)->presets()[0], rng, 2000);
  for (const auto& p : fixture().presets()) expectIndexAgreesWithWalk(p, rng, 2000);
  auto shipped = Load();
  ASSERT_TRUE(shipped) << shipped.error().message();
  for (const auto& p : (*shipped)->presets()) expectIndexAgreesWithWalk(p, rng, 3000);
}

}  // namespace
}  // namespace veltrano::numbering
