// The numbering layer as every recompute runs it: a 100 000-entry playlist
// with 20 000 live channels and a few thousand stored edits, with the library's
// Assign and a bare copy of the deltas for comparison.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_support.h"
#include "core/log.h"
#include "lineup_generator.h"
#include "platform/credential_store.h"
#include "playlist/m3u.h"
#include "lineup/numbering_merge.h"
#include "store/store.h"

namespace veltrano::bench {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::unique_ptr<store::Store> db;
  const numbering::Catalogue* catalogue = nullptr;
  playlist::Playlist playlist;
  playlist::DeltaMap deltas;

  Fixture() {
    core::installLogWriter(std::make_shared<NullWriter>());
    dir = fs::temp_directory_path() / "veltrano-numbering-merge-bench";
    // Clears what an interrupted run may have left, so the store opens in an empty directory.
    fs::remove_all(dir);
    fs::create_directories(dir);
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((dir / "keys").string());
    db = std::move(*store::Store::Open((dir / "bench.db").string(), opts));
    catalogue = *numbering::Load();
    playlist = playlist::ParseM3U(generatePlaylist(LineupShape{}));
    // A household that renamed, numbered or hid one channel in ten.
    std::size_t i = 0;
    for (const auto& e : playlist.Entries) {
      // The type is tested first, so i counts live channels only. It is already incremented in the
      // lines below: the chosen channels see i = 1, 11, 21 and 31, which gives a name, a hide, the
      // number 21 and a name again.
      if (e.ContentType != playlist::ContentType::Live || i++ % 10 != 0) continue;
      auto& d = deltas[e.ContentID];
      if (i % 3 == 0) d.ChannelNumber = static_cast<std::int64_t>(i);
      if (i % 3 == 1) d.DisplayName = "Sky News";
      if (i % 3 == 2) d.Hidden = true;
    }
  }
  ~Fixture() {
    // The store has to close before its directory is deleted.
    db.reset();
    fs::remove_all(dir);
  }
};

// Built on first use, before the timed loop of the benchmark that asks for it, and kept until exit
// so that the benchmarks share one copy.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The preset lives in the shared store, so each merge benchmark sets its own before the loop and
// does not depend on which one ran earlier.
void BM_MergeWithPreset(benchmark::State& state) {
  auto& f = fixture();
  (void)f.db->SetNumberingPreset("gb-sky");
  for (auto _ : state) {
    auto out = lineup::mergeNumberingPresetIntoDeltas(*f.db, *f.catalogue, f.deltas, f.playlist.Entries);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MergeWithPreset)->Unit(benchmark::kMillisecond);

void BM_MergeWithoutPreset(benchmark::State& state) {
  auto& f = fixture();
  (void)f.db->SetNumberingPreset("");
  for (auto _ : state) {
    auto out = lineup::mergeNumberingPresetIntoDeltas(*f.db, *f.catalogue, f.deltas, f.playlist.Entries);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MergeWithoutPreset)->Unit(benchmark::kMillisecond);

// The floor under the merge: the library's matching alone and one copy.
void BM_AssignAlone(benchmark::State& state) {
  auto& f = fixture();
  const auto* preset = f.catalogue->presetByID("gb-sky");
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<std::string> manual;
  // Assign takes the edits in split form: display names by id, and the ids that have a manual
  // number. Both are built here to keep their cost out of the timing. A channel that is only
  // hidden adds to neither.
  for (const auto& [id, d] : f.deltas) {
    if (d.DisplayName) names.emplace(id, *d.DisplayName);
    if (d.ChannelNumber) manual.insert(id);
  }
  for (auto _ : state) {
    auto out = preset->Assign(f.playlist.Entries, names, manual, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AssignAlone)->Unit(benchmark::kMillisecond);

void BM_CopyDeltas(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the time covers freeing the map as well as
    // filling it.
    playlist::DeltaMap copy = f.deltas;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyDeltas)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrano::bench

BENCHMARK_MAIN();
