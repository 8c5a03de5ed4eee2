// Checks over the documents compiled into the program: their shape, the
// preset table they must carry, and the behaviour households rely on.
#include <algorithm>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "numbering/catalogue.h"
#include "numbering/normalize.h"

namespace veltrano::numbering {
namespace {

// Three or four capital letters, optionally "-" and a short service suffix
// such as TV, DT, LD or CD.
bool wellFormedCallSign(std::string_view s) {
  // An empty view passes this test, so the callers have to check the length themselves.
  auto upper = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  // Without a hyphen, find returns npos and the base is the whole string.
  std::string_view base = s.substr(0, s.find('-'));
  if (base.size() < 3 || base.size() > 4 || !upper(base)) return false;
  // Equal sizes mean there was no hyphen. "WABC-" does not leave here, since its base has 4
  // characters and the string 5; it goes on with an empty suffix and fails on length.
  if (base.size() == s.size()) return true;
  std::string_view suffix = s.substr(base.size() + 1);
  // A third suffix character has to be a digit, so "WBBB-CD2" passes and "WABC-TVX" does not.
  return suffix.size() >= 2 && suffix.size() <= 3 && upper(suffix.substr(0, 2)) &&
         (suffix.size() == 2 || (suffix[2] >= '0' && suffix[2] <= '9'));
}

// A load error becomes an exception carrying its message, which fails the calling test without
// each one having to check the result.
const Catalogue& shipped() {
  auto c = Load();
  if (!c) throw std::runtime_error(c.error().message());
  return **c;
}

// A platform preset must exclude exactly these terms minus its own, so adding a term here means
// adding it to each platform preset in the shipped document as well. The order is free, because
// the comparison is made on sets.
const std::vector<std::string> kMasterExclude = {
    "uk", "gb", "us", "usa", "ca", "au", "nz", "ie", "za", "de", "at", "ch", "fr", "be", "nl", "lu", "it", "es",
    "pt", "pl", "tr", "ar", "mx", "br", "cl", "co", "pe", "ve", "ec", "uy", "py", "bo", "cr", "do", "pr", "cu",
    "ru", "ua", "by", "ro", "md", "gr", "cy", "se", "no", "dk", "fi", "is", "ee", "lv", "lt", "hu", "cz", "sk",
    "si", "hr", "rs", "ba", "me", "mk", "al", "xk", "bg", "in", "pk", "bd", "lk", "np", "af", "ir", "iq", "sa",
    "ae", "qa", "kw", "bh", "om", "jo", "lb", "sy", "eg", "ma", "dz", "tn", "ly", "ng", "gh", "ke", "et", "ug",
    "tz", "jp", "kr", "cn", "hk", "tw", "mo", "sg", "my", "id", "th", "vn", "ph", "latino", "latam", "arabic",
    "arab", "exyu"};

// One expected preset. An empty platform marks a familiar preset, which must have no exclusions,
// date or sources, and a non-empty one marks a platform line-up, which must have all three.
struct TableRow {
  const char* id;
  const char* label;
  const char* country;
  const char* region;
  const char* platform;
  std::vector<std::string> locales;
  bool countryDefault;
  // The value as stored in the document, where 0 leaves the choice to unmatchedStart(), which then
  // gives 1000.
  std::int64_t unmatchedStart;
  std::vector<std::string> aliases;
  // Binding for familiar presets, but only the yardstick for a printed report for platform ones.
  std::size_t rules;
  std::vector<std::string> ownTerms;  // removed from the master exclusion list
};

// The rows must stand in the same order as the shipped presets, because the test pairs them by
// index. Both Irish platform rows give up "gb" and "uk" besides "ie", so names with a British
// prefix are still numbered there.
const std::vector<TableRow>& presetTable() {
  static const std::vector<TableRow> rows = {
      {"source", "Use playlist numbers", "", "", "", {}, false, 0, {}, 0, {}},
      {"austria-familiar", "Austria familiar numbers", "AT", "", "", {"de-at"}, true, 0, {}, 10, {}},
      {"au-freeview", "Freeview Australia-style numbers", "AU", "", "freeview", {"en-au"}, true, 1000,
       {"australia-familiar"}, 75, {"au"}},
      {"belgium-flanders-familiar", "Belgium Flanders familiar numbers", "BE", "Flanders", "", {"nl-be"}, false, 0, {}, 10, {}},
      {"belgium-wallonia-familiar", "Belgium Wallonia familiar numbers", "BE", "Wallonia", "", {"fr-be"}, false, 0, {}, 9, {}},
      {"brazil-familiar", "Brazil familiar numbers", "BR", "", "", {"pt-br"}, true, 0, {}, 8, {}},
      {"switzerland-german-familiar", "Switzerland German familiar numbers", "CH", "German", "", {"de-ch"}, false, 0, {}, 10, {}},
      {"switzerland-french-familiar", "Switzerland French familiar numbers", "CH", "French", "", {"fr-ch"}, false, 0, {}, 8, {}},
      {"switzerland-italian-familiar", "Switzerland Italian familiar numbers", "CH", "Italian", "", {"it-ch"}, false, 0, {}, 9, {}},
      {"germany-familiar", "Germany familiar order", "DE", "", "", {"de-de"}, true, 0, {}, 18, {}},
      {"spain-familiar", "Spain familiar numbers", "ES", "", "", {"es-es"}, true, 0, {}, 18, {}},
      {"france-familiar", "France familiar numbers", "FR", "", "", {"fr-fr"}, true, 0, {}, 18, {}},
      {"gb-sky", "Sky UK-style numbers", "GB", "", "sky", {"en-gb"}, true, 1000, {"uk-familiar"}, 371, {"gb", "uk"}},
      {"gb-virgin", "Virgin Media UK-style numbers", "GB", "", "virgin", {}, false, 1000, {}, 340, {"gb", "uk"}},
      {"gb-freeview", "Freeview UK-style numbers", "GB", "", "freeview", {}, false, 1000, {}, 149, {"gb", "uk"}},
      {"ie-saorview", "Saorview-style numbers", "IE", "", "saorview", {"en-ie", "ga-ie"}, true, 1000,
       {"ireland-familiar"}, 42, {"gb", "ie", "uk"}},
      {"ie-sky", "Sky Ireland-style numbers", "IE", "", "sky", {}, false, 1000, {}, 222, {"gb", "ie", "uk"}},
      {"it-dtt", "Italy digitale terrestre-style numbers", "IT", "", "dtt", {"it-it"}, true, 1000, {"italy-familiar"}, 113, {"it"}},
      {"mexico-familiar", "Mexico familiar numbers", "MX", "", "", {"es-mx"}, true, 0, {}, 6, {}},
      {"netherlands-familiar", "Netherlands familiar numbers", "NL", "", "", {"nl-nl"}, true, 0, {}, 11, {}},
      {"nz-freeview", "Freeview NZ-style numbers", "NZ", "", "freeview", {"en-nz", "mi-nz"}, true, 1000,
       {"new-zealand-familiar"}, 46, {"nz"}},
      {"poland-familiar", "Poland familiar order", "PL", "", "", {"pl-pl"}, true, 0, {}, 13, {}},
      {"portugal-familiar", "Portugal familiar numbers", "PT", "", "", {"pt-pt"}, true, 0, {}, 11, {}},
      {"turkey-familiar", "Turkey familiar order", "TR", "", "", {"tr-tr"}, true, 0, {}, 14, {}},
      {"us-directv", "DIRECTV-style numbers (US)", "US", "", "directv", {"en-us", "es-us"}, true, 10000,
       {"usa-familiar"}, 410, {"us", "usa"}},
      {"south-africa-familiar", "South Africa familiar numbers", "ZA", "", "", {"en-za"}, true, 0, {}, 20, {}},
  };
  return rows;
}

TEST(ShippedData, PresetsFollowTheTable) {
  const Catalogue& c = shipped();
  EXPECT_EQ(c.presetsVersion(), 2);
  const auto& rows = presetTable();
  // This has to stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(c.presets().size(), rows.size());
  std::vector<std::string> pending;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TableRow& r = rows[i];
    const Preset& p = c.presets()[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p.ID, r.id);
    EXPECT_EQ(p.Label, r.label);
    EXPECT_EQ(p.Country, r.country);
    EXPECT_EQ(p.Region, r.region);
    EXPECT_EQ(p.Platform, r.platform);
    EXPECT_EQ(p.Locales, r.locales);
    EXPECT_EQ(p.CountryDefault, r.countryDefault);
    EXPECT_EQ(p.UnmatchedStart, r.unmatchedStart);
    EXPECT_EQ(p.Aliases, r.aliases);
    EXPECT_FALSE(p.Detail.empty());
    // us-directv is the one preset that may be strict and use local markets; every other must have
    // both switched off.
    const bool usLocal = p.ID == "us-directv";
    EXPECT_EQ(p.Strict, usLocal);
    EXPECT_EQ(p.LocalMarkets, usLocal ? "us" : "");
    if (r.platform[0] != '\0') {
      std::set<std::string> want(kMasterExclude.begin(), kMasterExclude.end());
      // For us-directv this takes out "us" and "usa", so that its own country's prefixes do not
      // shut a channel out.
      for (const auto& t : r.ownTerms) want.erase(t);
      EXPECT_EQ(std::set<std::string>(p.Exclude.begin(), p.Exclude.end()), want);
      // The set comparison above hides repeats, because a term listed twice collapses into one.
      // Comparing the sizes brings them to light.
      EXPECT_EQ(p.Exclude.size(), want.size()) << "no repeated exclusion terms";
    } else {
      EXPECT_TRUE(p.Exclude.empty());
      EXPECT_TRUE(p.AsOf.empty());
      EXPECT_TRUE(p.Sources.empty());
    }
    // A preset that should have rules but has none is reported rather than failed, and the
    // remaining checks on its rule count, date and sources are skipped. "source" expects 0 rules
    // and so never lands here.
    if (p.Rules.empty() && r.rules > 0) {
      pending.push_back(p.ID);  // its line-up has not been written yet
      continue;
    }
    // The platform line-ups keep only the numbers their authors are sure of,
    // so they may hold fewer rules than the full guide; report the coverage.
    if (r.platform[0] == '\0') {
      // Familiar presets are held to the exact count, so adding or removing a rule means changing
      // the table too.
      EXPECT_EQ(p.Rules.size(), r.rules);
    } else if (p.Rules.size() != r.rules) {
      std::cout << "[ coverage ] " << p.ID << ": " << p.Rules.size() << " of " << r.rules << " rules\n";
    }
    if (r.platform[0] != '\0') {
      EXPECT_FALSE(p.AsOf.empty());
      EXPECT_FALSE(p.Sources.empty());
    }
  }
  // Index 0 is "source", as the loop has just compared it with the table's first row.
  EXPECT_EQ(c.presets()[0].Detail, "Keep the channel numbers imported from the source playlist.");
  EXPECT_EQ(c.presetByID("gb-sky")->Detail,
            "Number channels like the Sky UK (Sky Q/Sky+) guide: BBC One on 101, Sky Sports from 401, news from 501, "
            "regional BBC One from 951. A familiar template, not an official Sky lineup.");
  for (const auto& id : pending) std::cout << "[ pending  ] no rules yet for " << id << "\n";
}

TEST(ShippedData, IdsRulesAndTermsAreWellFormed) {
  const Catalogue& c = shipped();
  // Ids and aliases go into one set, because an old name must not also be the id or alias of
  // another preset. "uk-familiar", for instance, may belong to gb-sky alone.
  std::set<std::string> keys;
  std::size_t total = 0;
  for (const auto& p : c.presets()) {
    SCOPED_TRACE(p.ID);
    EXPECT_TRUE(keys.insert(p.ID).second) << "repeated id or alias " << p.ID;
    for (const auto& a : p.Aliases) EXPECT_TRUE(keys.insert(a).second) << "repeated id or alias " << a;
    for (std::size_t i = 0; i < p.Rules.size(); ++i) {
      const Rule& r = p.Rules[i];
      EXPECT_GT(r.ChannelNumber, 0) << "rule " << i;
      // None terms alone are not enough: such a rule would take every name that lacks them and
      // hide all the rules after it.
      EXPECT_FALSE(r.Match.All.empty() && r.Match.Any.empty()) << "rule " << i << " has no term";
      for (const auto* terms : {&r.Match.All, &r.Match.Any, &r.Match.None}) {
        for (const auto& t : *terms) {
          // A term made up of punctuation, such as "!!", leaves no word to look for in a channel
          // name.
          EXPECT_FALSE(normalize(t).empty()) << "rule " << i << " term \"" << t << "\" normalizes to nothing";
        }
      }
    }
    total += p.Rules.size();
    std::cout << "[ counts   ] " << p.ID << ": " << p.Rules.size() << " rules\n";
  }
  std::cout << "[ counts   ] " << c.presets().size() << " presets, " << total << " rules\n";
}

// A rule that an earlier rule always takes first is dead: a channel named
// with exactly the rule's own terms must get the rule's number.
TEST(ShippedData, EveryRuleIsReachableByItsOwnTerms) {
  for (const auto& p : shipped().presets()) {
    for (std::size_t i = 0; i < p.normalized.size(); ++i) {
      // The normalized terms are used, not the written ones, because the search below expects text
      // that is already normalized.
      const normalizedRule& r = p.normalized[i];
      std::string base;
      for (const auto& t : r.all) base += (base.empty() ? "" : " ") + t;
      std::vector<std::string> texts;
      // A rule without any terms is tried once, with its all terms joined. Otherwise each any term
      // gets its own text, since an earlier rule may take one alternative and leave the rest. A
      // rule for "bbc one" with "yorks" or "yorkshire" is tried as "bbc one yorks" and as "bbc one
      // yorkshire".
      if (r.any.empty()) texts.push_back(base);
      for (const auto& a : r.any) texts.push_back(base.empty() ? a : base + " " + a);
      for (const auto& text : texts) {
        // The whole Hint is compared, so a name taken by an earlier rule fails through the
        // different number. The usual cure is to move the narrow rule up or give the broad one a
        // none term.
        EXPECT_EQ(p.hintNormalized(text), (Hint{r.number, true})) << p.ID << " rule " << i << ": \"" << text << '"';
      }
    }
  }
}

// Checks the helper itself, as the market test below is only as strict as this function. The bad
// names cover length, case, a digit in the base, and suffixes that are empty, too short or badly
// ended.
TEST(ShippedData, CallSignShape) {
  for (auto ok : {"WABC", "KRO", "KARE-TV", "WJLA-DT", "KXXX-LD", "WBBB-CD2"}) EXPECT_TRUE(wellFormedCallSign(ok)) << ok;
  for (auto bad : {"WA", "WABCD", "wabc", "WABC-", "WABC-T", "WABC-TVX", "WA1C", "WABC TV"}) {
    EXPECT_FALSE(wellFormedCallSign(bad)) << bad;
  }
}

TEST(ShippedData, MarketsAreWellFormed) {
  const Catalogue& c = shipped();
  EXPECT_EQ(c.marketsVersion(), 1);
  std::set<std::string> ids;
  std::size_t stations = 0, ambiguous = 0;
  // Market ids have to be unique across the country, not just within a state, since one set
  // collects them all.
  for (const Market* m : c.marketsByCountry("us")) {
    SCOPED_TRACE(m->ID);
    EXPECT_TRUE(ids.insert(m->ID).second) << "repeated market id";
    EXPECT_FALSE(m->Name.empty());
    EXPECT_FALSE(m->State.empty());
    EXPECT_FALSE(m->Stations.empty());
    for (const auto& s : m->Stations) {
      EXPECT_TRUE(wellFormedCallSign(s.CallSign)) << "call sign " << s.CallSign;
      EXPECT_GT(s.Channel, 0) << s.CallSign;
      EXPECT_FALSE(s.Networks.empty()) << s.CallSign;
      // A station may leave its primary network out, but one that is given has to appear among its
      // networks, spelled the same way.
      if (!s.Primary.empty()) {
        EXPECT_NE(std::find(s.Networks.begin(), s.Networks.end(), s.Primary), s.Networks.end())
            << s.CallSign << " primary " << s.Primary << " is not among its networks";
      }
      ++stations;
      // Ambiguous stations are only counted for the report; their number is not limited here.
      if (s.Ambiguous) ++ambiguous;
    }
  }
  std::cout << "[ counts   ] " << ids.size() << " markets, " << stations << " stations, " << ambiguous
            << " ambiguous\n";
}

// Skips a behaviour test while the preset's line-up is still being written.
#define REQUIRE_RULES(preset)                                                        \
  do {                                                                               \
    if ((preset).Rules.empty()) GTEST_SKIP() << (preset).ID << " has no rules yet"; \
  } while (0)

// The name must match in full, state included, as in "New York City, NY". A null result means
// there is no such market, and the caller decides what follows.
const Market* marketNamed(const Catalogue& c, std::string_view name) {
  for (const Market* m : c.marketsByCountry("us")) {
    if (m->Name == name) return m;
  }
  return nullptr;
}

TEST(ShippedBehaviour, SkyUKRules) {
  const Catalogue& c = shipped();
  const Preset& sky = *c.presetByID("gb-sky");
  // The macro leaves the test body when the line-up is empty, so it has to stand before the first
  // expectation.
  REQUIRE_RULES(sky);
  struct Case {
    const char* raw;
    std::int64_t want;
  } cases[] = {
      {"UK: Sky Sports Main Event", 401}, {"BBC One Yorkshire", 954}, {"BBC One Yorkshire & Lincs", 955},
      {"Channel 4 +1", 204},              {"Channel 4", 104},         {"BBC One HD", 101},
      {"BBC One South", 961},             {"ITV 1 +1", 203},
  };
  // Null is passed as the market, so these numbers come from the rules alone. "BBC One Yorkshire &
  // Lincs" must get 955 although the rule for 954 fits it too.
  for (const auto& k : cases) EXPECT_EQ(sky.hintText(k.raw, nullptr), (Hint{k.want, true})) << k.raw;
  EXPECT_FALSE(sky.hintText("US: BBC One", nullptr).matched);
}

TEST(ShippedBehaviour, DirectvRules) {
  const Catalogue& c = shipped();
  const Preset& tv = *c.presetByID("us-directv");
  REQUIRE_RULES(tv);
  EXPECT_FALSE(tv.hintText("UK: Sky Sports Main Event", nullptr).matched);
  EXPECT_EQ(tv.hintText("CNN HD", nullptr), (Hint{202, true}));
  EXPECT_EQ(tv.hintText("CNN East", nullptr), (Hint{202, true}));
  // Only 202 is ruled out here, not every match, because the full line-up may hold another rule
  // that rightly takes the name. The fixture test, with its three rules, can demand no match at
  // all.
  EXPECT_NE(tv.hintText("CNN Breaking", nullptr), (Hint{202, true}));
  // The plain CNN rule must not claim this name, as "international" would be left unexplained in a
  // strict preset.
  EXPECT_EQ(tv.hintText("CNN International", nullptr), (Hint{358, true}));
  EXPECT_EQ(tv.hintText("CBS Sports Network", nullptr), (Hint{221, true}));
}

TEST(ShippedBehaviour, DirectvLocalStations) {
  const Catalogue& c = shipped();
  const Preset& tv = *c.presetByID("us-directv");
  const Market* nyc = marketNamed(c, "New York City, NY");
  // A missing market skips the test instead of failing it, and the pointer is not used after that.
  if (nyc == nullptr) GTEST_SKIP() << "the market catalogue has no New York City, NY yet";
  EXPECT_EQ(tv.hintText("ABC 7 New York", nyc), (Hint{7, true}));
  // The same name without a market must find nothing: the 7 comes from the station list and not
  // from a rule.
  EXPECT_FALSE(tv.hintText("ABC 7 New York", nullptr).matched);
  EXPECT_EQ(tv.hintText("WABC", nyc), (Hint{7, true}));
  EXPECT_FALSE(tv.hintText("WABC", nullptr).matched);
  std::vector<playlist::Entry> entries(1);
  entries[0].ContentID = "wabc";
  entries[0].Name = "WABC";
  // With no market chosen the call sign is unmatched, and as the first such channel it gets the
  // preset's starting number, 10000.
  EXPECT_EQ(tv.Assign(entries, {}, {}, nullptr).numbers.at("wabc"), 10000);
}

// "ATV 2" must reach 8 and not stop at 3, the number of plain "ATV", while the quality word in
// "ATV HD" must not change the result.
TEST(ShippedBehaviour, AustriaRules) {
  const Preset& at = *shipped().presetByID("austria-familiar");
  REQUIRE_RULES(at);
  struct Case {
    const char* raw;
    std::int64_t want;
  } cases[] = {{"ORF 1 HD", 1}, {"ORF eins", 1}, {"ATV", 3}, {"ATV HD", 3}, {"ATV 2", 8}};
  for (const auto& k : cases) EXPECT_EQ(at.hintText(k.raw, nullptr), (Hint{k.want, true})) << k.raw;
}

// Sister channels must not fall to the family's main rule.
TEST(ShippedBehaviour, FamiliarPresets) {
  const Catalogue& c = shipped();
  // Many rows pair a main channel with a sister: "ZDF HD" is 2 but "ZDFneo" 18, and "RTL" is 3 but
  // "RTL Zwei" 8. Where the sister has no number of its own, as with "NPO 1 Extra", it has to stay
  // unmatched. Others check spelling, such as "3+ HD", where the plus sign is read as a word.
  struct Case {
    const char* preset;
    const char* raw;
    std::int64_t want;  // 0: unmatched
  } cases[] = {
      {"germany-familiar", "Das Erste HD", 1},      {"germany-familiar", "ARD-alpha", 0},
      {"germany-familiar", "ZDF HD", 2},
      {"germany-familiar", "ZDFneo", 18},           {"germany-familiar", "RTL Zwei", 8},
      {"germany-familiar", "RTL", 3},               {"germany-familiar", "SAT.1 Gold", 0},
      {"germany-familiar", "ProSieben MAXX", 0},    {"france-familiar", "Canal+ Sport", 0},
      {"france-familiar", "Canal+ HD", 4},          {"france-familiar", "TF1 S\u00e9ries Films", 0},
      {"poland-familiar", "Polsat News", 10},       {"poland-familiar", "Polsat HD", 3},
      {"poland-familiar", "TVN 24", 9},             {"poland-familiar", "Puls 2", 12},
      {"portugal-familiar", "SIC Not\u00edcias", 6}, {"portugal-familiar", "TVI", 4},
      {"netherlands-familiar", "NPO 1 Extra", 0},   {"netherlands-familiar", "NPO 1", 1},
      {"south-africa-familiar", "kykNET Nou!", 15}, {"south-africa-familiar", "e.tv", 4},
      {"switzerland-german-familiar", "3+ HD", 4},  {"switzerland-german-familiar", "SRF zwei", 2},
      {"switzerland-italian-familiar", "RSI LA 1", 1}, {"switzerland-french-familiar", "RTS Un", 1},
      {"belgium-flanders-familiar", "VTM 2", 6},    {"belgium-flanders-familiar", "VTM", 3},
      {"belgium-wallonia-familiar", "RTL-TVI", 3},  {"brazil-familiar", "Globo News", 0},
      {"brazil-familiar", "RedeTV!", 5},            {"mexico-familiar", "Azteca 7", 7},
      {"spain-familiar", "laSexta", 6},             {"turkey-familiar", "TV8,5", 0},
      {"turkey-familiar", "TRT 1", 1},
  };
  for (const auto& k : cases) {
    const Preset& p = *c.presetByID(k.preset);
    // A plain continue is used instead of REQUIRE_RULES, which would end the whole test at the
    // first empty preset and leave the others unchecked.
    if (p.Rules.empty()) continue;
    // An expected 0 becomes a default Hint, so an unmatched name must also carry no number.
    Hint want = k.want ? Hint{k.want, true} : Hint{};
    EXPECT_EQ(p.hintText(k.raw, nullptr), want) << k.preset << ": " << k.raw;
  }
}

TEST(ShippedBehaviour, LocaleSuggestions) {
  const Catalogue& c = shipped();
  using L = std::vector<std::string>;
  // The first locale decides, even though "de" follows. Case does not matter: "en-GB" finds the
  // "en-gb" listed by gb-sky, the only British preset that names a locale.
  auto s = c.suggestFromLocales(L{"en-GB", "de"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->presetId, "gb-sky");
  EXPECT_EQ(s->confidence, "high");
  s = c.suggestFromLocales(L{"en-ZA"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->presetId, "south-africa-familiar");
  EXPECT_EQ(s->confidence, "high");
  // No preset lists "xx-NL", so only its country part helps. It leads to the default preset for
  // NL, and the weaker evidence lowers the confidence to "medium".
  s = c.suggestFromLocales(L{"xx-NL"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->presetId, "netherlands-familiar");
  EXPECT_EQ(s->confidence, "medium");
}

}  // namespace
}  // namespace veltrano::numbering
