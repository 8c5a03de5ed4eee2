// Expanding a household's rules against a large guide, as the recording
// loop does on every tick.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "recording/rules.h"

namespace {

using namespace veltrano;

constexpr int kChannels = 2000;
constexpr int kPerChannel = 200;  // 400k programmes
constexpr int kTitles = 20000;
constexpr int kRules = 200;

struct Fixture {
  // A deque does not move its elements when it grows at the end. In a vector, regrowth would move
  // the strings, and views of short ones, whose characters can lie inside the string object, would
  // dangle.
  std::deque<std::string> texts;  // stable storage for the views
  std::vector<epg::Programme> guide;
  std::vector<recording::Rule> rules;
  // A fixed moment, so each run expands the same guide at the same time of day.
  core::Time now = core::Time::fromUnix(1'797'000'000);

  Fixture() {
    std::vector<std::string_view> titles, channels;
    for (int i = 0; i < kTitles; ++i) titles.push_back(texts.emplace_back("Programme Title " + std::to_string(i)));
    for (int c = 0; c < kChannels; ++c) channels.push_back(texts.emplace_back("channel" + std::to_string(c) + ".tv"));
    guide.reserve(kChannels * kPerChannel);
    for (int c = 0; c < kChannels; ++c) {
      // Every channel starts six hours before now, so the guide holds programmes that have already
      // ended as well as coming ones.
      core::Time t = now.add(std::chrono::hours(-6));
      for (int i = 0; i < kPerChannel; ++i) {
        epg::Programme p;
        p.ChannelID = channels[c];
        // Spreads titles without random numbers: channel 1, slot 1 gives 112648 % 20000 = 12648.
        // The step 104729 shares no factor with 20000, so no title repeats within a channel.
        p.Title = titles[(c * 7919 + i * 104729) % kTitles];
        p.Start = t;
        // Lengths cycle through 30, 45, 60 and 75 minutes without gaps, so 200 programmes cover
        // 175 hours, about a week ahead of now.
        t = t.add(std::chrono::minutes(30 + (i % 4) * 15));
        p.Stop = t;
        p.SubTitle = "Episode";
        p.Desc = "A programme description of modest length.";
        guide.push_back(p);
      }
    }
    for (int i = 0; i < kRules; ++i) {
      recording::Rule r;
      r.ID = "rule-" + std::to_string(i);
      r.Enabled = true;
      r.StreamURL = "http://127.0.0.1/live";
      r.PrePaddingMinutes = 2;
      r.PostPaddingMinutes = 5;
      if (i % 4 == 3) {
        r.Type = "CHANNEL_DAILY_TIME";
        // Differs from the guide's id only in letter case: rule 3 asks for "Channel27.TV" where
        // the guide has "channel27.tv". The highest number, 199 * 9 = 1791, is still below
        // kChannels.
        r.ChannelID = "Channel" + std::to_string(i * 9) + ".TV";
        r.LocalTimeMinutes = 20 * 60;
        r.TimezoneID = i % 8 == 3 ? "America/New_York" : "Asia/Tokyo";
      } else {
        r.Type = "SERIES";
        r.SeriesKey = recording::CanonicalSeriesKey("Programme Title " + std::to_string(i * 97));
        // Three rules in four are series rules. Of these 150, the 50 with an odd number take
        // "NEW_ONLY" and the other 100 take "ALL".
        r.RecordMode = i % 2 ? "NEW_ONLY" : "ALL";
      }
      rules.push_back(std::move(r));
    }
  }
};

// Built on the first call and then shared. The benchmarks call it before their loops, so building
// the guide is not timed.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Answers every lookup with success and an empty list, so no episode counts as already recorded.
recording::ExistingEpisodes noLedger() {
  return [](std::string_view) -> core::Result<std::vector<recording::EpisodeRef>> {
    return std::vector<recording::EpisodeRef>{};
  };
}

// The tick as a whole: index the guide once, then expand every rule.
void BM_Expand200RulesIndexed(benchmark::State& state) {
  const Fixture& f = fixture();
  auto ledger = noLedger();
  std::size_t jobs = 0;
  for (auto _ : state) {
    recording::GuideIndex index(f.guide);
    // Reset on each pass, so the counter reports the jobs of one tick and not a sum over all
    // iterations.
    jobs = 0;
    for (const auto& r : f.rules) jobs += recording::Expand(index, f.now, ledger, r)->jobs.size();
    benchmark::DoNotOptimize(jobs);
  }
  state.counters["jobs"] = static_cast<double>(jobs);
}
BENCHMARK(BM_Expand200RulesIndexed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Expansion alone against an index kept with the installed guide.
void BM_Expand200RulesPrebuiltIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  // Built outside the loop, so the gap between this result and the indexed one above is roughly
  // the cost of building the index.
  recording::GuideIndex index(f.guide);
  auto ledger = noLedger();
  for (auto _ : state) {
    std::size_t jobs = 0;
    for (const auto& r : f.rules) jobs += recording::Expand(index, f.now, ledger, r)->jobs.size();
    benchmark::DoNotOptimize(jobs);
  }
}
BENCHMARK(BM_Expand200RulesPrebuiltIndex)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The plain scan of the whole guide per rule, for comparison.
void BM_Expand200RulesScan(benchmark::State& state) {
  const Fixture& f = fixture();
  auto ledger = noLedger();
  for (auto _ : state) {
    std::size_t jobs = 0;
    // Passing the guide itself selects the overload without an index: up to 200 * 400,000 = 80
    // million programme visits per pass.
    for (const auto& r : f.rules) jobs += recording::Expand(f.guide, f.now, ledger, r)->jobs.size();
    benchmark::DoNotOptimize(jobs);
  }
}
BENCHMARK(BM_Expand200RulesScan)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();

