// What a start and a stop leave behind, through the real server process:
// one server per database, a restart that keeps the sync version when
// nothing changed, and no child process alive after the server is gone.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/server_process.h"
#include "epg/decompress.h"
#include "platform/credential_store.h"
#include "store/store.h"
#include "support/fixture_http_server.h"
#include "support/wait.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FixtureHttpServer;

const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"one.uk\" group-title=\"UK\",One\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"two.uk\" group-title=\"UK\",Two\n"
    "http://provider.example/live/u/p/2.ts\n";

const char* kXMLTV = "<tv><channel id=\"one.uk\"><display-name>One</display-name></channel></tv>";

std::unique_ptr<ServerProcess> startServer(const fs::path& root, const fs::path& db, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-db", db.string(), "-no-mdns"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ServerProcess>(root, args);
}

std::int64_t servedVersion(int port) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30, 0);
  http.set_decompress(false);
  auto r = http.Get("/api/sync/playlist");
  if (!r || r->status != 200) return -1;
  auto body = epg::gunzip(r->body);
  if (!body) return -1;
  return nlohmann::json::parse(*body)["version"].get<std::int64_t>();
}

TEST(LifecycleProcessTest, ASecondServerOnTheSameDatabaseIsRefused) {
  TempDir dir;
  const fs::path db = dir.path() / "veltrano.db";
  auto first = startServer(dir.path(), db);
  const int port = portOf(first->waitForAddress());
  ASSERT_GT(port, 0) << first->err();

  // Its own home, so only the database is shared.
  auto second = startServer(dir.path() / "second", db);
  EXPECT_EQ(second->wait(), 1) << second->err();
  EXPECT_NE(second->err().find("another veltrano-server is using " + db.string() + " (process " +
                               std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second->err();
  EXPECT_EQ(second->err().find("listening on"), std::string::npos) << second->err();

  // The first one is untouched and still serves; once it is gone the
  // database is free again.
  httplib::Client http("127.0.0.1", port);
  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0) << first->err();
  auto third = startServer(dir.path() / "third", db);
  EXPECT_GT(portOf(third->waitForAddress()), 0) << third->err();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(), 0) << third->err();
}

TEST(LifecycleProcessTest, ARestartWithTheSameSourcesKeepsTheSyncVersion) {
  TempDir dir;
  const fs::path db = dir.path() / "db" / "veltrano.db";
  FixtureHttpServer src;
  src.set("/list.m3u", {.body = kM3U});
  src.set("/epg.xml", {.body = kXMLTV});
  auto run = [&](std::vector<std::string> extra) {
    auto s = startServer(dir.path(), db, std::move(extra));
    int port = portOf(s->waitForAddress());
    EXPECT_TRUE(s->waitForLog("playlist refresh: finished in")) << s->err();
    std::int64_t version = servedVersion(port);
    std::string log = s->err();
    s->signal(SIGTERM);
    EXPECT_EQ(s->wait(), 0) << s->err();
    return std::pair{version, log};
  };

  auto [first, firstLog] = run({"-m3u", src.url("/list.m3u"), "-xmltv", src.url("/epg.xml")});
  EXPECT_EQ(first, 1) << firstLog;
  // The stored sources, unchanged: the same version, and no new one logged.
  auto [again, againLog] = run({});
  EXPECT_EQ(again, 1) << againLog;
  EXPECT_EQ(againLog.find("playlist refresh: version"), std::string::npos) << againLog;

  // An edit stored while the server was down is new content.
  {
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>((dir.path() / "config" / "veltrano").string());
    auto store = store::Store::Open(db.string(), opts);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->UpsertDelta("one.uk", {.DisplayName = std::string("Renamed")}).has_value());
  }
  auto [edited, editedLog] = run({});
  EXPECT_EQ(edited, 2) << editedLog;
  auto [last, lastLog] = run({});
  EXPECT_EQ(last, 2) << lastLog;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Processes whose process group is `pgid`, zombies aside (nobody may reap
// orphans in a container).
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, group = 0;
    fields >> state >> ppid >> group;
    if (state != "Z" && group == pgid) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(LifecycleProcessTest, NoChildOutlivesTheServerWhenACaptureHangs) {
  TempDir dir;
  // A media tool stuck on a source that never answers: it ignores the
  // interrupt a stop sends, as a tool blocked in a connect does.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path pids = dir.path() / "capture-pids";
  {
    std::ofstream ffmpeg(bin / "ffmpeg");
    ffmpeg << "#!/bin/sh\n"
              "if [ \"$1\" = -version ]; then echo 'ffmpeg version 6.0-hang'; exit 0; fi\n"
              "trap '' INT TERM\n"
              "echo $$ >> '" << pids.string() << "'\n"
              "while :; do sleep 1; done\n";
    std::ofstream ffprobe(bin / "ffprobe");
    ffprobe << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);
  PortHolder deadSource;  // listens, never accepts
  ASSERT_TRUE(deadSource.ok());

  auto s = startServer(dir.path(), dir.path() / "veltrano.db",
                       {"-recordings-dir", (dir.path() / "recordings").string(), "-recording-tick", "1s", "-ffmpeg",
                        (bin / "ffmpeg").string()});
  const int port = portOf(s->waitForAddress());
  ASSERT_GT(port, 0) << s->err();
  auto now = std::chrono::system_clock::now();
  nlohmann::json rule = {{"name", "Stuck"},
                         {"type", "ONCE"},
                         {"channelId", "ch1"},
                         {"streamUrl", "http://127.0.0.1:" + std::to_string(deadSource.port()) + "/live.ts"},
                         {"startAt", rfc3339(now - 5s)},
                         {"endAt", rfc3339(now + 10min)}};
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30, 0);
  auto created = http.Post("/api/rules", rule.dump(), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  ASSERT_TRUE(testing::waitUntil([&] { return !readFile(pids).empty(); })) << s->err();
  const pid_t capture = std::stoi(readFile(pids));
  ASSERT_FALSE(groupMembers(capture).empty());

  s->signal(SIGTERM);
  EXPECT_NE(s->wait(), -1) << s->err();
  // Killed with the server, and the tool's own children with it.
  EXPECT_TRUE(testing::waitUntil([&] { return groupMembers(capture).empty(); }))
      << "left running: " << ::testing::PrintToString(groupMembers(capture)) << "\n"
      << s->err();
}

}  // namespace
}  // namespace veltrano::e2e
