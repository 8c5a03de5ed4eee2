// Stream health through the real server: a channel whose first stream dies
// plays from its backup once the checks after a refresh have run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "e2e/server_process.h"
#include "health/stream_server.h"
#include "support/fixture_http_server.h"

namespace veltrano::e2e {
namespace {

using testing::FixtureHttpServer;
using testing::StreamServer;
using Kind = StreamServer::Kind;

// Sets up a playlist whose addresses point at a local stream server, then runs the real server
// twice on one database: first with the stream checks, then without them. Nothing may be read in
// the first run until the checks are logged as finished, because the failover shows in the served
// playlist only after that. The helper that starts a process also stores its port, and the one
// that reads the served address uses that port, so it talks to the latest process.
class HealthProcessTest : public ::testing::Test {
 protected:
  HealthProcessTest() {
    streams.set("/dead.ts", {.kind = Kind::Answer, .status = 404});
    // The backup turns away HEAD requests, so a check that relied on HEAD alone would take it for
    // dead too. The body is the length of one MPEG transport stream packet, 188 bytes, filled with
    // the sync byte 0x47.
    streams.set("/backup.ts", {.kind = Kind::RefuseHead, .body = std::string(188, '\x47')});
    streams.set("/news.ts", {.kind = Kind::Answer, .status = 200});
    // The first two entries share abc.uk and form one group, with the dead address first and the
    // backup second. News is a group of its own, which makes the 2 groups expected below.
    sources.set("/list.m3u", {.body = "#EXTM3U\n"
                                      "#EXTINF:-1 tvg-id=\"abc.uk\" group-title=\"UK\",ABC\n" +
                                      streams.url("/dead.ts") +
                                      "\n"
                                      "#EXTINF:-1 tvg-id=\"abc.uk\" group-title=\"UK\",ABC (backup)\n" +
                                      streams.url("/backup.ts") +
                                      "\n"
                                      "#EXTINF:-1 tvg-id=\"news.uk\" group-title=\"UK\",News\n" +
                                      streams.url("/news.ts") + "\n"});
    sources.set("/epg.xml", {.body = "<tv><channel id=\"abc.uk\"><display-name>ABC</display-name></channel></tv>"});
  }

  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra) {
    // The database path is the same on each call, so a second run finds what the first one stored.
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-db", (dir.path() / "db" / "veltrano.db").string(),
                                     "-no-mdns", "-m3u", sources.url("/list.m3u"), "-xmltv", sources.url("/epg.xml")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ServerProcess>(dir.path(), args);
    port = portOf(p->waitForAddress());
    EXPECT_GT(port, 0) << p->err();
    return p;
  }

  // The address the served M3U gives the channel abc.uk.
  std::string servedABC() {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    auto res = http.Get("/api/playlist.m3u");
    // These texts can't equal a stream address, so a failed comparison shows what went wrong.
    if (!res || res->status != 200) return "no answer";
    const std::string& m3u = res->body;
    auto at = m3u.find("tvg-id=\"abc.uk\"");
    if (at == std::string::npos) return "no channel";
    // The address is taken from the line right after the #EXTINF line that holds the id.
    auto line = m3u.find('\n', at) + 1;
    return m3u.substr(line, m3u.find('\n', line) - line);
  }

  TempDir dir;
  StreamServer streams;
  FixtureHttpServer sources;
  int port = 0;
};

TEST_F(HealthProcessTest, ADeadFirstStreamIsReplacedByItsBackupAfterTheChecks) {
  auto server = start({"-stream-health-checks"});
  ASSERT_TRUE(server->waitForLog("health: checks finished for 2 group(s) in ")) << server->err();
  EXPECT_NE(server->err().find("health: abc.uk primary unreachable, failed over to backup #1"), std::string::npos);
  EXPECT_EQ(servedABC(), streams.url("/backup.ts"));

  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/api/stream-health");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["lastRound"]["groups"], 2);
  EXPECT_EQ(doc["lastRound"]["onBackup"], 1);
  // Only the channel on its backup is listed. News plays from its first address and does not
  // appear.
  ASSERT_EQ(doc["channels"].size(), 1u) << res->body;
  EXPECT_EQ(doc["channels"][0]["contentId"], "abc.uk");
  EXPECT_EQ(doc["channels"][0]["state"], "backup");
  EXPECT_EQ(doc["channels"][0]["backup"], 1);
  EXPECT_TRUE(doc["channels"][0]["since"].is_string());
  // The old process must be gone before the next start: the assignment below launches the new one
  // before it destroys the old object, and both use the same database.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->err();

  // The record stays in the database, but without the checks it serves
  // nothing: the channel gets its own first address again.
  server = start({});
  ASSERT_TRUE(server->waitForLog("playlist refresh: finished in ")) << server->err();
  EXPECT_EQ(servedABC(), streams.url("/dead.ts"));
  // This log belongs to the second process alone, so a "health: " line would mean the checks ran
  // without the flag.
  EXPECT_EQ(server->err().find("health: "), std::string::npos) << server->err();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

}  // namespace
}  // namespace veltrano::e2e
