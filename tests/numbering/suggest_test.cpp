/*
 * Checks how a numbering preset is suggested from language tags, from channel names, and from both
 * together. The locale and playlist tests cover the two sources apart, and the table in
 * Suggest.CombinesPlaylistAndLocale then fixes which one wins. They share the catalogue returned
 * by fixture(), so expected ids, labels and tie results depend on its contents and order.
 * Suggestions are compared whole, which means a change in the reason wording fails here just like
 * a wrong preset.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "numbering/catalogue.h"

namespace veltrano::numbering {
namespace {

using testing::fixture;
using Texts = std::vector<std::string>;

// Tags are tried in list order, and one that leads to no preset, such as "de" or "", is passed
// over. An unknown language with a known country still matches, but with "medium" confidence:
// xx-NL against en-ZA. Spaces, case and "_" don't hinder matching, yet the reason quotes the tag
// untouched, hence the doubled space for " en_gb ".
TEST(SuggestLocales, FirstLanguageThatNamesAPresetDecides) {
  struct Case {
    Texts languages;
    std::optional<Suggestion> want;
  } cases[] = {
      {{"en-GB", "de"}, Suggestion{"gb-sky", "Sky UK-style numbers", "Your locale is en-GB.", "high"}},
      {{"en-ZA"}, Suggestion{"south-africa-familiar", "South Africa familiar numbers", "Your locale is en-ZA.", "high"}},
      {{"xx-NL"}, Suggestion{"netherlands-familiar", "Netherlands familiar numbers", "Your locale is xx-NL.", "medium"}},
      {{" en_gb "}, Suggestion{"gb-sky", "Sky UK-style numbers", "Your locale is  en_gb .", "high"}},
      {{"de", "", "fr-BE"}, std::nullopt},  // BE has no country default; nl-be is not fr-be
      {{"de", "nl-BE"},
       Suggestion{"belgium-flanders-familiar", "Belgium Flanders familiar numbers", "Your locale is nl-BE.", "high"}},
      {{"en", "xx-us-posix"},
       Suggestion{"us-directv", "DIRECTV-style numbers (US)", "Your locale is xx-us-posix.", "medium"}},
      {{"zz-zz", "de-AT"}, Suggestion{"austria-familiar", "Austria familiar numbers", "Your locale is de-AT.", "high"}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixture().suggestFromLocales(c.languages), c.want) << ::testing::PrintToString(c.languages);
  }
}

TEST(SuggestPlaylist, CountDecidesConfidence) {
  const Catalogue& c = fixture();
  EXPECT_EQ(c.suggestFromPlaylist(Texts{"BBC One", "Random"}), std::nullopt) << "one match is not enough";
  // The empty text is ignored and the "HD" suffix doesn't prevent a match, so this list counts as
  // two.
  EXPECT_EQ(c.suggestFromPlaylist(Texts{"BBC One", "", "Channel 4 HD"}),
            (Suggestion{"gb-sky", "Sky UK-style numbers", "2 channels look like GB.", "medium"}));
  // ORF 1 belongs to another country's preset and adds nothing to the three GB matches.
  EXPECT_EQ(c.suggestFromPlaylist(Texts{"BBC One", "ITV 1", "Channel 4", "ORF 1"}),
            (Suggestion{"gb-sky", "Sky UK-style numbers", "3 channels look like GB.", "high"}));
  // Two variants of the same station count as two channels.
  EXPECT_EQ(c.suggestFromPlaylist(Texts{"VRT 1", "VRT 1 HD"}),
            (Suggestion{"belgium-flanders-familiar", "Belgium Flanders familiar numbers",
                        "2 channels look like BE Flanders.", "medium"}));
  // A tie keeps the earlier preset in catalogue order.
  EXPECT_EQ(c.suggestFromPlaylist(Texts{"ORF 1", "ATV", "NPO 1", "NPO 1 HD"})->presetId, "austria-familiar");
  // Channels marked for another country do not count; station names never
  // count without a market.
  EXPECT_EQ(c.suggestFromPlaylist(Texts{"US: BBC One", "US: ITV 1", "WABC", "WCBS"}), std::nullopt);
  EXPECT_EQ(c.suggestFromPlaylist(Texts{}), std::nullopt);
}

TEST(SuggestPlaylist, OnlyTheFirst3000NonEmptyTextsCount) {
  Texts texts;
  // Adds 1500 empty and 1500 filler texts. With 1498 more fillers, BBC One and ITV 1 are the
  // 2999th and 3000th non-empty texts. If empty ones used up the limit, no match would be reached
  // at all.
  for (int i = 0; i < 1500; ++i) texts.insert(texts.end(), {"", "Filler"});
  texts.insert(texts.end(), 1498, "Filler");
  texts.insert(texts.end(), {"BBC One", "ITV 1", "Channel 4", "Sky Max"});  // the last two are beyond
  auto s = fixture().suggestFromPlaylist(texts);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, "2 channels look like GB.");
}

// A high playlist result stands whatever the locale says. A medium one is raised to high when the
// locale gives the same preset, and loses to a locale that gives a different one.
TEST(Suggest, CombinesPlaylistAndLocale) {
  const Catalogue& c = fixture();
  Texts two = {"BBC One", "ITV 1"};
  Texts three = {"BBC One", "ITV 1", "Channel 4"};
  struct Case {
    const char* name;
    Texts languages, texts;
    std::optional<Suggestion> want;
  } cases[] = {
      {"high playlist wins", {"de-AT"}, three, Suggestion{"gb-sky", "Sky UK-style numbers", "3 channels look like GB.", "high"}},
      {"agreeing locale raises", {"en-GB"}, two,
       Suggestion{"gb-sky", "Sky UK-style numbers", "2 channels look like GB. Locale agrees with this preset.", "high"}},
      {"locale beats medium playlist", {"de-AT"}, two,
       Suggestion{"austria-familiar", "Austria familiar numbers", "Your locale is de-AT.", "high"}},
      {"medium playlist alone", {}, two, Suggestion{"gb-sky", "Sky UK-style numbers", "2 channels look like GB.", "medium"}},
      {"locale alone", {"xx-NL"}, {},
       Suggestion{"netherlands-familiar", "Netherlands familiar numbers", "Your locale is xx-NL.", "medium"}},
      {"nothing", {"de"}, {"Random"}, std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.Suggest(k.languages, k.texts), k.want) << k.name;
  }
}

// ordered_json keeps insertion order, so the string comparison also fixes the key order; the plain
// json type would sort the keys.
TEST(Suggest, JsonForm) {
  Suggestion s{"gb-sky", "Sky UK-style numbers", "r", "high"};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"presetId":"gb-sky","label":"Sky UK-style numbers","reason":"r","confidence":"high"})");
}

}  // namespace
}  // namespace veltrano::numbering
