// Reminders for 200 favourites over a large line-up and a week-long guide of
// 400 000 programmes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reminders/reminders.h"

namespace veltrano::reminders {
namespace {

using namespace std::chrono_literals;

// Times Compute on a synthetic line-up, guide and favourites list. The data is built once, on the
// first call of fixture(), and then shared read-only, so the timed loop holds the Compute call and
// no set-up. Its size comes from the constants below.
constexpr int kEntries = 20'000;
constexpr int kGuideChannels = 2'000;
constexpr int kProgrammes = 400'000;
constexpr int kFavorites = 200;

struct Fixture {
  std::vector<playlist::Entry> entries;
  playlist::DeltaMap deltas;
  // Filled completely before the first programme is made and not changed afterwards, because
  // growing it would move the strings.
  std::vector<std::string> guideIDs;  // the programmes' channel texts point here
  std::vector<epg::Programme> programmes;
  std::vector<std::string> favorites;
  core::Time now = core::Time::fromUnix(1'797'364'800);

  Fixture() {
    for (int i = 0; i < kGuideChannels; ++i) guideIDs.push_back(fmt::format("Channel{}.uk", i));
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      playlist::Entry e;
      e.ContentID = fmt::format("c{}", i);
      e.Name = fmt::format("Channel {}", i);
      // Differs from the guide id by a leading space and by case: entry 2001 gets " channel1.UK"
      // where the guide has "Channel1.uk".
      e.TvgID = fmt::format(" channel{}.UK", i % kGuideChannels);
      e.ContentType = i % 5 == 4 ? playlist::ContentType::Movie : playlist::ContentType::Live;
      entries.push_back(std::move(e));
    }
    // Favourites spread over the line-up; every tenth has an edited guide id.
    for (int i = 0; i < kFavorites; ++i) {
      // The step is 100, giving c1, c101 up to c19901. An index ending in 1 is never 4 modulo 5,
      // so every favourite is a live entry.
      std::string id = fmt::format("c{}", i * (kEntries / kFavorites) + 1);
      if (i % 10 == 0) deltas[id].EpgID = guideIDs[(i * 7) % kGuideChannels];
      favorites.push_back(std::move(id));
    }
    // A week of 200 programmes per channel, starting three days ago.
    const int perChannel = kProgrammes / kGuideChannels;
    // 168 hours over 200 programmes is 50 minutes 24 seconds.
    const auto slot = std::chrono::nanoseconds(7 * 24h) / perChannel;
    programmes.reserve(kProgrammes);
    for (int c = 0; c < kGuideChannels; ++c) {
      for (int k = 0; k < perChannel; ++k) {
        epg::Programme p;
        p.ChannelID = guideIDs[c];
        // The minutes term staggers channels by 0 to 29 minutes, so programme boundaries do not
        // all coincide.
        p.Start = now.add(-72h + slot * k + std::chrono::minutes(c % 30));
        p.Stop = p.Start.add(slot);
        p.Title = "A programme title";
        p.SubTitle = "Episode";
        programmes.push_back(p);
      }
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Compute(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    auto list = Compute(f.entries, f.deltas, f.programmes, f.favorites, f.now, kWindow);
    n = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["reminders"] = static_cast<double>(n);
}
BENCHMARK(BM_Compute)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrano::reminders

BENCHMARK_MAIN();
