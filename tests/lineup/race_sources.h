// Two provider lists and a guide for edit/refresh race tests: each refresh
// between the lists changes the line-up, so an edit that a refresh loses
// shows.
#pragma once

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/temp_store.h"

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

// A store and the two lists and the guide written beside it.
struct RaceSources {
  testing::TempStore tmp;
  std::string listA = (tmp.dir() / "a.m3u").string();
  std::string listB = (tmp.dir() / "b.m3u").string();
  std::string guide = (tmp.dir() / "guide.xml").string();
  RaceSources() {
    std::ofstream(listA) << m3u(false);
    std::ofstream(listB) << m3u(true);
    std::ofstream(guide) << xmltv();
  }
};

}  // namespace veltrano::lineup::race
