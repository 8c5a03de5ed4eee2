// The served guide of real provider samples, checked by the tools media
// servers and guide grabbers use: the XMLTV DTD (xmllint) and, where the
// source's own ids follow its conventions, tv_validate_file.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "lineup/guide_document.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDTD = "/usr/share/xmltv/xmltv.dtd";

std::string readSample(const std::string& name) {
  std::ifstream in(std::string(VELTRANO_REALDATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A playlist naming every channel of a guide, for a guide that came alone.
std::string playlistFor(const std::string& guide) {
  std::string m3u = "#EXTM3U\n";
  const std::string open = "<channel id=\"";
  for (auto at = guide.find(open); at != std::string::npos; at = guide.find(open, at + 1)) {
    auto from = at + open.size();
    std::string id = guide.substr(from, guide.find('"', from) - from);
    m3u += "#EXTINF:-1 tvg-id=\"" + id + "\"," + id + "\nhttp://127.0.0.1:9/" + id + ".ts\n";
  }
  return m3u;
}

core::RunResult runTool(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  core::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = std::move(env);
  cmd.stderrMode = core::StderrMode::Combined;
  auto r = core::run(core::Context::background().withTimeout(300s), std::move(cmd));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : core::RunResult{};
}

struct Sample {
  const char* playlist;  // null: a playlist of every guide channel
  const char* guide;
  bool conventionalIDs;  // the guide's own ids pass tv_validate_file's checks
};

class RealGuideTest : public ::testing::TestWithParam<Sample> {};

TEST_P(RealGuideTest, ServedGuideIsValidXmltvWithEveryElement) {
  const Sample& s = GetParam();
  if (!std::filesystem::exists(std::string(VELTRANO_REALDATA_DIR) + "/" + s.guide)) {
    GTEST_SKIP() << "no real samples at " << VELTRANO_REALDATA_DIR;
  }
  ASSERT_TRUE(std::filesystem::exists(kDTD)) << "scripts/install-deps installs xmltv-util";
  testing::LogCapture logs;
  testing::TempStore tmp;
  const std::string guide = readSample(s.guide);
  auto m3u = (tmp.dir() / "list.m3u").string();
  auto xml = (tmp.dir() / "guide.xml").string();
  std::ofstream(m3u) << (s.playlist != nullptr ? readSample(s.playlist) : playlistFor(guide));
  std::ofstream(xml) << guide;
  auto stateOwner = testing::makeState(m3u, xml, tmp.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  auto snap = state.snapshot();
  ASSERT_FALSE(snap.programmes->empty());

  // The samples are from August 2026: a window from its start holds them all.
  auto from = core::parseRFC3339("2026-08-01T00:00:00Z");
  ASSERT_TRUE(from.has_value());
  for (bool allChannels : {false, true}) {
    SCOPED_TRACE(allChannels ? "all channels" : "channels with programmes");
    std::string doc = buildGuideDocument(snap, {}, false, guideWindow(*from, std::nullopt), allChannels);
    auto out = (tmp.dir() / "served.xml").string();
    std::ofstream(out, std::ios::binary) << doc;

    auto dtd = runTool({"xmllint", "--noout", "--dtdvalid", kDTD, out});
    EXPECT_TRUE(dtd.status.success()) << dtd.out.substr(0, 4000);
    if (s.conventionalIDs && !allChannels) {
      auto grab = runTool({"tv_validate_file", out}, {"XMLTV_SUPPLEMENT=/usr/share/xmltv"});
      EXPECT_TRUE(grab.status.success()) << grab.out.substr(0, 4000);
      EXPECT_EQ(grab.out.find("error"), std::string::npos) << grab.out.substr(0, 4000);
    }
    if (s.playlist == nullptr) {
      // Every channel is served, so every element of the source arrives.
      auto programmes = [](std::string_view text) { return text.substr(std::min(text.find("<programme "), text.size())); };
      for (const char* element : {"<programme ", "<title", "<category", "<episode-num", "<icon", "<desc", "<sub-title"}) {
        EXPECT_EQ(countOf(programmes(doc), element), countOf(programmes(guide), element))
            << element;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, RealGuideTest,
                         ::testing::Values(Sample{"m3u-cn-burningc4.m3u", "xmltv-cn-burningc4.xml", false},
                                           Sample{"m3u-th-akkradet.m3u", "xmltv-th-akkradet.xml", false},
                                           Sample{nullptr, "xmltv-ie-freeview.xml", true}));

}  // namespace
}  // namespace veltrano::lineup
