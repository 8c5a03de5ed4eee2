// The channel editor on a 100 000-entry line-up with 20 000 live channels,
// timed server-side through the route table (no sockets): the filtered list,
// the shortcuts, and edits end to end (store, view rebuild, install).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_support.h"
#include "core/log.h"
#include "lineup/channel_query.h"
#include "lineup/playlist_state.h"
#include "lineup_generator.h"
#include "platform/credential_store.h"
#include "api/channels.h"
#include "http/router.h"
#include "store/store.h"

namespace veltrano::bench {
namespace {

namespace fs = std::filesystem;

// Measures the channel editor's requests by handing them straight to the router, with a real store
// and line-up state behind it. One Fixture is built on first use and shared by the benchmarks, so
// an edit made by one stays visible to those that run later unless it is undone. The list and
// filter benchmarks read, the bulk and patch ones write through the same routes, and the last two
// time the view rebuild and the index build directly. Requests go through call(), and
// checkStatus() turns an unexpected status into a benchmark error.
struct Fixture {
  fs::path dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<lineup::playlistState> state;
  server::Router router;
  std::vector<std::shared_ptr<void>> owners;
  core::Context ctx = core::Context::background();

  Fixture() {
    core::installLogWriter(std::make_shared<NullWriter>());
    dir = fs::temp_directory_path() / "veltrano-editor-bench";
    // Clears what an interrupted earlier run may have left, so the store starts from an empty
    // directory.
    fs::remove_all(dir);
    fs::create_directories(dir);
    LineupShape shape;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before refresh() needs it.
    std::ofstream(dir / "lineup.m3u", std::ios::binary) << generatePlaylist(shape);
    std::ofstream(dir / "guide.xml", std::ios::binary) << generateGuide(shape);
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((dir / "keys").string());
    db = std::move(*store::Store::Open((dir / "bench.db").string(), opts));
    // The state gets a raw pointer to the store, so the store has to outlive it.
    auto made = lineup::playlistState::create(
        {.m3uSource = (dir / "lineup.m3u").string(), .xmltvSource = (dir / "guide.xml").string(), .db = db.get()});
    if (!made) std::abort();
    state = std::move(*made);
    // Loads the line-up before the first request, which keeps the initial load out of the timings.
    state->refresh();
    server::registerChannelsRoutes(router, owners, *db, *state);
  }
  ~Fixture() {
    // The state goes before the store it points to, and the directory last, once the database in
    // it is no longer in use.
    state.reset();
    db.reset();
    fs::remove_all(dir);
  }

  server::Response call(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> params = {}, std::string body = {}) {
    server::HttpRequest req;
    req.method = method;
    req.path = path;
    // The target carries no query string; parameters reach the handler through req.query alone,
    // unescaped.
    req.target = path;
    for (auto& [k, v] : params) req.query.emplace_back(k, v);
    req.body = std::move(body);
    server::Response res;
    router.serve(req, res, ctx);
    return res;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void checkStatus(benchmark::State& st, const server::Response& res, int want) {
  // Marks the run as failed with the status and body as the message. It does not leave the
  // caller's loop body, so statements after the check still run.
  if (res.status != want) st.SkipWithError(("status " + std::to_string(res.status) + ": " + res.body()).c_str());
}

// Search text and category, first page: the editor's everyday request.
void BM_ListSearchAndCategory(benchmark::State& st) {
  auto& f = fixture();
  std::size_t rows = 0;
  for (auto _ : st) {
    auto res = f.call("GET", "/api/channels", {{"q", "news"}, {"category", "UK | Sports"}});
    checkStatus(st, res, 200);
    // Takes the count from the header, so the reported figure does not depend on how many rows the
    // page holds.
    rows = std::stoul(res.header("X-Total-Count"));
  }
  st.counters["matches"] = static_cast<double>(rows);
}
// UseRealTime reports wall time, which also covers work done on other threads; CPU time would
// count the calling thread.
BENCHMARK(BM_ListSearchAndCategory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Search text alone: every entry is searched.
void BM_ListSearchOnly(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) checkStatus(st, f.call("GET", "/api/channels", {{"q", "news"}}), 200);
}
BENCHMARK(BM_ListSearchOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same list request right after an edit, when the new view's index is
// built by the request itself.
void BM_ListFirstAfterEdit(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    // Runs with the clock stopped: the rebuild is a precondition here and is timed separately in
    // BM_Recompute.
    if (!f.state->recomputeDeltas()) st.SkipWithError("recompute failed");
    st.ResumeTiming();
    checkStatus(st, f.call("GET", "/api/channels", {{"q", "news"}, {"category", "UK | Sports"}}), 200);
  }
}
// A fixed count also bounds the untimed rebuilds. A minimum time would count the timed part alone
// and could run far longer.
BENCHMARK(BM_ListFirstAfterEdit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_Filters(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) checkStatus(st, f.call("GET", "/api/channels/filters"), 200);
}
BENCHMARK(BM_Filters)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Hiding every live channel through a filter, end to end; the undo runs
// outside the timing.
void BM_BulkHideLiveByFilter(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    auto res = f.call("POST", "/api/channels/bulk", {}, R"({"filter":{"type":"live"},"action":"hide"})");
    st.PauseTiming();
    checkStatus(st, res, 200);
    // The reply's undo value is pasted unchanged as the changes of a patch request, so the next
    // iteration again starts with the channels as they were before hiding.
    auto undo = nlohmann::json::parse(res.body())["undo"];
    checkStatus(st, f.call("POST", "/api/channels/patch", {}, R"({"changes":)" + undo.dump() + "}"), 200);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_BulkHideLiveByFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_BulkVisibilityLive(benchmark::State& st) {
  auto& f = fixture();
  bool hide = true;
  for (auto _ : st) {
    checkStatus(st,
                f.call("POST", "/api/channels/bulk-visibility", {},
                       std::string(R"({"type":"live","hidden":)") + (hide ? "true" : "false") + "}"),
                200);
    // Flipping the flag makes each request a real change. With ten iterations the last one sends
    // hidden false, so the channels are left shown.
    hide = !hide;
  }
}
BENCHMARK(BM_BulkVisibilityLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SingleChannelPatch(benchmark::State& st) {
  auto& f = fixture();
  int n = 0;
  for (auto _ : st) {
    // The counter gives a new name each time, "Edited 0" then "Edited 1", so no patch repeats the
    // stored value. The last name stays in the shared line-up.
    checkStatus(st,
                f.call("POST", "/api/channels/patch", {},
                       R"({"changes":{"ch0.example":{"displayName":"Edited )" + std::to_string(n++) + R"("}}})"),
                200);
  }
}
BENCHMARK(BM_SingleChannelPatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// The view rebuild alone, for comparison with the edits above.
void BM_Recompute(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    if (!f.state->recomputeDeltas()) st.SkipWithError("recompute failed");
  }
}
BENCHMARK(BM_Recompute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_IndexBuild(benchmark::State& st) {
  auto& f = fixture();
  // One snapshot serves the whole run, so taking it is not timed.
  auto snap = f.state->snapshot();
  for (auto _ : st) {
    // The index is local to the iteration, so its destruction is timed along with its
    // construction.
    lineup::channelIndex index(snap.playlist, snap.deltas);
    benchmark::DoNotOptimize(index.size());
  }
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace veltrano::bench

BENCHMARK_MAIN();
