// Preset matching over playlist-sized line-ups: Assign runs on every
// recompute of the channel view, suggestions on every preset listing.
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "numbering/catalogue.h"
#include "numbering/normalize.h"

namespace {

using namespace veltrano::numbering;

// Markets used when the shipped catalogue carries none yet.
std::string syntheticMarkets() {
  // The text holds 245 markets of seven stations each. In the format strings {{ and }} stand for
  // literal braces, and a comma precedes every item but the first.
  const char* nets[] = {"abc", "cbs", "nbc", "fox", "cw", "pbs", "mynetworktv", "telemundo", "univision", "ion"};
  std::string doc = R"({"version":1,"markets":[)";
  for (int m = 0; m < 245; ++m) {
    doc += fmt::format(R"({}{{"id":"market-{}","name":"Market Town {}, ST","state":"ST","stations":[)", m ? "," : "", m, m);
    for (int s = 0; s < 7; ++s) {
      // Market 27, station 0 gives KBBA on channel 2 with telemundo. The two middle letters encode
      // m, which keeps call signs distinct across markets, and seven steps through ten networks
      // never repeat one within a market.
      doc += fmt::format(R"({}{{"callSign":"{}{}{}{}","channel":{},"networks":["{}"],"primary":"{}"}})", s ? "," : "",
                         m % 2 ? 'K' : 'W', static_cast<char>('A' + m % 26), static_cast<char>('A' + (m / 26) % 26),
                         static_cast<char>('A' + s), 2 + s * 3, nets[(m + s) % 10], nets[(m + s) % 10]);
    }
    doc += "]}";
  }
  return doc + "]}";
}

// own is set only when the synthetic markets are used; cat then points to it, and otherwise to the
// shipped catalogue. Moving a Setup leaves the pointers valid, because the catalogue itself stays
// where it is.
struct Setup {
  std::unique_ptr<const Catalogue> own;
  const Catalogue* cat = nullptr;
  const Market* market = nullptr;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    auto shipped = Load();
    if (!shipped) throw std::runtime_error(shipped.error().message());
    out.cat = *shipped;
    if (out.cat->marketsByCountry("us").empty()) {
      // Keeps the embedded presets and swaps only the markets, so the preset ids used below are
      // found in either catalogue.
      auto own = Catalogue::Parse(embeddedPresetsJson(), syntheticMarkets());
      if (!own) throw std::runtime_error(own.error().message());
      out.own = std::move(*own);
      out.cat = out.own.get();
    }
    auto markets = out.cat->marketsByCountry("us");
    out.market = markets[markets.size() / 2];
    return out;
  }();
  return s;
}

// Gives lower-case names the look of a playlist: "sky news" becomes "Sky News". Only ASCII letters
// change, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string titleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ';
  }
  return out;
}

// A playlist shaped like a large provider's: channels the preset knows under
// several spellings and country prefixes, local stations, and many it does not.
std::vector<veltrano::playlist::Entry> lineup(const Preset& p, const Market* market, std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> known;
  // Takes one spelling per rule, the first of all or, failing that, the first of any. A rule with
  // neither adds nothing.
  for (const auto& r : p.normalized) {
    if (!r.all.empty() && !r.all[0].empty()) known.push_back(titleCase(r.all[0]));
    else if (!r.any.empty() && !r.any[0].empty()) known.push_back(titleCase(r.any[0]));
  }
  if (market != nullptr) {
    for (const auto& st : market->Stations) known.push_back(st.CallSign);
  }
  const char* prefixes[] = {"", "", "", "UK: ", "US: ", "|DE| ", "FR - ", "[PT] ", "AR| "};
  const char* suffixes[] = {"", "", " HD", " FHD", " +1", " East", " 4K", " (Backup)", " HEVC"};
  const char* words[] = {"Movies", "Action", "Sports", "Extra", "Kids", "News", "Music", "Documentary", "Premium",
                         "Cinema", "Drama", "Comedy", "Live", "Event", "Fútbol", "Crime", "History", "Nature"};
  // The upper bounds are the last indexes of the arrays above and must follow their lengths. If
  // known is empty, its bound wraps to the largest size_t, which is still a valid range, and pk is
  // never drawn.
  std::uniform_int_distribution<std::size_t> pk(0, known.size() - 1), pp(0, 8), ps(0, 8), pw(0, 17), coin(0, 99);
  std::vector<veltrano::playlist::Entry> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& e = out[i];
    // The multiplier is odd, which keeps the ids distinct: i = 1 gives 24 zeros followed by
    // 9e3779b1.
    e.ContentID = fmt::format("{:032x}", i * 2654435761u);
    std::string base;
    // About 45 entries in 100 take a known name; the others, or all of them when none is known,
    // are two random words and a number from 0 to 99.
    if (coin(rng) < 45 && !known.empty()) {
      base = known[pk(rng)];
    } else {
      base = fmt::format("{} {} {}", words[pw(rng)], words[pw(rng)], coin(rng));
    }
    e.Name = prefixes[pp(rng)] + base + suffixes[ps(rng)];
    // The plain name goes here, while Name carries the prefix and suffix. About six entries in ten
    // also get an id made from it.
    e.TvgName = base;
    e.TvgID = coin(rng) < 60 ? compact(base) + ".uk" : "";
    e.Group = "All";
  }
  return out;
}

void assignBench(benchmark::State& state, const char* presetID, bool withMarket) {
  const Setup& s = setup();
  const Preset& p = *s.cat->presetByID(presetID);
  const Market* m = withMarket ? s.market : nullptr;
  auto entries = lineup(p, m, 20000);
  // Both stay empty: there are no renamed channels and no manual numbers in this measurement.
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<std::string> manual;
  int matched = 0;
  for (auto _ : state) {
    Assignment a = p.Assign(entries, names, manual, m);
    // Every pass has the same input, so the last count stands for all. A count near 0 would mean
    // that the timing covers mostly misses.
    matched = a.matched;
    benchmark::DoNotOptimize(a);
  }
  state.counters["matched"] = matched;
}

void BM_AssignSky20k(benchmark::State& state) { assignBench(state, "gb-sky", false); }
void BM_AssignDirectvMarket20k(benchmark::State& state) { assignBench(state, "us-directv", true); }

void BM_Suggest3000(benchmark::State& state) {
  const Setup& s = setup();
  auto entries = lineup(*s.cat->presetByID("gb-sky"), nullptr, 3000);
  std::vector<std::string> texts;
  // Joined before the loop, so the timing covers Suggest and not the building of its input.
  for (const auto& e : entries) texts.push_back(e.Name + " " + e.TvgName + " " + e.TvgID);
  std::vector<std::string> langs = {"en-GB", "en"};
  for (auto _ : state) benchmark::DoNotOptimize(s.cat->Suggest(langs, texts));
}

void BM_Normalize(benchmark::State& state) {
  std::vector<std::string> names = {"Sky Sports+ HD", "RT\u00c9 One", "UK: BBC One Yorkshire & Lincs FHD",
                                    "\u041f\u0435\u0440\u0432\u044b\u0439 \u043a\u0430\u043d\u0430\u043b HD"};
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(normalize(n));
  }
  // Each pass handles four names, so the reported rate is in names per second and not in passes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

BENCHMARK(BM_AssignSky20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssignDirectvMarket20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Suggest3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize);

}  // namespace

BENCHMARK_MAIN();
