// Two provider lists and a guide for edit/refresh race tests: each refresh
// between the lists changes the line-up, so an edit that a refresh loses
// shows.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lineup/playlist_state.h"
#include "lineup/served_playlist.h"
#include "lineup/sync_document.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::lineup::race {

constexpr int kChannels = 300;

// Two versions of the provider's list: the second renames every seventh
// channel and drops every eleventh, so each refresh changes the line-up.
inline std::string m3u(bool second) {
  std::string out = "#EXTM3U\n";
  for (int i = 0; i < kChannels; ++i) {
    if (second && i % 11 == 0) continue;
    std::string name = second && i % 7 == 0 ? fmt::format("Renamed {}", i) : fmt::format("Channel {}", i);
    out += fmt::format("#EXTINF:-1 tvg-id=\"ch{}.tv\" group-title=\"Group {}\",{}\nhttp://provider.test/live/{}.ts\n",
                       i, i % 5, name, i);
  }
  return out;
}

inline std::string xmltv() {
  std::string out = "<?xml version=\"1.0\"?><tv>";
  for (int i = 0; i < kChannels; i += 3) {
    out += fmt::format("<channel id=\"ch{}.tv\"><display-name>Channel {}</display-name></channel>", i, i);
    out += fmt::format(
        "<programme start=\"20261215060000 +0000\" stop=\"20261215070000 +0000\" channel=\"ch{}.tv\">"
        "<title>Show {}</title></programme>",
        i, i);
  }
  return out + "</tv>";
}

// The sync document from its channels on, so documents of different
// versions compare by content.
inline std::string withoutVersion(const std::string& doc) {
  auto at = doc.find(",\"channels\"");
  return at == std::string::npos ? doc : doc.substr(at);
}

// A store, the two lists and the guide written beside it, and a state that
// has loaded the first list.
struct RaceSources {
  testing::TempStore tmp;
  store::Store& db = *tmp.db;
  std::string listA = (tmp.dir() / "a.m3u").string();
  std::string listB = (tmp.dir() / "b.m3u").string();
  std::string guide = (tmp.dir() / "guide.xml").string();
  std::unique_ptr<playlistState> state;
  RaceSources() {
    std::ofstream(listA) << m3u(false);
    std::ofstream(listB) << m3u(true);
    std::ofstream(guide) << xmltv();
    state = testing::makeState(listA, guide, &db);
    state->refresh();
  }
};

// The M3U, the JSON playlist and the sync document served now equal those of a fresh start on
// the same database and sources.
inline void expectSameAsAFreshStart(const playlistState& state, store::Store& db) {
  auto [m3uSource, xmltvSource] = state.sourcesSnapshot();
  auto freshOwner = testing::makeState(m3uSource, xmltvSource, &db);
  playlistState& fresh = *freshOwner;
  fresh.refresh();
  auto served = state.snapshot();
  auto restarted = fresh.snapshot();
  EXPECT_EQ(servedM3U(served, {}, false), servedM3U(restarted, {}, false));
  EXPECT_EQ(servedPlaylistJson(served, {}), servedPlaylistJson(restarted, {}));
  EXPECT_EQ(withoutVersion(buildSyncDocument(served, {})), withoutVersion(buildSyncDocument(restarted, {})));
}

}  // namespace veltrano::lineup::race
