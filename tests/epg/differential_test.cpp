// The scanner against the pattern-based reference, on generated guides, on
// random splices of tricky fragments and on mutated guides; and malformed
// input that must neither crash nor make the work grow faster than the text.
#include <random>

#include <gtest/gtest.h>

#include "epg/guide_gen.h"
#include "epg/scan.h"
#include "epg/xmltv.h"
#include "support/xmltv_reference.h"
#include "support/log_capture.h"

namespace veltrano::epg {
namespace {

// Each text goes through expectSameAsReference, which runs the scanner and the reference on it,
// compares channels and programmes in order and returns the record count. The differential tests
// vary in how they build that text: a generated guide, fragments glued at random, or a guide with
// random edits. Their random engines have constant seeds, so a failing round can be repeated. The
// malformed tests use no reference: they check what is extracted from damaged input, and scanWork
// counts the bytes that scan::nextElement reports to a probe, so growth is judged without timing.
std::vector<Programme> items(const ProgrammeList& l) { return {l.begin(), l.end()}; }

// Returns how many records were found, so callers can tell the inputs
// exercised something.
std::size_t expectSameAsReference(const std::string& text) {
  auto channels = extractChannels(text);
  // The lists own the texts the programmes point into.
  auto got = ExtractProgrammes(text);
  auto want = reference::extractProgrammes(text);
  EXPECT_EQ(channels, reference::extractChannels(text)) << text;
  EXPECT_EQ(items(got), items(want)) << text;
  return channels.size() + got.size();
}

TEST(Differential, GeneratedGuide) {
  auto channels = testing::generateChannels(200, 1);
  std::string text = testing::generateGuide(channels, 400'000, 2);
  auto got = ExtractProgrammes(text);
  // Two empty results would also compare equal, so a floor on the count proves that the guide
  // yielded programmes.
  EXPECT_GT(got.size(), 900u);
  expectSameAsReference(text);
  EXPECT_EQ(extractChannels(text).size(), 200u);
}

const std::vector<std::string>& fragments() {
  // Near misses such as channelx sit beside real tags, half-open attributes and odd dates. C5 BF
  // is the long s and E2 84 AA the Kelvin sign, which Unicode case folding maps to s and k. Some
  // literals are split before "c>" because c is a hex digit and would otherwise be read as part of
  // the escape.
  static const std::vector<std::string> f = {
      "<channel", "<CHANNEL", "<Channel", "<channelx", "<channel-group", "<channel\n", "</channel>", "</CHANNEL>",
      "</channel >", "</channel", "<programme", "<PROGRAMME", "<programmes", "</programme>", "</Programme>",
      "<title>", "</title>", "<Title lang=\"en\">", "<titles>", "<sub-title>", "</sub-title>", "<desc>", "</desc>",
      "</DESC>", "<display-name>", "</display-name>", "<display-name lang=\"x\">", " id=\"x1\"", " id='s'",
      " ID = \"Y\"", " tvg-id=\"t\"", " id=\"", " channel=\"c\"", " CHANNEL=\"d\"", " channel='q'",
      " start=\"20261029183000 +0100\"", " start=\"20261029183000+0100\"", " start=\"20261029183000\"",
      " stop=\"20261029190000 -0030\"", " stop=\"20261029190000 +0100\"", " start=\"2026\"", ">", "<", "/>", "\"",
      "&amp;", "&amp;amp;", "&lt;", "&quot;", "<![CDATA[", "]]>", "text", "Name", " ", "\n", "\t",
      "\xC5\xBF", "<di\xC5\xBFplay-name>", "</di\xC5\xBFplay-name>", "<de\xC5\xBF" "c>", "</de\xC5\xBF" "c>",
      "\xE2\x84\xAA", "\xC3\xA9t\xC3\xA9", "\xC2\xA0", "_", "-", "=", " id\n=\n\"spread\nover\"",
      "\n  channel=\"multi\"\n", "\n start = \"20261029190000 +0100\"", "<programme><programme>", "<![CDATA[<title>]]>",
      " \xC5\xBFtart=\"20261029183000 +0100\"", " STOP=\"20261029190000 +0100\"",
      " stop=\"20261029190000\"", " start=\" 20261029183000 \"", " stop=\"20261029190000+01\"",
      " start=\"20261029183000 0100\"", " stop=\"20261329190000\"", "<tv>", "</tv>",
  };
  return f;
}

TEST(Differential, RandomSplicesOfTrickyFragments) {
  veltrano::testing::LogCapture quiet;  // most splices are cut-off guides
  std::mt19937 rng(11);
  const auto& f = fragments();
  int productive = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) text += f[rng() % f.size()];
    // Counts rounds that found at least one record, not the records themselves.
    productive += expectSameAsReference(text) > 0;
    // EXPECT failures do not end a test, so stop at the first bad round rather than print
    // thousands of long texts.
    if (HasFailure()) return;
  }
  EXPECT_GT(productive, 300);
}

TEST(Differential, MutatedGuides) {
  veltrano::testing::LogCapture quiet;
  auto channels = testing::generateChannels(20, 3);
  const std::string base = testing::generateGuide(channels, 20'000, 4);
  std::mt19937 rng(5);
  const auto& f = fragments();
  for (int round = 0; round < 300; ++round) {
    // Every round edits a fresh copy, so damage is limited to its own one to eight edits.
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      // Keeps the range inside the text: with 20,000 bytes, at 19,950 and a draw of 120, len
      // becomes 50. It may also be 0, which makes some edits do nothing.
      std::size_t len = std::min<std::size_t>(rng() % 200, text.size() - at);
      switch (rng() % 5) {
        case 0: text.erase(at, len); break;
        case 1: text.insert(at, text.substr(at, len)); break;
        case 2: text.insert(at, f[rng() % f.size()]); break;
        case 3:
          for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 32);
          }
          break;
        case 4: text.resize(at); break;
      }
      // A cut at position 0 or an erase of the whole text leaves nothing, and the next edit would
      // then compute a remainder by zero.
      if (text.empty()) text = "<tv/>";
    }
    expectSameAsReference(text);
    if (HasFailure()) return;
  }
}

TEST(Malformed, BinaryGarbageDoesNotCrash) {
  veltrano::testing::LogCapture quiet;
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    std::string text(1 + rng() % 5000, '\0');
    // About a quarter of the bytes are markup characters, so the garbage opens and closes things
    // often enough to get past the search for a tag.
    for (auto& c : text) c = static_cast<char>(rng() % 4 == 0 ? "<>/\"&"[rng() % 5] : rng());
    (void)extractChannels(text);
    auto list = ExtractProgrammes(text);
    for (const auto& p : list) EXPECT_FALSE(p.ChannelID.empty());
  }
  // Invalid UTF-8 inside values passes through byte for byte.
  auto list = ExtractProgrammes(std::string(
      "<programme start=\"20261029183000 +0100\" stop=\"20261029190000 +0100\" channel=\"\xff\"><title>\xfe\x80</title></programme>"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ChannelID, "\xff");
  EXPECT_EQ(list[0].Title, "\xfe\x80");
}

struct CountingProbe {
  // A pointer, because each nextElement call gets its own temporary probe and the sum has to
  // outlive it.
  std::size_t* total;
  void examined(std::size_t n) noexcept { *total += n; }
};

// Bytes examined while finding every element `name` and, inside each, the
// sub-element `inner` the way the reader does.
std::size_t scanWork(std::string_view text, std::string_view name, std::string_view inner) {
  std::size_t work = 0;
  std::size_t from = 0;
  scan::Element el;
  while (scan::nextElement(text, from, name, el, CountingProbe{&work})) {
    // Offsets in the inner search are relative to el.body, so it starts again at 0 for each outer
    // element.
    std::size_t f2 = 0;
    scan::Element sub;
    while (scan::nextElement(el.body, f2, inner, sub, CountingProbe{&work})) {
    }
  }
  return work;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Malformed, WorkStaysLinearWithoutClosingTags) {
  struct Case {
    const char* what;
    std::string unit;
    std::string_view name, inner;
  };
  const Case cases[] = {
      {"unclosed programmes", "<programme start=\"x\" channel=\"c\"><title>t</title>", "programme", "title"},
      {"repeated open tags", "<programme>", "programme", "title"},
      {"opening without '>'", "<programme ", "programme", "title"},
      {"unclosed titles in a closed programme", "<title>a<sub-title>", "title", "sub-title"},
      {"near-miss names", "<channelx><channel-", "channel", "display-name"},
      {"closing tags only", "</programme></channel>", "programme", "title"},
  };
  for (const auto& c : cases) {
    // The input grows fourfold between the two runs. Linear work grows about fourfold too and
    // passes the limit of 5, while quadratic work would grow about sixteenfold.
    std::size_t small = scanWork(repeat(c.unit, 20'000), c.name, c.inner);
    std::size_t large = scanWork(repeat(c.unit, 80'000), c.name, c.inner);
    std::size_t bytes = c.unit.size() * 80'000;
    // The ratio alone would accept a large constant cost, so this also caps the work at 8 examined
    // bytes per input byte: 7,040,000 for 80,000 copies of the 11-byte "<programme>".
    EXPECT_LE(large, 8 * bytes) << c.what;
    EXPECT_LE(large, 5 * small) << c.what;
  }
  // One programme whose body holds a huge run of unclosed sub-elements.
  std::string body = "<programme start=\"20261029183000 +0100\" stop=\"20261029190000 +0100\" channel=\"c\">" +
                     repeat("<title><desc><sub-title>", 100'000) + "</programme>";
  // The repeated unit is 24 bytes, so the body is about 2.4 MB of sub-elements that never close.
  EXPECT_LE(scanWork(body, "programme", "title"), 8 * body.size());
  auto list = ExtractProgrammes(body);
  ASSERT_EQ(list.size(), 1u);
  // A title without its closing tag counts as absent, yet the programme itself is kept.
  EXPECT_EQ(list[0].Title, "");
}

}  // namespace
}  // namespace veltrano::epg
