// A refresh's share for secondary guides: three gzip guides of about 20 MB
// (inflated) each, read from local files, inflated once and scanned, then
// matched against the gaps of a large line-up. The floor is reading and
// inflating the same files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "epg/decompress.h"
#include "lineup/guide_fills.h"
#include "lineup/gzip.h"
#include "platform/credential_store.h"

namespace veltrano::lineup {
namespace {

namespace fs = std::filesystem;

struct Files {
  fs::path dir;
  std::vector<std::string> paths;
  std::unique_ptr<store::Store> db;
};

// 10k channels and ~45 programmes each: about 20 MB of XMLTV per guide.
std::string guideText(int g) {
  std::string xml = "<?xml version=\"1.0\"?>\n<tv>\n";
  for (int i = 0; i < 10'000; ++i) {
    xml += fmt::format("  <channel id=\"ch{}-{}.g{}\"><display-name>Channel {} {} G{}</display-name></channel>\n", i,
                       g, g, i, g, g);
  }
  for (int i = 0; i < 10'000; ++i) {
    for (int h = 0; h < 45; ++h) {
      xml += fmt::format(
          "  <programme start=\"202612{:02d}{:02d}0000 +0000\" stop=\"202612{:02d}{:02d}0000 +0000\" "
          "channel=\"ch{}-{}.g{}\"><title>Show {}</title></programme>\n",
          15 + h / 24, h % 24, 15 + (h + 1) / 24, (h + 1) % 24, i, g, g, h);
    }
  }
  return xml + "</tv>\n";
}

Files& files() {
  static Files f = [] {
    Files out;
    out.dir = fs::path(VELTRANO_BENCH_DATA_DIR) / "secondary-guides";
    fs::create_directories(out.dir);
    for (int g = 0; g < 3; ++g) {
      fs::path p = out.dir / fmt::format("guide{}.xml.gz", g);
      if (!fs::exists(p)) {
        auto gz = gzipCompress(guideText(g));
        std::ofstream(p, std::ios::binary) << gz.value();
      }
      out.paths.push_back(p.string());
    }
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((out.dir / "keys").string());
    fs::remove(out.dir / "bench.db");
    out.db = std::move(store::Store::Open((out.dir / "bench.db").string(), opts).value());
    for (const auto& p : out.paths) (void)out.db->AddSecondaryEpgSource(p, p);
    return out;
  }();
  return f;
}

void BM_ReadThreeSecondaryGuides(benchmark::State& state) {
  Files& f = files();
  std::size_t programmes = 0;
  for (auto _ : state) {
    auto got = fetchSecondaryGuides(*f.db, core::Context::background(), SourceLimits{}, "https://epgshare01.online");
    programmes = got.programmes.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["programmes"] = static_cast<double>(programmes);
}
BENCHMARK(BM_ReadThreeSecondaryGuides)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// Reading and inflating the same three files, nothing more.
void BM_FloorReadAndInflate(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    for (const auto& p : f.paths) {
      auto text = epg::gunzip(readWholeFile(p).value());
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(BM_FloorReadAndInflate)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace veltrano::lineup

int main(int argc, char** argv) {
  veltrano::core::installLogWriter(std::make_shared<veltrano::bench::NullWriter>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
