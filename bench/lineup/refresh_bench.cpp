// End-to-end refresh of a 100 000-entry playlist with a gzip guide from local
// files, the sync document, and the recompute after one edit.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <iostream>

#include "bench_support.h"
#include "core/log.h"
#include "lineup_generator.h"
#include "platform/credential_store.h"
#include "lineup/guide_document.h"
#include "lineup/gzip.h"
#include "lineup/edits.h"
#include "lineup/playlist_state.h"
#include "lineup/sync_document.h"
#include "store/store.h"

namespace veltrano::bench {
namespace {

namespace fs = std::filesystem;

// Reads the peak resident memory of the process from Linux's /proc. stol skips the blanks after
// the colon and stops at the unit, so "VmHWM:   2048 kB" gives 2048. The result is 0 where the
// file or the line is missing.
long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writes the generated playlist and guide to files and opens a new store. The files stay after the
// run and the next run overwrites them; only the database is removed first.
struct Fixture {
  fs::path dir;
  std::string m3uPath, xmlPath;
  std::size_t m3uBytes = 0, xmlBytes = 0, xmlGzBytes = 0;
  std::unique_ptr<store::Store> db;

  Fixture() {
    core::installLogWriter(std::make_shared<NullWriter>());
    dir = fs::temp_directory_path() / "veltrano-refresh-bench";
    fs::create_directories(dir);
    m3uPath = (dir / "lineup.m3u").string();
    xmlPath = (dir / "guide.xml.gz").string();
    LineupShape shape;
    {
      // Each text lives in its own block, so it is freed before the refreshes run. The stream is a
      // temporary that closes at the end of its statement, so the file is complete when a refresh
      // reads it.
      auto m3u = generatePlaylist(shape);
      m3uBytes = m3u.size();
      std::ofstream(m3uPath, std::ios::binary) << m3u;
    }
    {
      auto xml = generateGuide(shape);
      xmlBytes = xml.size();
      auto gz = lineup::gzipCompress(xml);
      xmlGzBytes = gz->size();
      std::ofstream(xmlPath, std::ios::binary) << *gz;
    }
    fs::remove(dir / "bench.db");
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((dir / "keys").string());
    db = std::move(*store::Store::Open((dir / "bench.db").string(), opts));
    std::cerr << "playlist " << m3uBytes / 1e6 << " MB, guide " << xmlBytes / 1e6 << " MB (" << xmlGzBytes / 1e6
              << " MB gzip)\n";
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The state is given a plain pointer to the store, so the fixture must outlive every state made
// here.
std::unique_ptr<lineup::playlistState> newState() {
  auto& f = fixture();
  auto made = lineup::playlistState::create({.m3uSource = f.m3uPath, .xmltvSource = f.xmlPath, .db = f.db.get()});
  if (!made) std::abort();
  return std::move(*made);
}

void BM_RefreshFromLocalFiles(benchmark::State& st) {
  for (auto _ : st) {
    // A new state makes every pass a first load; creating and destroying it is part of the
    // measured time.
    auto state = newState();
    state->refresh();
    benchmark::DoNotOptimize(state->snapshot().playlist->Entries.size());
  }
  // Read before the extra state below is built. The mark never falls, so it also includes what the
  // fixture needed to generate and compress the texts.
  st.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024;
  // The programme records themselves; their texts and elements are views
  // into the guide text, which the state keeps either way.
  auto snap = newState();
  snap->refresh();
  auto programmes = snap->snapshot().programmes->size();
  st.counters["programmes"] = static_cast<double>(programmes);
  st.counters["programme_records_MiB"] = static_cast<double>(programmes * sizeof(epg::Programme)) / (1 << 20);
}
// Wall time includes waits for the files and any work on other threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_RefreshFromLocalFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// owner must stay declared before state, because members are initialised in that order and the
// reference binds to what owner holds. The refresh in the constructor means that users start from
// a state that has already been loaded.
struct Loaded {
  std::unique_ptr<lineup::playlistState> owner = newState();
  lineup::playlistState& state = *owner;
  Loaded() { state.refresh(); }
};

Loaded& loaded() {
  // Constructing this calls fixture(), so the fixture is finished first and destroyed last, after
  // the state that points to its store.
  static Loaded l;
  return l;
}

void BM_SyncDocumentJson(benchmark::State& st) {
  auto snap = loaded().state.snapshot();
  std::size_t bytes = 0;
  // As the handler does: the buffers of the previous version's build are reused.
  static lineup::SyncBuffers buffers;
  for (auto _ : st) {
    lineup::buildSyncDocument(snap, {}, buffers);
    bytes = buffers.json.size();
    benchmark::DoNotOptimize(buffers.json.data());
  }
  st.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SyncDocumentJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncDocumentGzip(benchmark::State& st) {
  auto snap = loaded().state.snapshot();
  std::size_t bytes = 0;
  static lineup::SyncBuffers buffers;
  for (auto _ : st) {
    // Each pass builds the document and compresses it; subtract the time of BM_SyncDocumentJson to
    // get the compression alone.
    lineup::buildSyncDocument(snap, {}, buffers);
    auto gz = lineup::gzipCompress(buffers.json);
    bytes = gz->size();
  }
  st.counters["gzip_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SyncDocumentGzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RecomputeAfterOneEdit(benchmark::State& st) {
  auto& state = loaded().state;
  // auto copies the id, which is needed because the snapshot it is read from is a temporary.
  auto first = state.snapshot().playlist->Entries.front().ContentID;
  int n = 0;
  for (auto _ : st) {
    playlist::Delta d;
    // The name changes on each pass, Edited 1, Edited 2 and so on, so no save repeats the one
    // before. The edits stay in the shared state, so benchmarks that run later see this channel
    // renamed.
    d.DisplayName = "Edited " + std::to_string(++n);
    auto r = lineup::saveChannelDelta(state, first, d);
    benchmark::DoNotOptimize(r.has_value());
  }
}
BENCHMARK(BM_RecomputeAfterOneEdit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();


// The guide document's two stages, apart: writing the XMLTV text of every
// programme, and compressing it.
const core::Time& guideFrom() {
  // Two weeks before the first day of the default shape, so it precedes every generated programme.
  // Being fixed, it keeps the window independent of the day of the run.
  static core::Time t = *core::parseRFC3339("2026-12-01T00:00:00Z");
  return t;
}

void BM_GuideDocumentText(benchmark::State& st) {
  auto snap = loaded().state.snapshot();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto doc = lineup::buildGuideDocument(snap, {}, false, lineup::guideWindow(guideFrom(), std::nullopt));
    bytes = doc.size();
  }
  st.counters["xml_MB"] = static_cast<double>(bytes) / 1e6;
  st.counters["programmes"] = static_cast<double>(snap.programmes->size());
}
BENCHMARK(BM_GuideDocumentText)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GuideDocumentGzip(benchmark::State& st) {
  auto snap = loaded().state.snapshot();
  // Built outside the loop, so only the compression is timed.
  auto doc = lineup::buildGuideDocument(snap, {}, false, lineup::guideWindow(guideFrom(), std::nullopt));
  std::size_t bytes = 0;
  for (auto _ : st) bytes = lineup::gzipCompress(doc)->size();
  st.counters["gzip_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_GuideDocumentGzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same text through zlib's fastest level, for comparison with libdeflate.
void BM_GuideDocumentZlibFastest(benchmark::State& st) {
  auto snap = loaded().state.snapshot();
  auto doc = lineup::buildGuideDocument(snap, {}, false, lineup::guideWindow(guideFrom(), std::nullopt));
  // compressBound gives the largest size the output can reach, so compress2 cannot run out of
  // room.
  std::string out(compressBound(doc.size()), '\0');
  uLongf n = 0;
  for (auto _ : st) {
    // n goes in as the room available and comes back as the compressed length, so it has to be
    // reset before each call.
    n = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(doc.data()), doc.size(), 1);
  }
  st.counters["zlib_MB"] = static_cast<double>(n) / 1e6;
}
BENCHMARK(BM_GuideDocumentZlibFastest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GuideDocumentFirstBuild(benchmark::State& st) {
  auto snap = loaded().state.snapshot();
  for (auto _ : st) {
    // A new cache holds no document yet, so get has to build one on every pass.
    lineup::GuideDocumentCache cache;
    auto doc = cache.get(snap, {}, false, std::nullopt, guideFrom());
    benchmark::DoNotOptimize(doc->get());
  }
}
BENCHMARK(BM_GuideDocumentFirstBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace veltrano::bench

BENCHMARK_MAIN();
