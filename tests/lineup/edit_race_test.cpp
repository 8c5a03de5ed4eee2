// Edits racing refreshes: whatever the interleaving, the view served after
// both contains every stored edit, and an app polling the sync document never
// sees the version go backwards or the document change under one version.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lineup/playlist_state.h"
#include "lineup/served_playlist.h"
#include "lineup/sync_document.h"
#include "server/channels_api.h"
#include "support/log_capture.h"
#include "support/router_server.h"
#include "support/temp_store.h"

namespace veltrano::lineup {
namespace {

namespace fs = std::filesystem;

constexpr int kChannels = 300;

// Two versions of the provider's list: the second renames every seventh
// channel and drops every eleventh, so each refresh changes the line-up.
std::string m3u(bool second) {
  std::string out = "#EXTM3U\n";
  for (int i = 0; i < kChannels; ++i) {
    if (second && i % 11 == 0) continue;
    std::string name = second && i % 7 == 0 ? fmt::format("Renamed {}", i) : fmt::format("Channel {}", i);
    out += fmt::format("#EXTINF:-1 tvg-id=\"ch{}.tv\" group-title=\"Group {}\",{}\nhttp://provider.test/live/{}.ts\n",
                       i, i % 5, name, i);
  }
  return out;
}

std::string xmltv() {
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

std::string withoutVersion(const std::string& doc) {
  auto at = doc.find(",\"channels\"");
  return at == std::string::npos ? doc : doc.substr(at);
}

TEST(EditRace, EditsRacingRefreshesAreNeverLostAndVersionsStayHonest) {
  testing::TempStore tmp;
  store::Store& db = *tmp.db;
  const std::string listA = (tmp.dir() / "a.m3u").string();
  const std::string listB = (tmp.dir() / "b.m3u").string();
  const std::string guide = (tmp.dir() / "guide.xml").string();
  std::ofstream(listA) << m3u(false);
  std::ofstream(listB) << m3u(true);
  std::ofstream(guide) << xmltv();

  testing::LogCapture logs;
  playlistState state(listA, guide, &db);
  state.refresh();
  ASSERT_EQ(state.snapshot().playlist->Entries.size(), static_cast<std::size_t>(kChannels));

  constexpr int kEditors = 3;
  constexpr int kEditsEach = 80;
  constexpr int kRefreshes = 25;
  std::atomic<int> editorsLeft{kEditors};
  std::atomic<bool> refreshing{true};
  std::vector<std::string> failures;
  std::mutex failuresMu;
  auto fail = [&](std::string why) {
    std::lock_guard lock(failuresMu);
    failures.push_back(std::move(why));
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kEditors; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kEditsEach; ++i) {
        int ch = static_cast<int>(rng() % kChannels);
        playlist::Delta d;
        d.DisplayName = fmt::format("Edit {}-{}", t, i);
        if (i % 4 == 0) d.Hidden = (i % 8 == 0);
        if (i % 3 == 0) d.ChannelNumber = 1000 + t * 100 + i;
        if (auto r = db.UpsertDelta(fmt::format("ch{}.tv", ch), d); !r) fail(r.error().message());
        if (i % 20 == 10) {
          auto r = db.SetHiddenCategories("live", {fmt::format("Group {}", i % 5)});
          if (!r) fail(r.error().message());
        }
        if (auto r = state.recomputeDeltas(); !r) fail(r.error().message());
      }
      --editorsLeft;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRefreshes; ++i) {
      // Every third refresh reads unchanged sources; the others switch lists.
      if (i % 3 == 2) {
        state.refresh();
      } else {
        state.setSources(i % 2 == 0 ? listB : listA, guide);
      }
    }
    refreshing = false;
  });

  // The poller: one document per version, versions never going back.
  std::map<std::int64_t, std::string> seen;
  std::int64_t last = -1;
  int polls = 0;
  while (editorsLeft.load() > 0 || refreshing.load()) {
    auto snap = state.snapshot();
    if (snap.version < last) fail(fmt::format("version went back from {} to {}", last, snap.version));
    last = snap.version;
    std::string doc = buildSyncDocument(snap, {});
    auto [it, fresh] = seen.emplace(snap.version, doc);
    if (!fresh && it->second != doc) fail(fmt::format("document changed under version {}", snap.version));
    ++polls;
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(failures.empty()) << failures.front() << " (and " << failures.size() - 1 << " more)";

  // The served line-up equals that of a fresh start on the same database.
  auto [m3uSource, xmltvSource] = state.sourcesSnapshot();
  playlistState fresh(m3uSource, xmltvSource, &db);
  fresh.refresh();
  auto servedSnap = state.snapshot();
  auto freshSnap = fresh.snapshot();
  EXPECT_EQ(servedM3U(servedSnap, {}, false), servedM3U(freshSnap, {}, false));
  EXPECT_EQ(servedPlaylistJson(servedSnap, {}), servedPlaylistJson(freshSnap, {}));
  EXPECT_EQ(withoutVersion(buildSyncDocument(servedSnap, {})), withoutVersion(buildSyncDocument(freshSnap, {})));
  // And every stored edit is in it.
  auto stored = db.GetDeltas();
  ASSERT_TRUE(stored.has_value());
  for (const auto& [id, d] : *stored) {
    auto it = servedSnap.deltas->find(id);
    ASSERT_NE(it, servedSnap.deltas->end()) << id;
    EXPECT_EQ(it->second.DisplayName, d.DisplayName) << id;
  }
  EXPECT_GT(polls, 0);
  RecordProperty("polls", polls);
}

// The same race driven through the editor's routes: patches, bulk actions
// and category switches answered while refreshes switch lists. Every edit's
// answer is a success, the last value each channel was given is the stored
// one, and the served view equals a fresh start on the same database.
TEST(EditRace, EditorRoutesRacingRefreshesLoseNothing) {
  testing::TempStore tmp;
  store::Store& db = *tmp.db;
  const std::string listA = (tmp.dir() / "a.m3u").string();
  const std::string listB = (tmp.dir() / "b.m3u").string();
  const std::string guide = (tmp.dir() / "guide.xml").string();
  std::ofstream(listA) << m3u(false);
  std::ofstream(listB) << m3u(true);
  std::ofstream(guide) << xmltv();

  testing::LogCapture logs;
  playlistState state(listA, guide, &db);
  state.refresh();
  server::Router router;
  std::vector<std::shared_ptr<void>> owners;
  server::registerChannelsRoutes(router, owners, db, state);
  testing::RouterServer served(router);

  constexpr int kEditors = 3;
  constexpr int kEditsEach = 40;
  std::atomic<int> editorsLeft{kEditors};
  std::vector<std::string> failures;
  std::mutex failuresMu;
  auto fail = [&](std::string why) {
    std::lock_guard lock(failuresMu);
    failures.push_back(std::move(why));
  };
  // Each editor owns the channels whose number is its own modulo kEditors,
  // so the last name each channel was given is known.
  std::vector<std::map<std::string, std::string>> lastNames(kEditors);

  std::vector<std::thread> threads;
  for (int t = 0; t < kEditors; ++t) {
    threads.emplace_back([&, t] {
      auto client = served.client();
      std::mt19937 rng(99 + t);
      auto call = [&](const std::string& path, const std::string& body) {
        auto r = client.Post(path, body, "application/json");
        if (!r || r->status != 200) {
          fail(fmt::format("{} {}: {}", path, body, r ? std::to_string(r->status) + " " + r->body : "no answer"));
        }
      };
      for (int i = 0; i < kEditsEach; ++i) {
        int ch = static_cast<int>(rng() % (kChannels / kEditors)) * kEditors + t;
        std::string id = fmt::format("ch{}.tv", ch);
        std::string name = fmt::format("Route {}-{}", t, i);
        call("/api/channels/patch", fmt::format(R"({{"changes":{{"{}":{{"displayName":"{}"}}}}}})", id, name));
        lastNames[t][id] = name;
        if (i % 5 == 1) {
          call("/api/channels/bulk", fmt::format(R"({{"contentIds":["{}"],"action":"{}"}})", id,
                                                 i % 2 == 0 ? "hide" : "favorite"));
        }
        if (i % 10 == 3) {
          call("/api/editor/categories",
               fmt::format(R"({{"type":"live","names":["Group {}"],"hidden":{}}})", i % 5, i % 20 == 3));
        }
      }
      --editorsLeft;
    });
  }
  std::thread refresher([&] {
    int i = 0;
    while (editorsLeft.load() > 0) {
      state.setSources(i++ % 2 == 0 ? listB : listA, guide);
    }
  });
  for (auto& t : threads) t.join();
  refresher.join();
  ASSERT_TRUE(failures.empty()) << failures.front() << " (and " << failures.size() - 1 << " more)";

  auto stored = db.GetDeltas();
  ASSERT_TRUE(stored.has_value());
  auto servedSnap = state.snapshot();
  for (const auto& names : lastNames) {
    for (const auto& [id, name] : names) {
      ASSERT_TRUE(stored->contains(id)) << id;
      EXPECT_EQ(stored->at(id).DisplayName, name) << id;
      auto it = servedSnap.deltas->find(id);
      ASSERT_NE(it, servedSnap.deltas->end()) << id;
      EXPECT_EQ(it->second.DisplayName, name) << id;
    }
  }
  auto [m3uSource, xmltvSource] = state.sourcesSnapshot();
  playlistState fresh(m3uSource, xmltvSource, &db);
  fresh.refresh();
  auto freshSnap = fresh.snapshot();
  EXPECT_EQ(servedM3U(servedSnap, {}, false), servedM3U(freshSnap, {}, false));
  EXPECT_EQ(withoutVersion(buildSyncDocument(servedSnap, {})), withoutVersion(buildSyncDocument(freshSnap, {})));
}

}  // namespace
}  // namespace veltrano::lineup
