// Health checks of 1 000 channel groups (a first stream and a backup each)
// against a loopback server that answers at once: the time of one round,
// how long line-up readers wait meanwhile, and whether memory grows from
// round to round.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "health/failover.h"
#include "lineup/playlist_state.h"
#include "lineup/served_playlist.h"
#include "platform/credential_store.h"
#include "store/store.h"

namespace veltrano::bench {
namespace {

namespace fs = std::filesystem;

// Sets both the playlist size (two streams per group, so 2000 entries) and the group count each
// round is checked against.
constexpr int kGroups = 1000;

// Resident memory of this process. std::stol skips the blanks after the key and stops at the unit,
// so "VmRSS:   1234 kB" gives 1234; without such a line the result is 0.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Member order matters: state gets a raw pointer to db, and being declared after it, is destroyed
// before it. The destructor body stops the server and joins its thread before any member goes.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / "veltrano-health-bench";
  httplib::Server streams;
  std::thread serving;
  int port = 0;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<lineup::playlistState> state;

  Fixture() {
    core::installLogWriter(std::make_shared<NullWriter>());
    streams.Get("/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "video/mp2t");
    });
    // Binding comes before the thread starts because the playlist URLs below need the port number.
    port = streams.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { streams.listen_after_bind(); });
    while (!streams.is_running()) std::this_thread::yield();

    // Clears what an earlier run left, so the database starts without old health records.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string m3u = "#EXTM3U\n";
    for (int i = 0; i < kGroups; ++i) {
      for (int copy = 0; copy < 2; ++copy) {
        // Both copies share the tvg-id and name and differ only in the last path part: group 7
        // gets /live/7/0.ts and /live/7/1.ts.
        m3u += fmt::format("#EXTINF:-1 tvg-id=\"ch{0}\",Channel {0}\nhttp://127.0.0.1:{1}/live/{0}/{2}.ts\n", i, port,
                           copy);
      }
    }
    // The temporary streams close at the end of their statements, so both files are complete
    // before refresh() runs.
    std::ofstream(dir / "list.m3u") << m3u;
    std::ofstream(dir / "guide.xml") << "<tv><channel id=\"ch0\"><display-name>Channel 0</display-name></channel></tv>";
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((dir / "keys").string());
    db = std::move(*store::Store::Open((dir / "bench.db").string(), opts));
    auto made = lineup::playlistState::create({.m3uSource = (dir / "list.m3u").string(),
                                               .xmltvSource = (dir / "guide.xml").string(),
                                               .db = db.get(),
                                               .streamHealthChecks = true});
    state = std::move(*made);
    state->refresh();
  }
  ~Fixture() {
    streams.stop();
    serving.join();
  }
};

// Built on the first call and shared by the benchmarks here; they call it before their timing
// loops, so the setup is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HealthRound1000Groups(benchmark::State& st) {
  auto& f = fixture();
  health::FailoverOptions options;
  // Changes go to the same state that the reader thread polls.
  options.servedChanged = [&f](const std::string& base, const std::string& url) {
    (void)f.state->serveHealthRecord(base, url);
  };
  options.firstRecordsStored = [&f] { (void)f.state->bumpSyncVersion(); };
  // A reader of the served line-up during the rounds: its longest wait.
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> worstReadNs{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto t0 = std::chrono::steady_clock::now();
      auto snap = f.state->snapshot();
      auto health = f.state->servedHealth();
      benchmark::DoNotOptimize(snap.version + static_cast<std::int64_t>(health->size()));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      // Keeps the maximum: a failed exchange reloads w, and the loop ends once ns is stored or no
      // longer larger. With 500 held, 800 replaces it and 300 does not.
      for (auto w = worstReadNs.load(); ns > w && !worstReadNs.compare_exchange_weak(w, ns);) {
      }
      // The pause lies outside the measured interval, so it does not count as waiting.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  long rssFirst = 0, rssLast = 0;
  int round = 0;
  for (auto _ : st) {
    // The local snapshot stays in scope while the check uses its entries and deltas.
    auto snap = f.state->snapshot();
    auto report =
        health::checkHealthAndFailover(core::Context::background(), *f.db, options, snap.playlist->Entries, *snap.deltas);
    // The loopback server answers every stream, so a round with 999 groups, or with one on backup
    // or down, is reported as an error.
    if (report.groups != kGroups || report.onBackup != 0 || report.down != 0) st.SkipWithError("unexpected round");
    rssLast = rssKiB();
    if (++round == 2) rssFirst = rssLast;  // the first round fills the store and the caches
  }
  // The reader loops until this is set, so it must precede the join; the join in turn must come
  // before the locals the reader captured by reference go away.
  done = true;
  reader.join();
  st.counters["groups"] = kGroups;
  // With 30 iterations this figure and the next are 28 rounds apart; a steady rise between them
  // points to growth per round.
  st.counters["rss_kib_after_round_2"] = static_cast<double>(rssFirst);
  st.counters["rss_kib_after_last"] = static_cast<double>(rssLast);
  st.counters["worst_read_ms"] = static_cast<double>(worstReadNs.load()) / 1e6;
}
// Wall time is used because CPU time would leave out waiting on sockets.
BENCHMARK(BM_HealthRound1000Groups)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The probes alone and the record writes alone, to see where a round goes.
void BM_Probe(benchmark::State& st) {
  auto& f = fixture();
  health::Checker checker;
  // The first stream of group 1, served by the fixture's loopback server.
  const std::string url = fmt::format("http://127.0.0.1:{}/live/1/0.ts", f.port);
  for (auto _ : st) benchmark::DoNotOptimize(checker.Check(core::Context::background(), url));
}
BENCHMARK(BM_Probe)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordWrite(benchmark::State& st) {
  auto& f = fixture();
  int i = 0;
  // Names cycle from w0 to w49, so from the 51st write on, the loop returns to names it has
  // already written.
  for (auto _ : st) {
    (void)f.db->SetChannelHealth(fmt::format("w{}", i++ % 50), "http://x", true, 0, core::Time::now());
  }
}
BENCHMARK(BM_RecordWrite)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrano::bench

BENCHMARK_MAIN();
