/*
 * Checks how the preset and market documents are parsed into lookup tables, and how channel names
 * are then matched to local stations. Some tests share the fixture catalogue, while others parse
 * small documents written inline, with presets as the first argument and markets as the second.
 * Parse and Load return a result around a pointer, so tests check for success before dereferencing
 * twice. Names go through normalize() before localHint() sees them. The last tests cover the
 * documents built into the program.
 */
#include "numbering/catalogue.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "numbering/normalize.h"

namespace veltrano::numbering {
namespace {

using testing::fixture;
using testing::kFixtureMarkets;
using testing::kFixturePresets;

TEST(CatalogueLoad, PresetsByIdAndAlias) {
  const Catalogue& c = fixture();
  ASSERT_EQ(c.presets().size(), 7u);
  EXPECT_EQ(c.presetsVersion(), 2);
  EXPECT_EQ(c.marketsVersion(), 1);
  ASSERT_NE(c.presetByID("gb-sky"), nullptr);
  // Comparing pointers shows that an alias leads to the very same preset object. Lookup is
  // case-sensitive, so "GB-SKY" finds nothing.
  EXPECT_EQ(c.presetByID("uk-familiar"), c.presetByID("gb-sky"));
  EXPECT_EQ(c.presetByID("usa-familiar")->ID, "us-directv");
  EXPECT_EQ(c.presetByID("GB-SKY"), nullptr);
  EXPECT_EQ(c.presetByID(""), nullptr);
  EXPECT_NE(c.presets()[2].excludeRe, nullptr);
  // A preset may have no exclusion pattern, so code using excludeRe must allow for null.
  EXPECT_EQ(c.presets()[1].excludeRe, nullptr);
}

// Ids and aliases share one key space and the last writer wins. Preset "b" lists "a" as an alias,
// so looking up "a" gives "b" even though another preset has that id.
TEST(CatalogueLoad, LaterPresetOverwritesAnEarlierKey) {
  auto c = Catalogue::Parse(R"({"version":2,"presets":[
      {"id":"a","label":"A","aliases":["shared"],"rules":[]},
      {"id":"b","label":"B","aliases":["shared","a"],"rules":[]}]})",
                            R"({"version":1,"markets":[]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->presetByID("shared")->ID, "b");
  EXPECT_EQ((*c)->presetByID("a")->ID, "b");
}

TEST(CatalogueLoad, RuleTermsAreNormalizedAndEmptyTermsKept) {
  auto c = Catalogue::Parse(R"({"version":2,"presets":[{"id":"p","label":"P","rules":[
      {"channelNumber":5,"match":{"all":["Sky Sports+","!!"],"none":["RT\u00c9"]}}]}]})",
                            R"({"version":1,"markets":[]})");
  ASSERT_TRUE(c) << c.error().message();
  // "Sky Sports+" becomes "sky sports plus", "!!" is left with no text, and the escaped É loses
  // its accent. Dropping the empty term would leave a rule that matches "sky sports plus", which
  // the last check rules out.
  const auto& r = (*c)->presets()[0].normalized.at(0);
  EXPECT_EQ(r.number, 5);
  EXPECT_EQ(r.all, (std::vector<std::string>{"sky sports plus", ""}));
  EXPECT_EQ(r.none, (std::vector<std::string>{"rte"}));
  // The empty term never matches, so neither does the rule.
  EXPECT_FALSE((*c)->presets()[0].hintNormalized("sky sports plus").matched);
}

// Well-formed JSON with the wrong types must fail just like broken JSON: a channel number given as
// text, a call sign given as a number, or an object where the preset list belongs. The prefix
// names the document at fault.
TEST(CatalogueLoad, InvalidDocumentsGiveTheStartupMessages) {
  const std::string goodMarkets = kFixtureMarkets;
  const std::string goodPresets = kFixturePresets;
  struct Case {
    std::string presets, markets, prefix;
  } cases[] = {
      {goodPresets, "{\"markets\": [", "numbering: invalid embedded us-markets.json: "},
      {"not json", goodMarkets, "numbering: invalid embedded presets.json: "},
      {"not json", "[1", "numbering: invalid embedded us-markets.json: "},  // markets are read first
      {R"({"presets":[{"id":"x","rules":[{"channelNumber":"7"}]}]})", goodMarkets,
       "numbering: invalid embedded presets.json: "},
      {R"({"presets":{"id":"x"}})", goodMarkets, "numbering: invalid embedded presets.json: "},
      {goodPresets, R"({"markets":[{"id":"m","stations":[{"callSign":7}]}]})",
       "numbering: invalid embedded us-markets.json: "},
      {"", goodMarkets, "numbering: invalid embedded presets.json: "},
  };
  for (const auto& c : cases) {
    auto r = Catalogue::Parse(c.presets, c.markets);
    ASSERT_FALSE(r) << c.presets << " / " << c.markets;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), c.prefix.size()) << "the cause's text follows";
    // The underlying error stays attached, so callers can reach it without parsing the message.
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

TEST(CatalogueLoad, MarketTokensAndNetworks) {
  auto c = Catalogue::Parse(R"({"presets":[]})", R"({"markets":[
      {"id":"m","name":"Fort Smith-Fayetteville, AR","state":"AR","stations":[
        {"callSign":"KAAA","channel":3,"networks":["fox","me tv"]},
        {"callSign":"KBBB","channel":5,"networks":["fox"],"primary":"fox"},
        {"callSign":"KCCC","channel":9,"networks":["tv","metv"]},
        {"callSign":"KDDD","channel":12,"networks":["Ion Television"]}]}]})");
  ASSERT_TRUE(c) << c.error().message();
  const Market* m = (*c)->marketByID("m");
  ASSERT_NE(m, nullptr);
  // The name is split at spaces, hyphen and comma and lower-cased. The state adds no second "ar",
  // as this is a set.
  EXPECT_EQ(m->tokens, (TextSet{"fort", "smith", "fayetteville", "ar"}));
  // Gives -1 for a missing network, which no station here uses as its channel.
  auto net = [&](std::string_view k) -> std::int64_t {
    auto it = m->networks.find(k);
    return it == m->networks.end() ? -1 : it->second;
  };
  EXPECT_EQ(net("fox"), 5) << "the primary station wins over an earlier listing";
  EXPECT_EQ(net("metv"), 3) << "first listed station";
  EXPECT_EQ(net("me"), 3) << "key without its trailing tv";
  EXPECT_EQ(net("tv"), 9);
  EXPECT_EQ(net(""), -1);
  EXPECT_EQ(net("iontelevision"), 12);
  // The keys are fox, metv, me, tv and iontelevision. "me tv" is stored joined up and again
  // without its "tv"; the network called just "tv" gets no shortened key.
  EXPECT_EQ(m->networks.size(), 5u);
}

// Markets() sorts by name, so Abilene comes first, while marketsByCountry() keeps the document's
// order, with New York in front. In the summary "stations" is a count, and the JSON fields keep a
// fixed order.
TEST(CatalogueMarkets, SortedByNameWithStationCounts) {
  const Catalogue& c = fixture();
  std::vector<MarketSummary> want = {
      {"abilene-tx", "Abilene, TX", 2}, {"des-moines-ia", "Des Moines, IA", 2}, {"new-york-ny", "New York City, NY", 5}};
  EXPECT_EQ(c.Markets("us"), want);
  EXPECT_TRUE(c.Markets("gb").empty());
  EXPECT_EQ(c.marketsByCountry("us").front()->ID, "new-york-ny") << "document order kept in the table";
  EXPECT_EQ(nlohmann::ordered_json(want[0]).dump(), R"({"id":"abilene-tx","name":"Abilene, TX","stations":2})");
}

// A hint is a number and a matched flag: {0, true} means the station or network was recognised but
// has no number in this market, {} means no match. "ABC 7 New York" loses its digit and the
// market's words, leaving "abc" and so 7; with no market there are no words to drop and nothing
// matches. "WHO" is also an ordinary word, so that call sign needs support from the rest of the
// name.
TEST(CatalogueLocal, CallSignsNetworksAndEvidence) {
  const Catalogue& c = fixture();
  const Market* nyc = c.marketByID("new-york-ny");
  const Market* dsm = c.marketByID("des-moines-ia");
  ASSERT_NE(nyc, nullptr);
  ASSERT_NE(dsm, nullptr);
  struct Case {
    const char* raw;
    const Market* market;
    Hint want;
  } cases[] = {
      {"WABC", nyc, {7, true}},
      {"WABC", nullptr, {0, true}},           // known station, no market: found without a number
      {"KRBC NBC", nyc, {0, true}},           // station of another market
      {"ABC 7 New York", nyc, {7, true}},      // market words and digits ignored
      {"ABC 7 New York", nullptr, {}},
      {"The CW HD", nyc, {11, true}},
      {"Cozi TV", nyc, {4, true}},
      {"Cozi", nyc, {4, true}},
      {"ABC News", nyc, {}},                   // "abcnews" is no network of the market
      {"FOX 5 East Local", nyc, {5, true}},
      {"Doctor Who", dsm, {}},                 // ambiguous call sign without evidence
      {"WHO 13", dsm, {13, true}},             // channel number is evidence
      {"WHO NBC", dsm, {13, true}},            // network is evidence
      {"US: WHO", dsm, {13, true}},
      {"Doctor Who NBC", nyc, {0, true}},      // evidence, but the station is elsewhere
      {"Who Cares NBC", dsm, {13, true}},
      {"KCCI", dsm, {8, true}},
      {"wcbs", nyc, {2, true}},
      {"CBS", dsm, {8, true}},
      {"", nyc, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.localHint(normalize(k.raw), k.market), k.want)
        << k.raw << " in " << (k.market ? k.market->ID : "no market");
  }
}

// The document lists the call sign with its "-TV" suffix. The full lower-case form must find the
// station, and so must a channel name that carries the suffix and a quality mark.
TEST(CatalogueLocal, SuffixedCallSignsAreFoundByTheirBase) {
  auto c = Catalogue::Parse(R"({"presets":[]})", R"({"markets":[{"id":"m","name":"Minneapolis, MN","stations":[
      {"callSign":"KARE-TV","channel":11,"networks":["nbc"]}]}]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->stationsByCallSign("kare-tv").size(), 1u);
  EXPECT_EQ((*c)->localHint(normalize("KARE-TV HD"), (*c)->marketByID("m")), (Hint{11, true}));
}

// Evidence has to be a whole word: "13" equals the station's channel, "130" does not. "metv"
// matches the network "Me TV" once its space is removed, but "me" alone is too weak here, although
// a market's network table does accept it as a key. "us" and "usa" count as well.
TEST(CatalogueLocal, StationEvidence) {
  Station who{"WHO", 13, {"nbc", "Me TV"}, "nbc", true};
  struct Case {
    std::vector<std::string_view> words;
    bool want;
  } cases[] = {
      {{"doctor", "who"}, false}, {{"who", "13"}, true},  {{"who", "usa"}, true}, {{"who", "us"}, true},
      {{"who", "metv"}, true},    {{"who", "me"}, false}, {{"who", "130"}, false}, {{}, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(hasStationEvidence(k.words, who), k.want) << ::testing::PrintToString(k.words);
  }
}

TEST(CatalogueLoad, EmbeddedBytesEqualTheDocuments) {
  const char* root = std::getenv("VELTRANO_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "VELTRANO_SOURCE_DIR is not set";
  auto read = [&](const char* name) {
    // Binary mode leaves line endings alone, as the comparison is byte for byte. Editing a data
    // file without renewing the embedded copy makes this test fail.
    std::ifstream in(std::string(root) + "/src/numbering/data/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(embeddedPresetsJson(), read("presets.json"));
  EXPECT_EQ(embeddedMarketsJson(), read("us-markets.json"));
}

TEST(CatalogueLoad, ShippedDocumentsLoadOnce) {
  auto a = Load();
  ASSERT_TRUE(a) << a.error().message();
  auto b = Load();
  ASSERT_TRUE(b);
  // These are pointers, so equality means the second Load() handed back the same catalogue and did
  // not parse it again.
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace veltrano::numbering
