// Edits racing refreshes: whatever the interleaving, the view served after
// both contains every stored edit, and an app polling the sync document never
// sees the version go backwards or the document change under one version.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lineup/playlist_state.h"
#include "lineup/race_sources.h"
#include "lineup/served_playlist.h"
#include "lineup/sync_document.h"
#include "support/log_capture.h"

namespace veltrano::lineup {
namespace {

using namespace race;

TEST(EditRace, EditsRacingRefreshesAreNeverLostAndVersionsStayHonest) {
  testing::LogCapture logs;
  RaceSources sources;
  store::Store& db = sources.db;
  playlistState& state = *sources.state;
  const std::string& listA = sources.listA;
  const std::string& listB = sources.listB;
  const std::string& guide = sources.guide;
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

  expectSameAsAFreshStart(state, db);
  // And every stored edit is in the served line-up.
  auto servedSnap = state.snapshot();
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

}  // namespace
}  // namespace veltrano::lineup
