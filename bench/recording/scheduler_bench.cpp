// The recording loop's steady state and the recordings list: a full tick
// over 200 rules against a saved 400k-programme guide whose episodes are
// already claimed, and GET /api/recordings over a 10 000-row ledger.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "epg/xmltv.h"
#include "recording/scheduler.h"
#include "api/recording.h"
#include "store/store.h"

namespace {

using namespace veltrano;
namespace fs = std::filesystem;

constexpr int kChannels = 2000;
constexpr int kPerChannel = 200;  // 400k programmes
constexpr int kTitles = 20000;
constexpr int kRules = 200;

// gmtime_r yields UTC, which is what makes the literal "+0000" true. The result is 20 characters
// for a four-digit year, so it fits the buffer.
std::string xmltvTime(core::Time t) {
  std::time_t tt = t.unix;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
  return buf;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "veltrano-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Member order matters: members are destroyed in reverse, so the scheduler goes before the store
// it refers to, and the folder is removed last, once the database in it is closed.
struct TickFixture {
  TempFolder dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<recording::Scheduler> sched;
  core::Context ctx = core::Context::background().withCancel();

  TickFixture() {
    store::StoreOptions o;
    db = store::Store::Open((dir.path / "bench.db").string(), o).value();
    // The real clock, unlike a fixed time: the tick is given no time of its own, so the guide has
    // to lie around the present.
    core::Time now = core::Time::now();
    std::string x = "<tv>";
    // One programme element takes about 140 bytes, so this reserves about 56 MB at once and avoids
    // repeated copying as the text grows.
    x.reserve(std::size_t{kChannels} * kPerChannel * 140);
    for (int c = 0; c < kChannels; ++c) {
      core::Time t = now.add(std::chrono::hours(-6));
      for (int i = 0; i < kPerChannel; ++i) {
        core::Time stop = t.add(std::chrono::minutes(30 + (i % 4) * 15));
        x += "<programme channel=\"channel" + std::to_string(c) + ".tv\" start=\"" + xmltvTime(t) + "\" stop=\"" +
             xmltvTime(stop) + "\"><title>Programme Title " + std::to_string((c * 7919 + i * 104729) % kTitles) +
             "</title></programme>";
        t = stop;
      }
    }
    x += "</tv>";
    const std::string url = "http://127.0.0.1:9/guide.xml";
    (void)db->SaveRecordingProvider(store::ProviderSave{"p", "Bench", url, {}, {}, false}).value();
    (void)db->SaveRecordingGuide("p", url, x, now).value();
    for (int r = 0; r < kRules; ++r) {
      store::Rule rule;
      rule.ID = "rule-" + std::to_string(r);
      rule.Name = rule.ID;
      // Even rules are series rules and odd ones daily rules, 100 of each. Both kinds get a series
      // key and a channel, whichever their type.
      rule.Type = std::string(r % 2 == 0 ? store::kRuleSeries : store::kRuleDailyTime);
      rule.Enabled = true;
      rule.SeriesKey = "programme title " + std::to_string(r * 97 % kTitles);
      rule.ChannelID = "channel" + std::to_string(r * 13 % kChannels) + ".tv";
      // Spreads the times over the day: rule 38 gets 1406, or 23:26, and rule 39 wraps round to 3,
      // or 00:03.
      rule.LocalTimeMinutes = (r * 37) % 1440;
      rule.TimezoneID = "UTC";
      rule.RecordMode = "ALL";
      rule.StreamURL = "http://127.0.0.1:9/live.ts";
      rule.SourceID = "p";
      (void)db->CreateRule(rule).value();
    }
    recording::SchedulerOptions so;
    so.recordingsDir = (dir.path / "rec").string();
    // Any fetch through this hook fails at once, so the guide has to come from the copy saved
    // above and no network time is measured.
    so.fetch = [](const std::string&) -> core::Result<std::string> { return core::fail(core::errorf("offline")); };
    sched = std::make_unique<recording::Scheduler>(*db, so);
    // Claim every episode once, without starting jobs, so the measured
    // ticks are the steady state of a running server.
    auto guide = epg::ExtractProgrammes(std::string(x));
    // Parsed from the same text that was saved to the store, so the episodes claimed below are
    // those of the saved guide.
    recording::GuideIndex index(guide.items());
    auto rules = db->ListRules(true).value();
    for (const auto& rule : rules) {
      auto exp = recording::Expand(index, now, {}, rule).value();
      // refs and jobs run in parallel: the same index names an episode and gives its recording,
      // whose end is the start plus the duration.
      for (std::size_t i = 0; i < exp.jobs.size(); ++i) {
        (void)db->ClaimEpisode(rule.ID, exp.refs[i], exp.jobs[i].StartAt, exp.jobs[i].StartAt.add(exp.jobs[i].Duration))
            .value();
      }
    }
  }
  ~TickFixture() {
    // Cancel comes first, since waiting alone could last as long as a running capture. Both happen
    // before any member is destroyed, so jobs still have their store.
    ctx.cancel();
    sched->waitJobs();
  }
};

void BM_RecordingTick(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the costly set-up then runs once.
  static TickFixture f;
  f.sched->recordingTickMode(f.ctx, false);  // reads and indexes the guide once
  for (auto _ : state) f.sched->recordingTickMode(f.ctx, false);
  // A figure above zero means that captures were running, so the ticks were not purely the steady
  // state.
  state.counters["jobs"] = static_cast<double>(f.sched->runningJobs());
}
BENCHMARK(BM_RecordingTick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListRecordings(benchmark::State& state) {
  // Declared before the store, so it is destroyed after it and the folder outlives the open
  // database.
  static TempFolder dir;
  static std::unique_ptr<store::Store> db = [] {
    auto s = store::Store::Open((dir.path / "list.db").string(), {}).value();
    fs::create_directories(dir.path / "rec");
    core::Time t = core::Time::now();
    // Spreads the rows over 50 rules, 200 each, with a different episode key for every row. Only
    // the folder is created; the recordings the paths name are not written.
    for (int i = 0; i < 10000; ++i) {
      store::EpisodeResult r;
      r.OutPath = (dir.path / "rec" / ("show " + std::to_string(i) + ".ts")).string();
      r.StartedAt = t.add(std::chrono::minutes(-i));
      r.FinishedAt = r.StartedAt.add(std::chrono::minutes(30));
      r.Mode = "auto";
      (void)s->RecordEpisode("rule-" + std::to_string(i % 50), store::EpisodeRef{"show", "Show@" + std::to_string(i), {}, {}},
                             r)
          .value();
    }
    return s;
  }();
  server::recordingsAPI api(*db, (dir.path / "rec").string());
  server::HttpRequest http;
  http.method = "GET";
  server::PathParams params;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The handler is called directly, so no socket work is timed. Request and response are new on
    // each pass, so the body size is that of one answer.
    server::Request req{http, params, core::Context::background()};
    server::Response res;
    api.handleRecordings(req, res);
    bytes = res.body().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListRecordings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
