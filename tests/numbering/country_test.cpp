// The country rule over channel texts as real line-ups write them: a
// platform's home numbers go to its own country's channels only.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "numbering/catalogue.h"
#include "numbering/country.h"
#include "playlist/m3u.h"

namespace veltrano::numbering {
namespace {

playlist::Entry channel(std::string id, std::string name, std::string tvgID, std::string group,
                        std::string country = "") {
  playlist::Entry e;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.TvgID = std::move(tvgID);
  e.Group = std::move(group);
  e.TvgCountry = std::move(country);
  return e;
}

TEST(CountryRule, WhatEachFieldSays) {
  struct Case {
    const char* name;
    const char* tvgID;
    const char* group;
    const char* tvgCountry;
    const char* home;
    bool foreign;
  };
  const Case cases[] = {
      // Guide id's last label.
      {"СТВ", "STV.by", "", "", "GB", true},
      {"STV", "STV.uk", "", "", "GB", false},
      {"CNN", "CNN.us@SD", "", "", "US", false},
      {"NBT", "NBT.th", "Digital TV", "", "GB", true},
      {"DLTV 1", "DLTV 1.th", "", "", "US", true},
      {"CCTV-1 综合", "cctv1", "", "", "GB", false},  // no label: no evidence
      {"BBC One", "bbc.co.uk", "", "", "GB", false},
      {"Vox", "vox.com", "", "", "US", false},  // not a country code
      // tvg-country, one code or several.
      {"STV", "", "", "HR", "GB", true},
      {"BBC One", "", "", "GB;IE", "IE", false},
      {"RTÉ One", "", "", "IE", "GB", true},
      {"Sky News", "", "", "UK", "IE", false},  // Irish platforms carry British channels
      {"Mystery", "", "", "INT", "GB", false},  // unknown code: no evidence
      // Group title: codes in capitals standing apart, names in any case.
      {"STV", "", "Croatia", "", "GB", true},
      {"СТВ", "", "|BY| Беларусь", "", "GB", true},
      {"СТВ", "", "Беларусь", "", "GB", true},
      {"Pop Tv", "", "Italia", "", "US", true},
      {"BBC One", "", "UK | Entertainment", "", "GB", false},
      {"BBC One", "", "UK & Ireland", "", "GB", false},  // a home country among others
      {"BBC One NI", "", "Northern Ireland", "", "GB", false},
      {"KOB 4", "", "New Mexico", "", "US", false},
      {"Canal 5", "", "Mexico", "", "US", true},
      {"Film4", "", "MOVIES IN HD", "", "GB", false},  // "IN" inside a sentence
      {"Star Plus", "", "Hindi | IN", "", "GB", true},
      {"Sport 1", "", "Sports", "", "DE", false},
      {"Canal+", "", "fr: Films", "", "GB", false},  // a lower-case code is a word
      {"Anything", "ANY.by", "Belarus", "BY", "", false},  // no home: nothing is foreign
  };
  for (const auto& c : cases) {
    auto e = channel("x", c.name, c.tvgID, c.group, c.tvgCountry);
    EXPECT_EQ(foreignTo(e, c.home), c.foreign)
        << c.name << " id=" << c.tvgID << " group=" << c.group << " country=" << c.tvgCountry << " home=" << c.home;
  }
}

TEST(CountryRule, GuideIDLabel) {
  EXPECT_EQ(countryOfGuideID("STV.by"), "BY");
  EXPECT_EQ(countryOfGuideID("CNN.us@SD"), "US");
  EXPECT_EQ(countryOfGuideID("BBCOne.uk"), "GB");
  EXPECT_EQ(countryOfGuideID("cctv1"), "");
  EXPECT_EQ(countryOfGuideID("example.com"), "");
  EXPECT_EQ(guideIDWithoutCountry("RCTI.id"), "RCTI");
  EXPECT_EQ(guideIDWithoutCountry("CNN.us@SD"), "CNN");
  EXPECT_EQ(guideIDWithoutCountry("cctv1"), "cctv1");
}

const Catalogue& shipped() {
  auto c = Load();
  if (!c) throw std::runtime_error(c.error().message());
  return **c;
}

// The faults seen on a public line-up: home numbers handed to foreign
// channels of the same name, and a country code read as a channel word.
TEST(CountryRule, PlatformPresetsKeepForeignChannelsOffHomeNumbers) {
  const auto& cat = shipped();
  struct Case {
    const char* preset;
    playlist::Entry entry;
    bool homeNumber;  // matched a rule rather than counted from the unmatched start
  };
  const Case cases[] = {
      {"gb-freeview", channel("a", "STV", "STV.uk", "UK"), true},
      {"gb-freeview", channel("b", "СТВ", "STV.by", "Беларусь"), false},
      {"gb-freeview", channel("c", "STV", "STV.hr", "Croatia"), false},
      {"gb-freeview", channel("d", "STV HD", "", "HR | Hrvatska"), false},
      {"us-directv", channel("e", "Pop Tv", "PopTV.it", "Italia"), false},
      {"us-directv", channel("f", "CNN", "CNN.us", "News"), true},
      {"us-directv", channel("g", "CNN", "CNNChile.cl", "Chile"), false},
      {"us-directv", channel("h", "RCTI", "RCTI.id", "Indonesia"), false},
      {"us-directv", channel("i", "NBT", "NBT.th", "Digital TV"), false},
      {"ie-saorview", channel("j", "RTÉ One", "RTEOne.ie", "Ireland"), true},
      // Not a platform: the familiar presets keep numbering neighbours' channels.
      {"germany-familiar", channel("k", "Das Erste", "DasErste.de", "Deutschland"), true},
  };
  for (const auto& c : cases) {
    const Preset* p = cat.presetByID(c.preset);
    ASSERT_NE(p, nullptr) << c.preset;
    std::vector<playlist::Entry> entries{c.entry};
    auto a = p->Assign(entries, {}, {}, nullptr);
    EXPECT_EQ(a.matched == 1, c.homeNumber) << c.preset << ": " << c.entry.Name << " " << c.entry.TvgID << " got "
                                            << a.numbers[c.entry.ContentID];
    if (!c.homeNumber) {
      EXPECT_EQ(a.numbers[c.entry.ContentID], p->unmatchedStart()) << c.preset << ": " << c.entry.Name;
    }
  }
}

// A code alone in the guide id must not reach the rule search: "id" would
// otherwise read as a channel word.
TEST(CountryRule, GuideIDCountryLabelIsNoChannelWord) {
  const auto& cat = shipped();
  const Preset* p = cat.presetByID("us-directv");
  ASSERT_NE(p, nullptr);
  std::vector<playlist::Entry> entries{channel("a", "Zzz", "Zzz.us", "")};
  auto a = p->Assign(entries, {}, {}, nullptr);
  EXPECT_EQ(a.matched, 0);
}

// The public Thai line-up: every channel says it is Thai (".th" guide ids),
// so no platform preset may give any of them a home number. Without the
// country rule, names such as "NBT" or "TPBS" took foreign platforms' numbers.
TEST(CountryRule, RealThaiLineUpGetsNoForeignHomeNumbers) {
  const char* src = std::getenv("VELTRANO_SOURCE_DIR");
  std::filesystem::path file = std::filesystem::path(src ? src : ".") / ".." / "shared" / "realdata" / "m3u-th-akkradet.m3u";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no real samples beside the checkout";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = playlist::ParseM3U(text.str());
  ASSERT_GT(parsed.Entries.size(), 20u);
  const auto& cat = shipped();
  int before = 0;
  int after = 0;
  for (const auto& p : cat.presets()) {
    if (p.Platform.empty()) continue;
    for (const auto& e : parsed.Entries) {
      if (e.ContentType != playlist::ContentType::Live) continue;
      if (p.hintText(e.Name + " " + e.TvgName + " " + e.TvgID, nullptr).matched) ++before;
    }
    auto a = p.Assign(parsed.Entries, {}, {}, nullptr);
    after += a.matched;
    EXPECT_EQ(a.matched, 0) << p.ID;
  }
  std::cout << "Thai line-up, home numbers given by platform presets: " << before << " by name alone, " << after
            << " with the country rule\n";
}

// The preview marks clashes: two home channels on one number are reported,
// numbers from the unmatched start never are.
TEST(SharedNumbers, RuleNumbersGivenTwice) {
  const auto& cat = shipped();
  const Preset* p = cat.presetByID("us-directv");
  ASSERT_NE(p, nullptr);
  std::vector<playlist::Entry> entries{channel("a", "CNN", "CNN.us", ""), channel("b", "CNN HD", "", ""),
                                       channel("c", "Zzz One", "", ""), channel("d", "Zzz Two", "", ""),
                                       channel("e", "ESPN", "", "")};
  std::unordered_map<std::string, std::string> names{{"b", "CNN East"}};
  auto a = p->Assign(entries, names, {}, nullptr);
  auto shared = sharedNumbers(a, entries, names, p->unmatchedStart());
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0], (SharedNumber{202, {"CNN", "CNN East"}}));
}

}  // namespace
}  // namespace veltrano::numbering
