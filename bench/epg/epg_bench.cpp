// Guide reading and coverage on generated realistic inputs. Inputs are
// generated once into the build folder (bench-data/) and reused.
//
// Counters: bytes_per_second is over the decompressed text; extra_mem_ratio
// is the peak resident memory the extraction added (input copy included)
// divided by the text size.
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <benchmark/benchmark.h>

#include "epg/coverage.h"
#include "epg/decompress.h"
#include "epg/gzip_util.h"
#include "epg/guide_gen.h"
#include "epg/xmltv.h"
#include "support/xmltv_reference.h"
#include "playlist/m3u.h"

namespace veltrano::epg {
namespace {

// A fixed mmap threshold makes freed large buffers leave the process, so the
// resident-size peak of one run is not hidden by memory kept from the last.
const bool kFixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;

struct GuideFiles {
  std::vector<testing::GeneratedChannel> channels;
  std::string plain;
  std::string gz;
};

std::string dataPath(const std::string& name) {
  ::mkdir(VELTRANO_BENCH_DATA_DIR, 0755);
  return std::string(VELTRANO_BENCH_DATA_DIR) + "/" + name;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// 1 MB: 200 channels; 10 MB: 2 000 channels; 100 MB: 20 000 channels and about 400 000 programmes.
const GuideFiles& guide(int megabytes) {
  static std::map<int, GuideFiles> cache;
  auto it = cache.find(megabytes);
  if (it != cache.end()) return it->second;
  GuideFiles g;
  std::size_t channelCount = megabytes >= 100 ? 20'000 : megabytes >= 10 ? 2'000 : 200;
  g.channels = testing::generateChannels(channelCount, 42);
  std::string base = dataPath("guide-" + std::to_string(megabytes) + "mb.xml");
  if (!readFile(base, g.plain)) {
    g.plain = testing::generateGuide(g.channels, static_cast<std::size_t>(megabytes) << 20, 43);
    writeFile(base, g.plain);
  }
  if (!readFile(base + ".gz", g.gz)) {
    g.gz = testing::gzipBytes(g.plain);
    writeFile(base + ".gz", g.gz);
  }
  return cache.emplace(megabytes, std::move(g)).first->second;
}

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::char_traits<char>::length(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n + 1));
  }
  return 0;
}

// Resets the peak resident size so VmHWM measures from here on.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void runExtract(benchmark::State& state, int megabytes, bool gzip) {
  const GuideFiles& g = guide(megabytes);
  const std::string& input = gzip ? g.gz : g.plain;
  double ratio = 0;
  std::size_t programmes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long before = statusKB("VmRSS:");
    resetPeak();
    std::string bytes(input);  // the refresh hands its body over like this
    state.ResumeTiming();
    auto r = ExtractGuide(std::move(bytes), "", gzip ? "guide.xml.gz" : "guide.xml");
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    programmes = r->Programmes.size();
    ratio = static_cast<double>(statusKB("VmHWM:") - before) * 1024.0 / static_cast<double>(g.plain.size());
    benchmark::DoNotOptimize(r);
    r = core::fail(core::errorf("released"));  // free inside the paused region
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.plain.size()));
  state.counters["extra_mem_ratio"] = kFixedMmapThreshold ? ratio : -1;
  state.counters["programmes"] = static_cast<double>(programmes);
}

void BM_ExtractGuidePlain10MB(benchmark::State& s) { runExtract(s, 10, false); }
void BM_ExtractGuideGzip10MB(benchmark::State& s) { runExtract(s, 10, true); }
void BM_ExtractGuidePlain100MB(benchmark::State& s) { runExtract(s, 100, false); }
void BM_ExtractGuideGzip100MB(benchmark::State& s) { runExtract(s, 100, true); }
BENCHMARK(BM_ExtractGuidePlain10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractGuideGzip10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractGuidePlain100MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExtractGuideGzip100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Inflating alone: the floor under the gzip figures.
void BM_Inflate100MB(benchmark::State& state) {
  const GuideFiles& g = guide(100);
  for (auto _ : state) {
    auto r = gunzip(g.gz);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.plain.size()));
}
BENCHMARK(BM_Inflate100MB)->Unit(benchmark::kMillisecond);

// The two passes separately, over text already in memory.
void BM_ChannelsPass100MB(benchmark::State& state) {
  const GuideFiles& g = guide(100);
  for (auto _ : state) {
    auto ch = extractChannels(g.plain);
    benchmark::DoNotOptimize(ch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.plain.size()));
}
BENCHMARK(BM_ChannelsPass100MB)->Unit(benchmark::kMillisecond);

void BM_ProgrammesPass100MB(benchmark::State& state) {
  const GuideFiles& g = guide(100);
  auto text = std::make_shared<const std::string>(g.plain);
  for (auto _ : state) {
    auto p = ExtractProgrammes(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.plain.size()));
}
BENCHMARK(BM_ProgrammesPass100MB)->Unit(benchmark::kMillisecond);

// The pattern-based reference, for comparison (on 1 MB: it is slow).
void BM_ExtractReference1MB(benchmark::State& state) {
  const GuideFiles& g = guide(1);
  for (auto _ : state) {
    auto ch = reference::extractChannels(g.plain);
    auto p = reference::extractProgrammes(g.plain);
    benchmark::DoNotOptimize(ch);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.plain.size()));
}
BENCHMARK(BM_ExtractReference1MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExtractGuidePlain1MB(benchmark::State& s) { runExtract(s, 1, false); }
BENCHMARK(BM_ExtractGuidePlain1MB)->Unit(benchmark::kMillisecond);

// 50 MB of programmes that are never closed: must stay a linear scan.
void BM_UnclosedRun50MB(benchmark::State& state) {
  static const std::string text = [] {
    std::string unit = "<programme start=\"20261029183000 +0100\" channel=\"c\"><title>t</title><desc>d</desc>\n";
    std::string s;
    s.reserve((50u << 20) + unit.size());
    while (s.size() < (50u << 20)) s += unit;
    return s;
  }();
  auto shared = std::make_shared<const std::string>(text);
  for (auto _ : state) {
    auto ch = extractChannels(*shared);
    auto p = ExtractProgrammes(shared);
    benchmark::DoNotOptimize(ch);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnclosedRun50MB)->Unit(benchmark::kMillisecond);

struct CoverageInput {
  std::vector<GuideChannel> guide;
  std::vector<playlist::Entry> entries;
};

const CoverageInput& coverageInput() {
  static const CoverageInput in = [] {
    CoverageInput c;
    auto channels = testing::generateChannels(20'000, 42);
    for (const auto& ch : channels) c.guide.push_back(GuideChannel{ch.id, ch.names});
    c.entries = testing::generateEntries(channels, 20'000, 0.5, 44);
    return c;
  }();
  return in;
}

// 20 000 live entries, half of them gaps, against 20 000 guide channels.
void BM_Coverage20k(benchmark::State& state) {
  const auto& in = coverageInput();
  for (auto _ : state) {
    auto a = AnalyzeEpgCoverage(in.entries, in.guide, {});
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Coverage20k)->Unit(benchmark::kMillisecond);

// Candidates for every gap (what the guide fills do per refresh), index
// built once per run.
void BM_CandidatesForAllGaps20k(benchmark::State& state) {
  const auto& in = coverageInput();
  std::size_t found = 0;
  for (auto _ : state) {
    CandidateIndex index(in.guide);
    found = 0;
    for (const auto& e : in.entries) {
      if (!e.TvgID.empty()) continue;
      found += findCandidates(index, e).size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_CandidatesForAllGaps20k)->Unit(benchmark::kMillisecond);

// What a refresh does with a real playlist and its guide, both read from the
// shared samples: read the playlist, decompress the guide, take its channels
// and programmes, analyse the live channels' coverage against both.
void runRealPairing(benchmark::State& state, const std::string& m3uName, const std::string& guideName) {
  std::string m3u, xml;
  const std::string dir = VELTRANO_REALDATA_DIR;
  if (!readFile(dir + "/" + m3uName, m3u) || !readFile(dir + "/" + guideName, xml)) {
    state.SkipWithError("sample files not found");
    return;
  }
  std::size_t programmes = 0;
  std::int64_t matched = 0;
  for (auto _ : state) {
    std::string body(xml);  // the refresh hands its body over like this
    playlist::Playlist pl = playlist::ParseM3U(m3u);
    auto text = Decompress(std::move(body), "", guideName);
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      break;
    }
    auto shared = std::make_shared<const std::string>(std::move(*text));
    auto channels = extractChannels(*shared);
    std::vector<playlist::Entry> live;
    for (const auto& e : pl.Entries) {
      if (e.ContentType == playlist::ContentType::Live) live.push_back(e);
    }
    auto list = ExtractProgrammes(shared);
    auto analysis = AnalyzeEpgCoverage(live, channels, {}, list.items(), core::Time::now());
    programmes = list.size();
    matched = analysis.MatchedChannelCount;
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (m3u.size() + xml.size())));
  state.counters["programmes"] = static_cast<double>(programmes);
  state.counters["matched"] = static_cast<double>(matched);
}

void BM_RefreshRealCN(benchmark::State& s) { runRealPairing(s, "m3u-cn-burningc4.m3u", "xmltv-cn-burningc4.xml"); }
void BM_RefreshRealTH(benchmark::State& s) { runRealPairing(s, "m3u-th-akkradet.m3u", "xmltv-th-akkradet.xml"); }
BENCHMARK(BM_RefreshRealCN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshRealTH)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrano::epg

BENCHMARK_MAIN();
