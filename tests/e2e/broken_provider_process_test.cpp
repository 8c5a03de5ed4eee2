// A broken provider through the real server process: the line-up survives a
// restart during an outage, read limits come from the command line, the
// database stays private and an edit whose version cannot be stored fails.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/server_process.h"
#include "epg/decompress.h"
#include "store/sqlite.h"
#include "support/fixture_http_server.h"

namespace veltrano::e2e {
namespace {

using testing::FixtureHttpServer;

const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One HD\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"itv1.uk\" group-title=\"UK\",ITV 1\n"
    "http://provider.example/live/u/p/2.ts\n";

const char* kXMLTV =
    "<tv><channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel>"
    "<programme start=\"20261215060000 +0100\" stop=\"20261215070000 +0100\" channel=\"bbc1.uk\">"
    "<title>Breakfast</title></programme></tv>";

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

struct Server {
  TempDir dir;
  fs::path db = dir.path() / "db" / "veltrano.db";
  std::vector<std::string> extra;
  std::unique_ptr<ServerProcess> proc;
  std::unique_ptr<httplib::Client> http;

  explicit Server(std::vector<std::string> args) : extra(std::move(args)) {}
  ~Server() { stop(); }
  void start() {
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-db", db.string(), "-no-mdns"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<ServerProcess>(dir.path(), args);
    int port = portOf(proc->waitForAddress());
    ASSERT_GT(port, 0) << proc->err();
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    http->set_read_timeout(30, 0);
    http->set_decompress(false);  // the sync document is read as sent
  }
  void stop() {
    if (!proc) return;
    proc->signal(SIGTERM);
    proc->wait();
    proc.reset();
  }
  std::string m3u() {
    auto r = http->Get("/api/playlist.m3u");
    return r && r->status == 200 ? r->body : std::string();
  }
  std::int64_t syncVersion() {
    auto r = http->Get("/api/sync/playlist");
    if (!r || r->status != 200) return -1;
    auto doc = epg::gunzip(r->body);
    if (!doc) return -1;
    return nlohmann::json::parse(*doc)["version"].get<std::int64_t>();
  }
};

TEST(BrokenProviderProcessTest, ARestartDuringAnOutageServesTheSavedLineUpFromPrivateFiles) {
  FixtureHttpServer provider;
  provider.set("/list.m3u", {.body = kM3U});
  provider.set("/epg.xml", {.body = kXMLTV});
  Server s({"-m3u", provider.url("/list.m3u"), "-xmltv", provider.url("/epg.xml")});
  s.start();
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: version 1 — +2 -0 ~0 channels")) << s.proc->err();
  ASSERT_NE(s.m3u().find("BBC One HD"), std::string::npos);
  EXPECT_EQ(modeOf(s.db), 0600u);
  EXPECT_EQ(modeOf(s.db.parent_path()), 0700u);
  EXPECT_EQ(modeOf(s.proc->dataDir()), 0700u);
  EXPECT_EQ(modeOf(s.db.string() + "-saved-sources"), 0600u);
  s.stop();

  provider.set("/list.m3u", {.status = 503, .body = "<html>down for maintenance</html>"});
  s.start();
  ASSERT_TRUE(s.proc->waitForLog("using the saved copy of the last good sources")) << s.proc->err();
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: finished in")) << s.proc->err();
  EXPECT_NE(s.m3u().find("BBC One HD"), std::string::npos) << s.proc->err();
  EXPECT_NE(s.proc->err().find("Service Unavailable"), std::string::npos);
}

TEST(BrokenProviderProcessTest, ReadLimitsComeFromTheCommandLine) {
  FixtureHttpServer provider;
  provider.set("/list.m3u", {.body = kM3U});
  provider.set("/epg.xml", {.body = kXMLTV});
  Server s({"-m3u", provider.url("/list.m3u"), "-xmltv", provider.url("/epg.xml"), "-max-playlist-bytes", "64"});
  s.start();
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: finished in")) << s.proc->err();
  EXPECT_NE(s.proc->err().find("exceeds the limit of 64 bytes (keeping last-known-good)"), std::string::npos)
      << s.proc->err();
  EXPECT_EQ(s.m3u().find("BBC One HD"), std::string::npos);
  s.stop();

  TempDir other;
  ServerProcess bad(other.path(), {"-no-mdns", "-max-guide-bytes", "0"});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err().find("invalid value \"0\" for flag -max-guide-bytes: must be positive"), std::string::npos)
      << bad.err();
}

TEST(BrokenProviderProcessTest, AnEditWhoseVersionCannotBeStoredAnswers500AndKeepsTheVersion) {
  TempDir files;
  { std::ofstream(files.path() / "list.m3u") << kM3U; }
  { std::ofstream(files.path() / "epg.xml") << kXMLTV; }
  Server s({"-m3u", (files.path() / "list.m3u").string(), "-xmltv", (files.path() / "epg.xml").string()});
  s.start();
  ASSERT_TRUE(s.proc->waitForLog("playlist refresh: finished in")) << s.proc->err();
  const std::int64_t version = s.syncVersion();
  ASSERT_GT(version, 0);

  // The disk fills up under the running server.
  {
    auto raw = store::Database::open(s.db.string());
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_TRUE(raw->exec("PRAGMA busy_timeout = 5000;"
                          "CREATE TRIGGER full_insert BEFORE INSERT ON sync_state "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                          "CREATE TRIGGER full_update BEFORE UPDATE ON sync_state "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  }
  auto put = s.http->Put("/api/numbering", R"({"presetId":"uk-familiar","marketId":""})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 500) << put->body;
  EXPECT_NE(put->body.find("failed to persist sync version"), std::string::npos) << put->body;
  EXPECT_EQ(s.syncVersion(), version);
}

}  // namespace
}  // namespace veltrano::e2e
