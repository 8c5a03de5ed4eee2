// The fill matcher at household scale: every gap of a 100k-entry line-up
// (about 25k) against three secondary guides of 10k channels each. Names
// are a brand, a genre and a number; the genres and the country codes sit
// in thousands of channels, as in real guides. The argument is the number
// of distinct brands: 900 is about what real guides have, 40 makes every
// name share words with hundreds of channels (a worst case).
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "epgfill/matcher.h"

namespace veltrano::epgfill {
namespace {

constexpr std::array<const char*, 40> kBrands{
    "Sky", "BBC", "ITV", "Canal", "Globo", "TF", "Fox", "ESPN", "Eurosport", "Discovery", "National", "History",
    "Comedy", "Film", "Star", "Premier", "Arena", "Nova", "Record", "Band", "Rede", "France", "Alpha", "Nick",
    "Disney", "Cartoon", "Travel", "Food", "Crime", "Gold", "Dave", "Quest", "Really", "Yesterday", "Drama",
    "Alibi", "Eden", "Blaze", "Pick", "Challenge"};
constexpr std::array<const char*, 16> kGenres{"Sports", "News", "Cinema", "Movies", "Kids", "Music", "Action",
                                              "Series", "Premiere", "Max", "Plus", "Life", "World", "Family",
                                              "Classic", "Extra"};
constexpr std::array<const char*, 4> kCountries{"uk", "us", "fr", "br"};

constexpr std::array<const char*, 30> kSyllables{"ka", "lo", "mer", "tin", "sa", "vo", "ren", "dal", "qui", "zor",
                                                 "pe", "nu", "bri", "cas", "fel", "gor", "hal", "jin", "kor", "lum",
                                                 "mi", "nor", "pal", "ros", "sil", "tor", "ul", "vin", "wes", "yar"};

std::string brandOf(std::size_t brand, std::size_t brands) {
  if (brands <= kBrands.size()) return kBrands[brand % kBrands.size()];
  return std::string(kSyllables[brand % kSyllables.size()]) + kSyllables[(brand / kSyllables.size()) % kSyllables.size()];
}

std::string nameOf(std::size_t brand, std::size_t brands, std::size_t genre, std::size_t number) {
  std::string b = brandOf(brand, brands);
  b[0] = static_cast<char>(b[0] - 'a' + 'A');
  return b + " " + kGenres[genre % kGenres.size()] + " " + std::to_string(number);
}

struct Fixture {
  std::vector<SecondaryGuide> guides;
  std::vector<epg::CoverageGap> gaps;
};

Fixture makeFixture(std::size_t brands) {
  {
    Fixture out;
    std::mt19937 rng(26);
    for (std::size_t g = 0; g < 3; ++g) {
      SecondaryGuide guide{"http://guides.example/" + std::string(kCountries[g]) + ".xml.gz", {}};
      guide.channels.reserve(10'000);
      for (std::size_t i = 0; i < 10'000; ++i) {
        std::size_t b = rng() % brands, ge = rng() % kGenres.size(), n = rng() % 60 + 1;
        std::string name = nameOf(b, brands, ge, n);
        std::string id;
        for (char c : name) {
          if (c != ' ') id.push_back(c);
        }
        guide.channels.push_back(epg::GuideChannel{id + "." + kCountries[g], {name, name + " HD"}});
      }
      out.guides.push_back(std::move(guide));
    }
    out.gaps.reserve(25'000);
    for (std::size_t i = 0; i < 25'000; ++i) {
      std::size_t b = rng() % brands, ge = rng() % kGenres.size(), n = rng() % 90 + 1;
      std::string group = std::string(kCountries[rng() % kCountries.size()]) + " | " + kGenres[rng() % kGenres.size()];
      out.gaps.push_back(epg::CoverageGap{"c" + std::to_string(i), nameOf(b, brands, ge, n) + " FHD", group, "",
                                          epg::CoverageGapReason::MissingEpgID, {}});
    }
    return out;
  }
}

const Fixture& fixture(std::size_t brands) {
  static std::map<std::size_t, Fixture> made;
  auto it = made.find(brands);
  if (it == made.end()) it = made.emplace(brands, makeFixture(brands)).first;
  return it->second;
}

// What a refresh does: index the three guides, then match every gap.
void BM_FillEveryGap(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  std::size_t filled = 0;
  for (auto _ : state) {
    FillMatcher matcher(f.guides);
    auto fills = matcher.match(f.gaps, core::Time::fromUnix(1'800'000'000), kFillThreshold);
    filled = fills.size();
    benchmark::DoNotOptimize(fills);
  }
  state.counters["gaps"] = static_cast<double>(f.gaps.size());
  state.counters["filled"] = static_cast<double>(filled);
}
BENCHMARK(BM_FillEveryGap)->Arg(900)->Arg(40)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_IndexThreeGuides(benchmark::State& state) {
  const Fixture& f = fixture(900);
  for (auto _ : state) {
    FillMatcher matcher(f.guides);
    benchmark::DoNotOptimize(matcher);
  }
}
BENCHMARK(BM_IndexThreeGuides)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace veltrano::epgfill

BENCHMARK_MAIN();
