// The edit/refresh race driven through the editor's routes.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lineup/playlist_state.h"
#include "lineup/race_sources.h"
#include "api/channels.h"
#include "support/log_capture.h"
#include "support/router_server.h"

namespace veltrano::server {
namespace {

using namespace lineup::race;
using lineup::playlistState;

// Patches, bulk actions and category switches answered while refreshes
// switch lists. Every edit's answer is a success, the last value each channel
// was given is the stored one, and the served view equals a fresh start on
// the same database.
TEST(EditRace, EditorRoutesRacingRefreshesLoseNothing) {
  testing::LogCapture logs;
  RaceSources sources;
  store::Store& db = sources.db;
  playlistState& state = *sources.state;
  const std::string& listA = sources.listA;
  const std::string& listB = sources.listB;
  const std::string& guide = sources.guide;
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
  expectSameAsAFreshStart(state, db);
}

}  // namespace
}  // namespace veltrano::server
