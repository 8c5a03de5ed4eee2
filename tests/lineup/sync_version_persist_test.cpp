// A version the store cannot keep is not served: apps and the database must
// agree on what each version holds.
#include <gtest/gtest.h>

#include <fstream>

#include "lineup/playlist_state.h"
#include "store/sqlite.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

TEST(SyncVersionPersistTest, AnEditWhoseVersionCannotBeStoredChangesNothing) {
  testing::TempStore tmp;
  const auto m3u = (tmp.dir() / "list.m3u").string();
  const auto xml = (tmp.dir() / "epg.xml").string();
  std::ofstream(m3u) << "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\",A\nhttp://p.example/1.ts\n";
  std::ofstream(xml) << "<tv><channel id=\"a\"><display-name>A</display-name></channel></tv>";
  auto stateOwner = testing::makeState(m3u, xml, tmp.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  ASSERT_EQ(state.syncVersion(), 1);

  // The disk fills up: every write of the version fails from now on.
  {
    auto raw = store::Database::open((tmp.dir() / "test.db").string());
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_TRUE(raw->exec("CREATE TRIGGER full_insert BEFORE INSERT ON sync_state "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                          "CREATE TRIGGER full_update BEFORE UPDATE ON sync_state "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  }
  ASSERT_TRUE(tmp.db->UpsertDelta("a", {.DisplayName = std::string("Renamed")}).has_value());
  auto before = state.snapshot();

  auto r = state.recomputeDeltas();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("failed to persist sync version"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("disk is full"), std::string::npos) << r.error().message();
  auto after = state.snapshot();
  EXPECT_EQ(after.version, 1);
  EXPECT_EQ(after.deltas, before.deltas);  // the view in use is the one of version 1

  auto bumped = state.bumpSyncVersion();
  ASSERT_FALSE(bumped.has_value());
  EXPECT_EQ(state.syncVersion(), 1);
  EXPECT_EQ(tmp.db->GetSyncVersion().value(), std::optional<std::int64_t>(1));
}

TEST(SyncVersionPersistTest, ARestartWithTheSameSourcesAndEditsKeepsTheVersion) {
  testing::TempStore tmp;
  const auto m3u = (tmp.dir() / "list.m3u").string();
  const auto xml = (tmp.dir() / "epg.xml").string();
  std::ofstream(m3u) << "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\",A\nhttp://p.example/1.ts\n"
                        "#EXTINF:-1 tvg-id=\"b\",B\nhttp://p.example/2.ts\n";
  std::ofstream(xml) << "<tv><channel id=\"a\"><display-name>A</display-name></channel></tv>";
  {
    auto firstOwner = testing::makeState(m3u, xml, tmp.db.get());
    playlistState& first = *firstOwner;
    first.refresh();
    ASSERT_TRUE(tmp.db->UpsertDelta("a", {.DisplayName = std::string("Renamed")}).has_value());
    ASSERT_TRUE(first.recomputeDeltas().has_value());
    ASSERT_EQ(first.syncVersion(), 2);
  }
  auto restart = [&] {
    auto againOwner = testing::makeState(m3u, xml, tmp.db.get());
    playlistState& again = *againOwner;
    again.refresh();
    EXPECT_FALSE(again.snapshot().playlist->Entries.empty());
    return again.syncVersion();
  };
  // Same sources, same edits: the same document under the same version,
  // however often the server starts.
  EXPECT_EQ(restart(), 2);
  EXPECT_EQ(restart(), 2);
  EXPECT_EQ(tmp.db->GetSyncVersion().value(), std::optional<std::int64_t>(2));

  // An edit made while the server was down, then a changed source: each is
  // new content and gets a new version.
  ASSERT_TRUE(tmp.db->UpsertDelta("b", {.Hidden = true}).has_value());
  EXPECT_EQ(restart(), 3);
  std::ofstream(m3u, std::ios::app) << "#EXTINF:-1 tvg-id=\"c\",C\nhttp://p.example/3.ts\n";
  EXPECT_EQ(restart(), 4);
  EXPECT_EQ(restart(), 4);
}

}  // namespace
}  // namespace veltrano::lineup
