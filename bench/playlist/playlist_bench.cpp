// Reading and writing provider-sized playlists: throughput (MB/s of M3U text,
// from CPU time, since the machines are shared), peak resident memory of the
// process, and the heap the parsed playlist holds relative to its text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "playlist/content_id.h"
#include "playlist/m3u.h"
#include "playlist/m3u_generator.h"
#include "playlist/reference.h"

namespace {

using namespace veltrano::playlist;

// Generated once per shape; 100k entries make about 24 MB.
const std::string& playlistText(std::size_t entries, bool crlf) {
  static std::map<std::pair<std::size_t, bool>, std::string> cache;
  auto key = std::make_pair(entries, crlf);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, testdata::generateM3U({.entries = entries, .seed = 42, .crlf = crlf, .bom = crlf}))
             .first;
  }
  return it->second;
}

double peakResidentMB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

std::size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_ParseM3U(benchmark::State& state) {
  const std::string& text = playlistText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::size_t entries = 0;
  for (auto _ : state) {
    Playlist p = ParseM3U(text);
    entries = p.Entries.size();
    benchmark::DoNotOptimize(p);
    // Freeing the result is the caller's cost, measured on its own below.
    state.PauseTiming();
    p = Playlist{};
    state.ResumeTiming();
  }
  std::size_t before = heapInUse();
  Playlist kept = ParseM3U(text);
  std::size_t held = heapInUse() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["heap_per_text"] = static_cast<double>(held) / static_cast<double>(text.size());
  state.counters["peak_RSS_MB"] = peakResidentMB();
}
BENCHMARK(BM_ParseM3U)
    ->ArgNames({"entries", "crlf_bom"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

// Reading and then releasing the playlist, as one refresh replaces the last.
void BM_ParseAndFreeM3U(benchmark::State& state) {
  const std::string& text = playlistText(100'000, false);
  for (auto _ : state) {
    Playlist p = ParseM3U(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndFreeM3U)->Unit(benchmark::kMillisecond);

// The definitions the fast reader is checked against, for scale.
void BM_ParseM3UReference(benchmark::State& state) {
  const std::string& text = playlistText(10'000, false);
  for (auto _ : state) {
    Playlist p = reference::ParseM3U(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseM3UReference)->Unit(benchmark::kMillisecond);

// Entries without a tvg-id get a hashed id.
void BM_GenerateContentIDHashed(benchmark::State& state) {
  std::string url = "http://line.provtv.example:80/movie/user98623/k342716079/769391.mkv";
  for (auto _ : state) {
    std::string id = GenerateContentID("", "River Ocean Broken (2008)", "", url);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_GenerateContentIDHashed);

// Edits on about one entry in twenty, as a household's line-up has them.
DeltaMap someDeltas(const Playlist& p) {
  DeltaMap deltas;
  for (std::size_t i = 0; i < p.Entries.size(); i += 20) {
    Delta& d = deltas[p.Entries[i].ContentID];
    switch (i / 20 % 4) {
      case 0: d.DisplayName = "Renamed " + std::to_string(i); break;
      case 1: d.Hidden = true; break;
      case 2: d.ChannelNumber = static_cast<std::int64_t>(i); break;
      case 3: d.Favorite = true; d.GroupTitle = "Favourites & more"; break;
    }
  }
  return deltas;
}

void BM_GenerateM3U(benchmark::State& state) {
  Playlist p = ParseM3U(playlistText(static_cast<std::size_t>(state.range(0)), false));
  DeltaMap deltas = state.range(1) != 0 ? someDeltas(p) : DeltaMap{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = GenerateM3U(p.Entries, deltas, true, false, true, p.EpgURL);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_RSS_MB"] = peakResidentMB();
}
BENCHMARK(BM_GenerateM3U)
    ->ArgNames({"entries", "deltas"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

// Serving from one buffer reused across requests.
void BM_AppendM3UReusedBuffer(benchmark::State& state) {
  Playlist p = ParseM3U(playlistText(100'000, false));
  DeltaMap deltas = someDeltas(p);
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendM3U(out, p.Entries, deltas, true, false, true, p.EpgURL);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AppendM3UReusedBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
