#include "epg/match.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace veltrano::epg {
namespace {

TEST(Tokenize, SeparatorsStopWordsAndDistinct) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"BBC One HD", {"bbc", "one"}},
      {"bbc1.uk", {"bbc1", "uk"}},
      {"The Sports Channel and TV FHD UHD", {"sports"}},
      {"Télé-Québec x", {"t", "l", "qu", "bec"}},  // accented letters separate; short tokens dropped below
      {"ZDF ZDF zdf", {"zdf"}},
      {"\xE2\x84\xAA" "ANAL", {"kanal"}},  // the Kelvin sign lower-cases to k
      {"  ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& t : c.want) {
      if (t.size() >= 2) want.push_back(t);
    }
    EXPECT_EQ(tokenize(c.text), want) << c.text;
  }
}

TEST(Match, ScoreOfTheWorkedExample) {
  std::vector<GuideChannel> guide = {{"bbc1.uk", {"BBC One"}}, {"itv1.uk", {"ITV 1"}}};
  playlist::Entry e;
  e.Name = "BBC One HD";
  e.Group = "UK";
  auto index = buildCandidateIndex(guide);
  auto got = findCandidates(index, e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Candidate{"bbc1.uk", "BBC One", 0.75}));

  auto best = BestMatch("BBC One HD", "", "UK", guide);
  EXPECT_TRUE(best.Found);
  EXPECT_EQ(best.ID, "bbc1.uk");
  EXPECT_EQ(best.DisplayName, "BBC One");
  EXPECT_DOUBLE_EQ(best.Score, 0.75);
}

TEST(Match, OrderTiesLimitAndThreshold) {
  std::vector<GuideChannel> guide = {
      {"news.a", {}},               // {news, a?} -> {news}: score 1/2
      {"sky.news", {"Sky News"}},   // {sky, news}: 2/2
      {"news.b", {"News"}},         // {news}: 1/2
      {"sky.news.2", {"Sky News"}}, // tie with sky.news, later in guide
      {"world", {"World"}},         // 0
      {"sky.news.hd", {"Sky News"}},
  };
  auto index = buildCandidateIndex(guide);
  auto got = index.search("Sky News", 10);
  std::vector<std::string> ids;
  for (const auto& c : got) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"sky.news", "sky.news.2", "sky.news.hd", "news.a", "news.b"}));
  EXPECT_EQ(got[3].DisplayName, "news.a");  // the id stands in for a missing display name

  playlist::Entry e;
  e.Name = "Sky News";
  EXPECT_EQ(findCandidates(index, e).size(), 3u);

  // Equal best scores: the earliest channel wins.
  auto best = BestMatch("sky", "news", "", index);
  EXPECT_EQ(best.ID, "sky.news");
  // Below 0.45: one of three query tokens against a two-token channel.
  EXPECT_FALSE(BestMatch("world", "alpha", "beta", index).Found);
  EXPECT_FALSE(BestMatch("", "HD", "TV", index).Found);
}

// The linear search over every channel, as the index must reproduce it.
std::vector<Candidate> linearSearch(const std::vector<GuideChannel>& guide, std::string_view query, std::size_t limit) {
  auto q = tokenize(query);
  std::vector<std::pair<std::size_t, double>> scored;
  if (q.empty()) return {};
  for (std::size_t i = 0; i < guide.size(); ++i) {
    std::string joined = guide[i].ID;
    for (const auto& n : guide[i].DisplayNames) joined += " " + n;
    auto c = tokenize(joined);
    std::size_t overlap = 0;
    for (const auto& t : q) overlap += std::find(c.begin(), c.end(), t) != c.end();
    double score = static_cast<double>(overlap) / static_cast<double>(std::max(q.size(), c.size()));
    if (score >= 0.45) scored.emplace_back(i, score);
  }
  std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) {
    const auto& g = guide[scored[i].first];
    out.push_back({g.ID, g.DisplayNames.empty() ? g.ID : g.DisplayNames[0], scored[i].second});
  }
  return out;
}

TEST(Match, IndexEqualsLinearSearch) {
  const std::vector<std::string> words = {"bbc", "one", "two", "news", "sport", "sports", "uk", "us", "de", "hd",
                                          "cinema", "movies", "kids", "music", "24", "plus", "1", "tv", "max", "fox"};
  std::mt19937 rng(7);
  auto name = [&](int maxWords) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxWords));
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + (rng() % 3 == 0 ? "." : " ");
    return s;
  };
  std::vector<GuideChannel> guide;
  for (int i = 0; i < 400; ++i) {
    GuideChannel g{name(3), {}};
    for (int k = rng() % 3; k > 0; --k) g.DisplayNames.push_back(name(4));
    guide.push_back(g);
  }
  CandidateIndex index(guide);
  for (int i = 0; i < 500; ++i) {
    std::string q = name(6);
    for (std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      ASSERT_EQ(index.search(q, limit), linearSearch(guide, q, limit)) << q << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace veltrano::epg
