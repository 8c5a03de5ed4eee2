// The fill matcher: thresholds, the choice between guides, and real guides.
#include "epgfill/matcher.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <algorithm>
#include <cctype>
#include <random>

#include "epg/xmltv.h"
#include "playlist/m3u.h"
#include "support/real_samples.h"

namespace veltrano::epgfill {
namespace {

epg::CoverageGap gap(std::string id, std::string name, std::string group = "") {
  return epg::CoverageGap{std::move(id), std::move(name), std::move(group), "", epg::CoverageGapReason::MissingEpgID, {}};
}

const core::Time kNow = core::Time::fromUnix(1'800'000'000);

TEST(FillMatcher, ThresholdIsInclusiveAndBelowItNothingIsFilled) {
  std::vector<SecondaryGuide> guides{{"http://g/a.xml",
                                      {
                                          // 5 of 11 tokens: 0.4545, a coverage candidate but no fill.
                                          {"f", {"Alpha Bravo Charlie Delta Echo Foxtrot Golf Hotel India Juliet Kilo"}},
                                          // 1 of 2 tokens: exactly the threshold.
                                          {"q", {"Lima News"}},
                                      }}};
  auto fills = Compute(std::vector{gap("a", "Alpha Bravo Charlie Delta Echo"), gap("b", "Lima")}, guides, kNow,
                       kFillThreshold);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0], (Fill{"b", "q", "http://g/a.xml", 0.5, kNow}));

  // The same pair is still a candidate of the coverage report.
  epg::CandidateIndex index(guides[0].channels);
  auto best = epg::BestMatch("Alpha Bravo Charlie Delta Echo", "", "", index);
  EXPECT_TRUE(best.Found);
  EXPECT_NEAR(best.Score, 5.0 / 11, 1e-9);
}

TEST(FillMatcher, AStrictlyBetterGuideWinsAndTheGroupCounts) {
  std::vector<SecondaryGuide> guides{
      {"http://g/uk.xml", {{"sky.uk", {"Sky Sports Main Event UK"}}, {"bbc1.uk", {"BBC One"}}}},
      {"http://g/ie.xml", {{"SkySportsMainEvent", {"Sky Sports Main Event"}}, {"bbcone.ie", {"BBC One"}}}},
  };
  auto fills = Compute(std::vector{gap("s", "Sky Sports Main Event", "UK"), gap("t", "Sky Sports Main Event"),
                                   gap("b", "BBC One HD")},
                       guides, kNow, kFillThreshold);
  ASSERT_EQ(fills.size(), 3u);
  // With the group "UK" the first guide's channel scores 1.
  EXPECT_EQ(fills[0].EpgID, "sky.uk");
  EXPECT_EQ(fills[0].SourceURL, "http://g/uk.xml");
  EXPECT_DOUBLE_EQ(fills[0].Score, 1.0);
  // Without it the second guide scores higher (4/4 against 4/5).
  EXPECT_EQ(fills[1].EpgID, "SkySportsMainEvent");
  EXPECT_EQ(fills[1].SourceURL, "http://g/ie.xml");
  EXPECT_EQ(fills[2].ContentID, "b");
}

TEST(FillMatcher, NoGuidesOrEmptyGuidesFillNothing) {
  std::vector<epg::CoverageGap> gaps{gap("a", "BBC One")};
  EXPECT_TRUE(Compute(gaps, {}, kNow, kFillThreshold).empty());
  EXPECT_TRUE(Compute(gaps, std::vector<SecondaryGuide>{{"http://g/empty.xml", {}}}, kNow, kFillThreshold).empty());
}

// Searching with a higher floor skips channels that cannot reach it; it must
// find exactly what scoring every channel on its own finds.
TEST(FillMatcher, SearchWithAFloorAgreesWithScoringEveryChannel) {
  const char* words[] = {"sky", "sports", "news", "uk", "one", "bbc", "cinema", "1", "2", "plus", "kids", "fr"};
  std::mt19937 rng(7);
  auto phrase = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(words[rng() % std::size(words)]) + " ";
    return out;
  };
  std::vector<epg::GuideChannel> channels;
  for (int i = 0; i < 300; ++i) channels.push_back({"c" + std::to_string(i), {phrase(1 + rng() % 5)}});
  epg::CandidateIndex index(channels);
  for (int q = 0; q < 300; ++q) {
    const std::string query = phrase(1 + rng() % 6);
    const double floor = (rng() % 2) == 0 ? 0.5 : 0.75;
    SCOPED_TRACE(query + " floor " + std::to_string(floor));
    std::vector<epg::Candidate> reference;
    for (const auto& ch : channels) {
      auto one = epg::CandidateIndex(std::span(&ch, 1)).search(query, 1);
      if (!one.empty() && one[0].Score >= floor) reference.push_back(one[0]);
    }
    std::stable_sort(reference.begin(), reference.end(),
                     [](const epg::Candidate& a, const epg::Candidate& b) { return a.Score > b.Score; });
    reference.resize(std::min<std::size_t>(reference.size(), 3));
    EXPECT_EQ(index.search(query, 3, floor), reference);
  }
}

// A real Thai playlist with its ids taken away, matched against three real
// guides from three countries: every fill is the channel the entry's own id
// named, from the Thai guide.
TEST(FillMatcher, RealPlaylistFindsItsOwnIdsAmongThreeRealGuides) {
  READ_SAMPLE(m3u, "m3u-th-akkradet.m3u");
  READ_SAMPLE(th, "xmltv-th-akkradet.xml");
  READ_SAMPLE(ie, "xmltv-ie-freeview.xml");
  READ_SAMPLE(cn, "xmltv-cn-burningc4.xml");
  std::vector<SecondaryGuide> guides{{"http://g/ie.xml", epg::extractChannels(*ie)},
                                     {"http://g/th.xml", epg::extractChannels(*th)},
                                     {"http://g/cn.xml", epg::extractChannels(*cn)}};

  auto playlist = playlist::ParseM3U(*m3u);
  std::vector<epg::CoverageGap> gaps;
  std::unordered_map<std::string, std::string> wanted;  // content id -> its own tvg-id
  for (const auto& e : playlist.Entries) {
    gaps.push_back(gap(e.ContentID, e.Name, e.Group));
    wanted[e.ContentID] = e.TvgID;
  }
  ASSERT_GE(gaps.size(), 20u);
  auto fills = Compute(gaps, guides, kNow, kFillThreshold);
  // The guide writes the same channels a little differently ("DLTV 1.th"
  // for "DLTV1.th", "Nation TV.th" for "Nation.th").
  auto plain = [](std::string id) {
    std::string out;
    for (char c : id) {
      if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    for (std::string_view noise : {"hd", "tv"}) {
      for (auto at = out.find(noise); at != std::string::npos; at = out.find(noise)) out.erase(at, noise.size());
    }
    return out;
  };
  for (const auto& f : fills) {
    SCOPED_TRACE(f.ContentID + " -> " + f.EpgID);
    EXPECT_EQ(f.SourceURL, "http://g/th.xml");
    EXPECT_EQ(plain(f.EpgID), plain(wanted[f.ContentID]));
  }
  EXPECT_GE(fills.size(), 25u);

  // Irish names with the decorations playlists add find the Irish guide.
  auto irish = Compute(std::vector{gap("one", "RTÉ One HD", "Ireland"), gap("vm2", "IE: Virgin Media Two")}, guides,
                       kNow, kFillThreshold);
  ASSERT_EQ(irish.size(), 2u);
  EXPECT_EQ(irish[0].EpgID, "RTEOne.ie");
  EXPECT_EQ(irish[1].EpgID, "VirginMediaTwo.ie");
  EXPECT_EQ(irish[1].SourceURL, "http://g/ie.xml");
}

}  // namespace
}  // namespace veltrano::epgfill
