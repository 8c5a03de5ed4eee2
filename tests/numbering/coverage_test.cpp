// How much of a realistic playlist each platform preset numbers: channel
// names written the way IPTV providers write them (country prefixes,
// quality words, timeshift and regional variants), run through the shipped
// catalogue. Checked rows must get the line-up's number, or stay unmatched.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numbering/catalogue.h"

namespace veltrano::numbering {
namespace {

struct Row {
  std::string name;
  std::string market;  // market name for the rows after an "@market" line
  std::int64_t want = 0;  // > 0 checked number, -1 must stay unmatched, 0 unchecked
  int line = 0;
};

std::filesystem::path fixtureDir() {
  const char* src = std::getenv("VELTRANO_SOURCE_DIR");
  return std::filesystem::path(src != nullptr ? src : ".") / "tests" / "numbering" / "coverage";
}

std::vector<Row> readFixture(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string text, market;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    if (text.rfind("@market ", 0) == 0) {
      market = text.substr(8);
      continue;
    }
    Row r{text, market, 0, line};
    if (auto tab = text.find('\t'); tab != std::string::npos) {
      r.name = text.substr(0, tab);
      std::string want = text.substr(tab + 1);
      r.want = want == "-" ? -1 : std::stoll(want);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

const Market* marketNamed(const Catalogue& c, std::string_view name) {
  for (const Market* m : c.marketsByCountry("us")) {
    if (m->Name == name) return m;
  }
  return nullptr;
}

// The floors the line-ups are held to: the big pay-TV guides must number
// most of a household's playlist, the smaller free-to-air ones half of it.
double floorFor(std::string_view id) {
  return id == "gb-sky" || id == "gb-virgin" || id == "us-directv" ? 0.70 : 0.50;
}

TEST(ShippedCoverage, PlatformPresetsNumberARealisticPlaylist) {
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Catalogue& c = **loaded;
  int presets = 0;
  for (const Preset& p : c.presets()) {
    if (p.Platform.empty()) continue;
    ++presets;
    SCOPED_TRACE(p.ID);
    const auto path = fixtureDir() / (p.ID + ".txt");
    ASSERT_TRUE(std::filesystem::exists(path)) << "no coverage fixture " << path;
    const auto rows = readFixture(path);
    EXPECT_GE(rows.size(), 150u);
    EXPECT_LE(rows.size(), 300u);
    std::size_t numbered = 0, checked = 0;
    for (const Row& r : rows) {
      const Market* market = nullptr;
      if (!r.market.empty()) {
        market = marketNamed(c, r.market);
        ASSERT_NE(market, nullptr) << "line " << r.line << ": unknown market " << r.market;
      }
      const Hint h = p.hintText(r.name, market);
      const bool platformNumber = h.matched && h.number < p.unmatchedStart();
      if (platformNumber) ++numbered;
      if (r.want > 0) {
        ++checked;
        EXPECT_EQ(h, (Hint{r.want, true})) << "line " << r.line << ": " << r.name;
      } else if (r.want < 0) {
        ++checked;
        EXPECT_FALSE(platformNumber) << "line " << r.line << ": " << r.name << " got " << h.number;
      }
    }
    const double share = rows.empty() ? 0 : double(numbered) / double(rows.size());
    std::cout << "[ coverage ] " << std::left << std::setw(12) << p.ID << std::right << std::setw(4) << numbered
              << " of " << std::setw(3) << rows.size() << " names = " << std::setw(3) << int(share * 100 + 0.5)
              << " %  (" << checked << " checked rows)\n";
    EXPECT_GE(share, floorFor(p.ID));
  }
  EXPECT_EQ(presets, 9);
}

}  // namespace
}  // namespace veltrano::numbering
