/*
 * Checks which channels a channelFilter selects, and that channelIndex gives the same answers as
 * channelFilter::matches. A table of hand-written cases fixes the expected result for a single
 * entry with an optional Delta, and sends each case through an index of that one entry as well. A
 * seeded random line-up of 600 entries then takes matches as the reference for the index's select,
 * and count as the reference for countTagSets. The last test pins the text form into which names
 * and tags are brought before words are compared.
 */
#include "lineup/channel_query.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

namespace veltrano::lineup {
namespace {

using playlist::ContentType;
using playlist::Delta;
using playlist::Entry;

// Type and tvg-name have defaults, so a case spells them out only when its condition depends on
// them.
Entry entry(std::string id, std::string name, std::string group, ContentType type = ContentType::Live,
            std::string tvgName = "") {
  Entry e;
  e.ContentID = std::move(id);
  e.Name = std::move(name);
  e.Group = std::move(group);
  e.ContentType = type;
  e.TvgName = std::move(tvgName);
  return e;
}

TEST(ChannelFilter, MatchesFollowTheEditorsRules) {
  Delta renamed;
  renamed.DisplayName = "Metro News";
  Delta moved;
  moved.GroupTitle = "Sport";
  Delta hidden;
  hidden.Hidden = true;
  // Hidden is optional, so an explicit false is a different state from a Delta that leaves it
  // unset; neither may count as hidden.
  Delta shown;
  shown.Hidden = false;

  // An empty d means a channel without edits. The filter conditions a case does not name keep
  // their defaults, and what is printed when the case fails.
  struct Case {
    const char* what;
    Entry e;
    std::optional<Delta> d;
    channelFilter f;
    bool want;
  };
  // Group reads the playlist's own group while Category reads the edited one: with "Local" moved
  // to "Sport", Group "Local" and Category "Sport" both match. Tags compare whole words in
  // sequence, so "UK" is found in "News One UK" but not in "Ukraine Today", and "United Kingdom"
  // is not found in "United Sports Kingdom".
  const std::vector<Case> cases = {
      {"empty filter", entry("a", "News", "UK"), {}, {}, true},
      {"query is case-insensitive", entry("a", "BBC One", "UK"), {}, {.Query = "bbc ONE"}, true},
      {"query reaches tvg-name", entry("a", "X", "G", ContentType::Live, "Alpha Beta"), {}, {.Query = "pha b"}, true},
      {"query reaches the group", entry("a", "X", "Kids Zone"), {}, {.Query = "zone"}, true},
      {"query spans name and group", entry("a", "News", "UK"), {}, {.Query = "news  uk"}, true},
      {"query misses", entry("a", "News", "UK"), {}, {.Query = "sport"}, false},
      {"query uses the edited name", entry("a", "MN HD", "Local"), renamed, {.Query = "metro"}, true},
      {"query ignores the replaced name", entry("a", "MN HD", "Local"), renamed, {.Query = "mn hd"}, false},
      {"non-ASCII query lower-cases", entry("a", "école tv", "FR"), {}, {.Query = "ÉCOLE"}, true},
      {"group compares the playlist's group", entry("a", "X", "Local"), moved, {.Group = "Local"}, true},
      {"group ignores the edited group", entry("a", "X", "Local"), moved, {.Group = "Sport"}, false},
      {"category compares the edited group", entry("a", "X", "Local"), moved, {.Category = "Sport"}, true},
      {"category is exact", entry("a", "X", "Sport"), {}, {.Category = "sport"}, false},
      {"type", entry("a", "X", "G", ContentType::Movie), {}, {.Type = "movie"}, true},
      {"other type", entry("a", "X", "G", ContentType::Movie), {}, {.Type = "live"}, false},
      {"unknown type matches nothing", entry("a", "X", "G"), {}, {.Type = "tv"}, false},
      {"visible without delta", entry("a", "X", "G"), {}, {.Visibility = "visible"}, true},
      {"hidden without delta", entry("a", "X", "G"), {}, {.Visibility = "hidden"}, false},
      {"hidden flag", entry("a", "X", "G"), hidden, {.Visibility = "hidden"}, true},
      {"shown flag", entry("a", "X", "G"), shown, {.Visibility = "hidden"}, false},
      {"other visibility is no condition", entry("a", "X", "G"), hidden, {.Visibility = "all"}, true},
      {"tag as a word of the name", entry("a", "News One UK", "G"), {}, {.Tags = {"UK"}}, true},
      {"tag as a word of the group", entry("a", "Sky", "UK: Sport"), {}, {.Tags = {"uk"}}, true},
      {"tag inside a word", entry("a", "Ukraine Today", "G"), {}, {.Tags = {"UK"}}, false},
      {"tag of two words in sequence", entry("a", "Best of United Kingdom", "G"), {},
       {.Tags = {"United Kingdom"}}, true},
      {"tag words apart", entry("a", "United Sports Kingdom", "G"), {}, {.Tags = {"United Kingdom"}}, false},
      {"tag punctuation separates", entry("a", "X", "UK|Sport"), {}, {.Tags = {"uk"}}, true},
      {"tag with non-ASCII letters", entry("a", "Télé Québec", "CA"), {}, {.Tags = {"QUÉBEC"}}, true},
      {"any tag suffices", entry("a", "Das Erste", "DE"), {}, {.Tags = {"GB", "DE"}}, true},
      {"empty tag never matches", entry("a", "X", "G"), {}, {.Tags = {""}}, false},
      {"tag of punctuation only never matches", entry("a", "a - b", "G"), {}, {.Tags = {"-"}}, false},
      {"conditions combine", entry("a", "News UK", "UK", ContentType::Live), {},
       {.Query = "news", .Tags = {"uk"}, .Category = "UK", .Type = "live"}, true},
  };
  for (const auto& c : cases) {
    // matches takes a plain pointer, so an unedited channel passes null instead of an empty Delta.
    EXPECT_EQ(c.f.matches(c.e, c.d ? &*c.d : nullptr), c.want) << c.what;
    // The index answers exactly the same.
    auto pl = std::make_shared<playlist::Playlist>();
    pl->Entries.push_back(c.e);
    auto deltas = std::make_shared<playlist::DeltaMap>();
    // The map is keyed by ContentID, which is how the index can tie the edit to its entry.
    if (c.d) deltas->emplace(c.e.ContentID, *c.d);
    channelIndex index(pl, deltas);
    // With a single entry the two calls must complement each other: a match gives a count of 1 and
    // an inverted selection of size 0, a miss gives 0 and 1.
    EXPECT_EQ(index.count(c.f), c.want ? 1u : 0u) << c.what << " (index)";
    EXPECT_EQ(index.select(c.f, true).size(), c.want ? 0u : 1u) << c.what << " (index, inverted)";
  }
}

// The index is a faster path to the same answers: compare it with the
// reference test over a mixed line-up and many filters.
TEST(ChannelIndex, SelectsExactlyWhatMatchesSelects) {
  const char* words[] = {"News", "Sport", "UK", "Kids", "Télé", "Movies", "US", "Ukraine", "Drama"};
  const char* groups[] = {"UK | News", "US News", "Kids", "FR | Télé", "", "Sport"};
  // The fixed seed gives the same sequence of numbers on each run, so a failing filter can be
  // reproduced.
  std::mt19937 rng(3);
  auto pl = std::make_shared<playlist::Playlist>();
  auto deltas = std::make_shared<playlist::DeltaMap>();
  for (int i = 0; i < 600; ++i) {
    // Cycles through the values 0, 1 and 2, so each is given to 200 of the 600 entries.
    auto type = static_cast<ContentType>(i % 3);
    Entry e = entry(fmt::format("c{}", i), fmt::format("{} {} {}", words[rng() % 9], words[rng() % 9], i),
                    groups[rng() % 6], type, i % 4 == 0 ? words[rng() % 9] : "");
    // Every fifth entry, 120 in all, gets a Delta. Its fields are drawn independently, so a Delta
    // may carry no change at all, and an edited group may be the empty string from the list above.
    if (i % 5 == 0) {
      Delta d;
      if (rng() % 2) d.DisplayName = fmt::format("{} Edited", words[rng() % 9]);
      if (rng() % 2) d.GroupTitle = groups[rng() % 6];
      if (rng() % 3) d.Hidden = rng() % 2 == 0;
      deltas->emplace(e.ContentID, d);
    }
    pl->Entries.push_back(std::move(e));
  }
  channelIndex index(pl, deltas);
  ASSERT_TRUE(index.isFor(pl, deltas));
  // The copy has equal contents and is still refused: an index belongs to the playlist object it
  // was built from.
  ASSERT_FALSE(index.isFor(std::make_shared<const playlist::Playlist>(*pl), deltas));

  std::vector<channelFilter> filters = {
      {},
      {.Query = "news"},
      {.Query = "uk | n"},
      {.Query = "TÉLÉ"},
      {.Tags = {"uk"}},
      {.Tags = {"uk", "us"}},
      {.Tags = {"télé"}},
      {.Category = "Kids"},
      {.Query = "edited", .Category = "Kids"},
      {.Category = ""},
      {.Group = "Sport", .Visibility = "hidden"},
      {.Type = "movie", .Visibility = "visible"},
      {.Tags = {"drama"}, .Category = "UK | News", .Type = "series"},
  };
  // The group list includes "", so the filter with Category "" has entries with an empty group to
  // meet.
  for (std::size_t k = 0; k < filters.size(); ++k) {
    for (bool invert : {false, true}) {
      std::vector<std::uint32_t> want;
      for (std::size_t i = 0; i < pl->Entries.size(); ++i) {
        const auto& e = pl->Entries[i];
        auto it = deltas->find(e.ContentID);
        // Comparing with invert keeps the matches when it is false and the misses when it is true.
        // Positions are collected in ascending order and compared as a vector, so select must
        // return them in playlist order too.
        if (filters[k].matches(e, it == deltas->end() ? nullptr : &it->second) != invert) {
          want.push_back(static_cast<std::uint32_t>(i));
        }
      }
      EXPECT_EQ(index.select(filters[k], invert), want) << "filter " << k << " inverted " << invert;
    }
  }
  // Counting many tag lists in one pass agrees with one filter per list.
  const std::vector<std::vector<std::string>> tagSets = {
      {"uk"}, {"UK", "GB"}, {"télé"}, {"us news"}, {"news sport"}, {""}, {"--"}, {"drama", "Kids"}, {"ukraine"}};
  auto counts = index.countTagSets(tagSets);
  ASSERT_EQ(counts.size(), tagSets.size());
  for (std::size_t k = 0; k < tagSets.size(); ++k) {
    // The lists "" and "--" contain no words; by the case table above, such tags match nothing.
    EXPECT_EQ(counts[k], index.count(channelFilter{.Tags = tagSets[k]})) << "tag set " << k;
  }
}

// channelWordText puts one space around and between words, so whole words can be found by a plain
// substring search: " uk " occurs in " news one uk " but not in " ukraine today ".
TEST(ChannelQueryText, WordsAndTagsSplitOnEverythingButLettersAndDigits) {
  EXPECT_EQ(channelWordText("news one uk"), " news one uk ");
  EXPECT_EQ(channelWordText("  uk: sport|4k  "), " uk sport 4k ");
  // Without any words only the two outer spaces remain.
  EXPECT_EQ(channelWordText("--"), "  ");
  // tagWords also lower-cases and leaves out the outer spaces.
  EXPECT_EQ(tagWords(" United   Kingdom "), "united kingdom");
  EXPECT_EQ(tagWords("Québec/Ville"), "québec ville");
  // A tag without words becomes empty, the form that must not match anything.
  EXPECT_EQ(tagWords("++"), "");
}

}  // namespace
}  // namespace veltrano::lineup
