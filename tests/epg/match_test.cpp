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
      {"bbc1.uk", {"bbc", "1", "uk"}},  // letters and digits apart; a single digit counts
      {"CCTV-4 中文国际", {"cctv", "4", "中文国际"}},  // a script without spaces stays one run
      {"The Sports Channel and TV FHD UHD", {"sports"}},
      {"Télé-Québec x", {"tele", "quebec"}},  // marks removed; single letters dropped
      {"ZDF ZDF zdf", {"zdf"}},
      {"\xE2\x84\xAA" "ANAL", {"kanal"}},  // the Kelvin sign folds to k
      {"ＢＢＣ２", {"bbc", "2"}},              // full-width forms fold to ASCII
      {"CCTV-5+ 体育, C++ 5 + 1", {"cctv", "5", "plus", "体育", "1"}},  // a plus after a name is a word
      {"Монгол ТВ", {"mongol"}},              // Cyrillic in Latin letters: "тв" is the stop word tv
      {"Ελληνική", {"ελληνικη"}},             // other alphabets stay words
      {"ช่อง 3", {"ชอง", "3"}},                 // Thai, its tone mark removed
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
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
      {"sky.news.2", {"Sky News"}}, // {sky, news, 2}: 2/3, the digit counts
      {"world", {"World"}},         // 0
      {"sky.news.hd", {"Sky News"}},
  };
  auto index = buildCandidateIndex(guide);
  auto got = index.search("Sky News", 10);
  std::vector<std::string> ids;
  for (const auto& c : got) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"sky.news", "sky.news.hd", "sky.news.2", "news.a", "news.b"}));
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

// Runs of the scripts without spaces used below (CJK ideographs: three
// bytes from E4 to E9).
bool isRun(const std::string& t) {
  auto b = static_cast<unsigned char>(t[0]);
  return b >= 0xE4 && b <= 0xE9;
}

// Distinct three-byte characters of a run, sorted.
std::vector<std::string> runChars(const std::string& t) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 3 <= t.size(); i += 3) out.push_back(t.substr(i, 3));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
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
    double overlap = 0;
    for (const auto& t : q) {
      if (!isRun(t)) {
        overlap += std::find(c.begin(), c.end(), t) != c.end();
        continue;
      }
      double best = 0;
      auto a = runChars(t);
      for (const auto& u : c) {
        if (!isRun(u)) continue;
        auto b = runChars(u);
        std::vector<std::string> common;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
        best = std::max(best, static_cast<double>(common.size()) / static_cast<double>(std::max(a.size(), b.size())));
      }
      overlap += best;
    }
    double score = overlap / static_cast<double>(std::max(q.size(), c.size()));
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
                                          "cinema", "movies", "kids", "music", "24", "plus", "1", "tv", "max", "fox",
                                          "中文", "国际", "新闻", "体育新闻"};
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

// Names from real playlists against their real guides: the channel a
// viewer would pick must come first.
TEST(Match, RealNamesFindTheirChannels) {
  const std::vector<GuideChannel> guide = {
      {"cctv1", {"CCTV-1 综合"}},       {"cctv4", {"CCTV-4 (亚洲)"}},     {"cctv10", {"CCTV-10 科教"}},
      {"cctv5plus", {"CCTV-5+ 体育赛事"}}, {"cctv5", {"CCTV-5 体育"}}, {"mongoltv.mn", {"Монгол ТВ"}},  {"DLTV 1.th", {"DLTV 1"}},
      {"DLTV 10.th", {"DLTV 10"}},      {"bbc1.uk", {"BBC One"}},        {"ch3.th", {"ช่อง 3"}},
  };
  const struct {
    std::string_view name;
    std::string_view want;  // empty: no candidate
  } cases[] = {
      {"CCTV-4 中文国际", "cctv4"}, {"CCTV-1", "cctv1"},  {"CCTV10", "cctv10"},   {"CCTV-5+ 体育赛事", "cctv5plus"},
      {"Mongol TV", "mongoltv.mn"}, {"Монгол ТВ HD", "mongoltv.mn"}, {"DLTV1", "DLTV 1.th"},
      {"DLTV 10", "DLTV 10.th"},    {"BBC One HD", "bbc1.uk"},   {"ช่อง3 HD", "ch3.th"},   {"CCTV-7", ""},
  };
  CandidateIndex index(guide);
  for (const auto& c : cases) {
    auto got = index.search(c.name, 3);
    if (c.want.empty()) {
      for (const auto& g : got) EXPECT_LT(g.Score, 0.5) << c.name << " -> " << g.ID;
      continue;
    }
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got[0].ID, c.want) << c.name;
    if (got.size() > 1) {
      EXPECT_GT(got[0].Score, got[1].Score) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrano::epg
