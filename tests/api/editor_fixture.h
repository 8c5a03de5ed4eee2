// A real route table over a small line-up loaded from fixture files, for the
// channel editor's HTTP tests, with raw access to the database file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/channels.h"
#include "api/playlist.h"
#include "store/sqlite.h"
#include "support/log_capture.h"
#include "support/router_server.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::server::testing {

// Live channels first, then a movie and an episode. " sports" differs from
// "Sports" only by case and a leading space.
inline constexpr const char* kEditorLineup =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"news.uk\" tvg-chno=\"3\" group-title=\"UK News\",News One UK\n"
    "http://provider.test/live/1.ts\n"
    "#EXTINF:-1 tvg-id=\"ukraine.tv\" tvg-chno=\"1\" group-title=\"World\",Ukraine Today\n"
    "http://provider.test/live/2.ts\n"
    "#EXTINF:-1 tvg-id=\"mn.tv\" group-title=\"Local\",MN HD\n"
    "http://provider.test/live/3.ts\n"
    "#EXTINF:-1 tvg-id=\"sport1.uk\" tvg-chno=\"2\" group-title=\"Sports\",Sport One\n"
    "http://provider.test/live/4.ts\n"
    "#EXTINF:-1 tvg-id=\"sport2.uk\" group-title=\" sports\",Sport Two\n"
    "http://provider.test/live/5.ts\n"
    "#EXTINF:-1 tvg-id=\"movie1\" group-title=\"VOD | Action\",News Movie (2001)\n"
    "http://provider.test/movie/u/p/6.mkv\n"
    "#EXTINF:-1 tvg-id=\"series1\" group-title=\"Series | Drama\",Drama S01E02\n"
    "http://provider.test/series/u/p/7.mp4\n";

class EditorAPITest : public ::testing::Test {
 protected:
  // `load`: refresh once before serving (otherwise the first load is pending).
  void start(bool load = true, std::string m3u = kEditorLineup, bool configured = true) {
    m3uPath = (tmp.dir() / "list.m3u").string();
    std::string xml = (tmp.dir() / "guide.xml").string();
    std::ofstream(m3uPath) << m3u;
    std::ofstream(xml) << "<tv></tv>";
    state = configured ? veltrano::testing::makeState(m3uPath, xml, tmp.db.get())
                       : veltrano::testing::makeState("", "", tmp.db.get());
    if (load) state->refresh();
    registerPlaylistRoutes(router, owners, *state, tmp.db.get());
    registerChannelsRoutes(router, owners, *tmp.db, *state);
    served = std::make_unique<veltrano::testing::RouterServer>(router);
  }
  void TearDown() override { served.reset(); }

  httplib::Result get(const std::string& path) { return served->client().Get(path); }
  httplib::Result post(const std::string& path, const std::string& body) {
    return served->client().Post(path, body, "application/json");
  }
  httplib::Result put(const std::string& path, const std::string& body) {
    return served->client().Put(path, body, "application/json");
  }
  httplib::Result patch(const std::string& path, const std::string& body) {
    return served->client().Patch(path, body, "application/json");
  }
  httplib::Result del(const std::string& path) { return served->client().Delete(path); }

  static nlohmann::json json(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

  // Content ids of a list reply, in order.
  std::vector<std::string> listIDs(const std::string& query) {
    auto r = get("/api/channels" + query);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << query << ": " << r->body;
    std::vector<std::string> ids;
    for (const auto& row : json(r)) ids.push_back(row["ContentID"].get<std::string>());
    return ids;
  }

  // Every row of a table as text, in a fixed order; NULL reads as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto db = store::Database::open((tmp.dir() / "test.db").string());
    EXPECT_TRUE(db) << db.error().message();
    std::vector<std::vector<std::string>> out;
    if (!db) return out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return out;
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      std::vector<std::string> row;
      for (int i = 0; i < st->columnCount(); ++i) row.push_back(st->isNull(i) ? "NULL" : st->text(i));
      out.push_back(std::move(row));
    }
    return out;
  }
  // The whole overlay table, timestamps included.
  std::vector<std::vector<std::string>> deltaRows() { return rows("SELECT * FROM playlist_deltas ORDER BY content_id"); }
  // The stored edits: the overlay columns of rows that carry any. A row
  // whose columns are all NULL edits nothing.
  std::vector<std::vector<std::string>> storedEdits() {
    return rows(
        "SELECT content_id, display_name, group_title, channel_number, hidden, favorite, logo_url, epg_id "
        "FROM playlist_deltas WHERE COALESCE(display_name, group_title, channel_number, hidden, favorite, "
        "logo_url, epg_id) IS NOT NULL ORDER BY content_id");
  }
  void exec(const std::string& sql) {
    auto db = store::Database::open((tmp.dir() / "test.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  veltrano::testing::LogCapture logs;
  veltrano::testing::TempStore tmp;
  std::string m3uPath;
  std::unique_ptr<lineup::playlistState> state;
  Router router;
  std::vector<std::shared_ptr<void>> owners;
  std::unique_ptr<veltrano::testing::RouterServer> served;
};

}  // namespace veltrano::server::testing
