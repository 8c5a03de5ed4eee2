// The recorder end to end, through HTTP only, against the real server
// binary, real ffmpeg and a live stream on 127.0.0.1: a provider with a
// connection limit, a daily-time rule captured at its time and kept to the
// latest one, download with ranges, stop, delete, reveal, the capture
// limits, and a restart in the middle of a capture.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "core/text.h"
#include "e2e/server_process.h"
#include "recording/media_support.h"

namespace veltrano::e2e {
namespace {

using json = nlohmann::json;
using recording::testing::Media;
using recording::testing::StreamRelay;
using namespace std::chrono_literals;

// Whole seconds, with the fraction cut off, to match the resolution of both time formats below.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats in UTC with a fixed "+0000" offset, so the text means the same instant whatever the
// local zone is. A time of 0 gives "19700101000000 +0000", 20 characters, which fits buf with its
// terminator.
std::string xmltvTime(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
  return buf;
}

// UTC with a literal Z and no fraction: 1900000000 gives "2030-03-17T17:46:40Z". Besides rule
// bodies, tests build expected episode keys from this text, so its form must stay equal to the one
// the server puts in a key.
std::string rfc3339(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Walks PATH from left to right and returns the first entry that exists. When nothing is found the
// bare name comes back, leaving the lookup to whoever runs it.
std::string which(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = fs::path(dir) / name;
    if (fs::exists(p)) return p.string();
  }
  return name;
}

// Process ids of ffmpeg runs whose arguments name `path`.
std::vector<pid_t> ffmpegWriting(const std::string& path) {
  // Scans /proc, so it also finds ffmpeg processes whose parent server has been killed. The
  // restart test depends on that.
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only directories with all-digit names are processes; the rest of /proc is passed over, which
    // also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile(e.path() / "cmdline");
    if (cmd.find("ffmpeg") == std::string::npos) continue;
    // A zombie has exited and writes nothing, so it must not count. The state letter sits two
    // characters after the last ')', as in "812 (ffmpeg) Z 1"; searching from the end copes with a
    // program name that itself holds a parenthesis.
    std::string stat = readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    // Arguments in cmdline each end in a NUL. Including it in the search makes the path the end of
    // an argument, so "/r/a.mp4" does not match a run that writes "/r/a.mp4.tmp".
    if (cmd.find(path + std::string(1, '\0')) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Percent-encodes a path segment.
std::string segment(std::string_view s) { return core::percentEncode(s); }

// Gives each test its own temporary root, a guide server inside the test process, and a relay that
// plays the live stream. A test calls start() itself, after it has set up the guide it needs, and
// may call it again on the same root to act out a restart.
class RecordingProcessTest : public ::testing::Test {
 protected:
  // The environment is changed before any test calls start(), because the server has to be
  // launched with the altered PATH for the fake xdg-open to be found.
  void SetUp() override {
    // Reveal runs a fake xdg-open found first on PATH, with no session bus.
    fs::create_directories(root_.path() / "bin");
    fakeOpenLog_ = root_.path() / "xdg-open.log";
    {
      std::ofstream s(root_.path() / "bin" / "xdg-open");
      // Each call appends its arguments as one line, so the log shows what reveal asked to open.
      s << "#!/bin/sh\necho \"$@\" >> '" << fakeOpenLog_.string() << "'\n";
    }
    // Without the execute bit the script could not be run from PATH.
    fs::permissions(root_.path() / "bin" / "xdg-open", fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root_.path() / "bin").string() + ":" + oldPath_).c_str(), 1);
    // Remembered so that TearDown can put it back. A variable that was not set leaves oldBus_
    // empty and is not created later.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) oldBus_ = bus;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("TZ", "UTC", 1);

    // Runs on a thread of the guide server while the test may be replacing the guide, hence the
    // lock around the read.
    guide_.Get("/guide.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(guideMu_);
      res.set_content(guideXML_, "application/xml");
    });
    // relay_ is still null when this route is registered and is read only when a request arrives.
    // That works because the server under test starts after SetUp has created the relay.
    guide_.Get("/list.m3u", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("#EXTM3U\n#EXTINF:-1 tvg-id=\"ch1\",One\n" + relay_->url() + "\n", "audio/x-mpegurl");
    });
    // Binding comes before the thread starts, so the port is known here and the guide's address
    // can be built without waiting for the listener.
    guidePort_ = guide_.bind_to_any_port("127.0.0.1");
    guideThread_ = std::thread([this] { guide_.listen_after_bind(); });
    ASSERT_TRUE(testing::waitUntil([this] { return guide_.is_running(); }));

    // The same 90 sizes the media and divides its bytes, which makes rate the average number of
    // bytes per second of playback: 1,800,000 bytes would give 20,000. Changing one 90 without the
    // other would alter the pace of the stream.
    std::string file = Media::get().simple(90);
    double rate = static_cast<double>(fs::file_size(file)) / 90;
    relay_ = std::make_unique<StreamRelay>(file, rate, StreamRelay::End::Complete, 0, static_cast<std::size_t>(rate));
  }

  // The server goes first so that nothing fetches from the guide while it shuts down. The guide
  // thread must then be joined before the fixture is destroyed, since destroying a joinable
  // std::thread ends the process.
  void TearDown() override {
    server_.reset();
    guide_.stop();
    if (guideThread_.joinable()) guideThread_.join();
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (!oldBus_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_.c_str(), 1);
  }

  // Each pair is a start and stop in Unix seconds, and each becomes an airing with the same title.
  // The text is built outside the lock and swapped in whole, so a fetch sees either the old guide
  // or the new one.
  void setGuide(const std::vector<std::pair<std::int64_t, std::int64_t>>& windows) {
    std::string x = "<?xml version=\"1.0\"?><tv><channel id=\"ch1\"><display-name>One</display-name></channel>";
    for (auto [start, stop] : windows) {
      x += "<programme channel=\"ch1\" start=\"" + xmltvTime(start) + "\" stop=\"" + xmltvTime(stop) +
           "\"><title>Evening News</title></programme>";
    }
    x += "</tv>";
    std::lock_guard lk(guideMu_);
    guideXML_ = x;
  }

  // The guide's programmes on ch1: title, start, stop.
  void setProgrammes(const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>& programmes) {
    std::string x = "<?xml version=\"1.0\"?><tv><channel id=\"ch1\"><display-name>One</display-name></channel>";
    for (const auto& [title, start, stop] : programmes) {
      // The title goes in unescaped, so callers must keep it free of XML special characters such
      // as & and <.
      x += "<programme channel=\"ch1\" start=\"" + xmltvTime(start) + "\" stop=\"" + xmltvTime(stop) +
           "\"><title>" + title + "</title></programme>";
    }
    x += "</tv>";
    std::lock_guard lk(guideMu_);
    guideXML_ = x;
  }
  // Usable once SetUp has bound the guide server; before that the port is 0.
  std::string fakeURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(guidePort_) + path;
  }

  // The database and the recordings directory are the same on each call, so a second start finds
  // the rules and rows of the first. A failed ASSERT here leaves only start(), not the test that
  // called it.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-addr",           "127.0.0.1:0",
                                     "-no-mdns",        "-db",
                                     (root_.path() / "v.db").string(), "-recordings-dir",
                                     recDir().string(), "-recording-tick",
                                     "1s",              "-ffmpeg",
                                     which("ffmpeg")};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new process is launched before the assignment destroys the old ServerProcess. Tests that
    // restart therefore signal the old one and wait for its exit first, or two servers would share
    // one database.
    server_ = std::make_unique<ServerProcess>(root_.path(), args);
    ASSERT_TRUE(server_->started());
    // The server was told port 0, so the real port comes from the address it reports, and it can
    // differ after each start.
    std::string addr = server_->waitForAddress();
    ASSERT_FALSE(addr.empty()) << server_->err();
    port_ = portOf(addr);
  }

  fs::path recDir() const { return root_.path() / "recordings"; }
  // Built anew on each call from the current port_. A client kept from before a restart would
  // still point at the old port.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  // No answer or an error status yields an empty array instead of a failure, so polling loops
  // simply try again.
  json recordings() {
    auto r = client().Get("/api/recordings");
    if (!r || r->status != 200) return json::array();
    return json::parse(r->body);
  }

  // The first row of the rule that satisfies pred, waiting for it.
  json waitRow(const std::string& ruleID, const std::function<bool(const json&)>& pred,
               std::chrono::milliseconds deadline = testing::kGenerousDeadline) {
    // On timeout this records a failure with all rows and the server log, then returns null and
    // lets the test go on. The predicate gets a const row, and operator[] on a const json requires
    // the key to exist, so it may only read fields that every row has.
    json found;
    bool ok = testing::waitUntil(
        [&] {
          for (const auto& row : recordings()) {
            if (row["RuleID"] == ruleID && pred(row)) {
              found = row;
              return true;
            }
          }
          return false;
        },
        deadline, 100ms);
    EXPECT_TRUE(ok) << "rows: " << recordings().dump() << "\nlog:\n" << server_->err();
    return found;
  }

  // Returns the ID from the server's reply, which callers use to pick out the rule's rows. No
  // answer gives an empty string after recording a failure.
  std::string createRule(const json& body) {
    auto r = client().Post("/api/rules", body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return json::parse(r->body, nullptr, false).value("ID", "");
  }

  // An unknown id or a failed request gives null. contains() is false on null, so callers can poll
  // for a field before the provider is listed.
  json provider(const std::string& id) {
    auto r = client().Get("/api/recording/providers");
    if (!r || r->status != 200) return json();
    for (const auto& p : json::parse(r->body)) {
      if (p["id"] == id) return p;
    }
    return json();
  }

  // A one-off window on ch1 that reads from the relay. Passing a start slightly in the past makes
  // the window open already, so capture need not wait for a set time.
  json onceRule(const std::string& name, std::int64_t start, std::int64_t end, const std::string& source = "") {
    json b = {{"name", name},          {"type", "ONCE"},           {"channelId", "ch1"},
              {"streamUrl", relay_->url()}, {"startAt", rfc3339(start)}, {"endAt", rfc3339(end)}};
    // Left out altogether when empty, so the rule names no provider and the tests of the global
    // limit stay apart from those of a provider's limit.
    if (!source.empty()) b["sourceId"] = source;
    return b;
  }

  // Episode keys can hold spaces, '@' and ':', as in "Evening News@2030-03-17T17:46:40Z", so both
  // parts are encoded before they go into the path. Callers append "/stop", "/reveal" or a query.
  std::string fileURL(const json& row) {
    return "/api/recordings/" + segment(row["RuleID"].get<std::string>()) + "/" +
           segment(row["EpisodeKey"].get<std::string>());
  }

  // Declared first and so destroyed last: the directory outlives the server process that writes in
  // it.
  testing::TempDir root_{"veltrano-recording-e2e"};
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  std::unique_ptr<StreamRelay> relay_;
  httplib::Server guide_;
  int guidePort_ = 0;
  std::thread guideThread_;
  // Guards guideXML_, which the test thread writes and the guide server's threads read.
  std::mutex guideMu_;
  std::string guideXML_ = "<tv></tv>";
  fs::path fakeOpenLog_;
  std::string oldPath_, oldBus_;
};

TEST_F(RecordingProcessTest, HouseholdRecordsThroughHTTP) {
  start();
  auto c = client();

  std::string guideURL = "http://127.0.0.1:" + std::to_string(guidePort_) + "/guide.xml";
  // One capture at a time on this provider. The two airings below leave eight seconds between
  // them, so they can follow each other within that limit.
  auto put = c.Put("/api/recording/providers/p1",
                   json{{"name", "Home IPTV"}, {"epgUrl", guideURL}, {"maxConcurrentRecordings", 1}}.dump(),
                   "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(json::parse(put->body)["maxConcurrentRecordings"], 1);
  // Set before the rule exists, so that the first capture already uses it; the .mp4 path and the
  // video/mp4 type checked below follow from this.
  auto cfg = c.Post("/api/config/recording", R"({"container":"mp4"})", "application/json");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->status, 204);

  // Two short airings a few seconds ahead, within the rule's tolerance; the
  // guide is read when the rule is first expanded.
  std::int64_t t0 = unixNow() + 10;
  // The second airing starts 12 seconds after the first. Both belong to the same daily rule, which
  // is what gives keep-latest something to remove.
  setGuide({{t0, t0 + 4}, {t0 + 12, t0 + 16}});
  std::time_t tt = t0;
  std::tm tm{};
  // The rule takes minutes since midnight, so seconds are lost: an airing at 20:14:55 gives 20 *
  // 60 + 14 = 1214. The second airing then starts at 20:15:07, a little over a minute from the
  // rule's time, which is why the match needs a tolerance.
  gmtime_r(&tt, &tm);
  std::string rule = createRule({{"sourceId", "p1"},
                                 {"name", "News"},
                                 {"type", "CHANNEL_DAILY_TIME"},
                                 {"channelId", "ch1"},
                                 {"streamUrl", relay_->url()},
                                 {"localTimeMinutes", tm.tm_hour * 60 + tm.tm_min},
                                 {"timezoneId", "UTC"},
                                 {"keepLatestN", 1}});
  ASSERT_FALSE(rule.empty());

  // Live state while the first airing is captured.
  json live = waitRow(rule, [](const json& r) { return r["CaptureState"] == "recording"; });
  // Status stays "pending" for the whole capture and only CaptureState tells that it is running.
  // Later waits for Status to leave "pending" are therefore waits for the capture to be over.
  EXPECT_EQ(live["IsRecording"], true);
  EXPECT_EQ(live["Status"], "pending");
  EXPECT_GT(live["FileSizeBytes"].get<std::int64_t>(), 0);
  // The rule gets a row for each airing, so the key is what tells the first from the second from
  // here on.
  std::string firstKey = live["EpisodeKey"];

  // Waits for any final status, not just "complete", so a failed capture is reported at once with
  // its row instead of running into the deadline.
  json first = waitRow(rule, [&](const json& r) { return r["EpisodeKey"] == firstKey && r["Status"] != "pending"; });
  ASSERT_EQ(first["Status"], "complete") << first.dump() << server_->err();
  std::string firstPath = first["OutPath"];
  EXPECT_TRUE(firstPath.ends_with(".mp4")) << firstPath;
  EXPECT_TRUE(fs::exists(firstPath));
  // Read with a default, so a row without a duration fails the comparison instead of throwing. The
  // bound is far below the four-second window to allow for a slow start.
  EXPECT_GT(first.value("durationSeconds", 0.0), 1.0);

  // Download: whole, a byte range, conditional, and as an attachment.
  auto whole = c.Get(fileURL(first));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_FALSE(whole->has_header("Content-Disposition"));
  EXPECT_EQ(whole->body.size(), fs::file_size(firstPath));
  // Both ends of a byte range are included, so 10-109 is 100 bytes and must equal the same slice
  // of the whole body.
  auto part = c.Get(fileURL(first), {{"Range", "bytes=10-109"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(10, 100));
  // Sends back the date just received. The file has not changed since, so the answer is 304.
  auto cond = c.Get(fileURL(first), {{"If-Modified-Since", whole->get_header_value("Last-Modified")}});
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->status, 304);
  auto attach = c.Get(fileURL(first) + "?download=1");
  ASSERT_TRUE(attach);
  EXPECT_NE(attach->get_header_value("Content-Disposition").find(fs::path(firstPath).filename().string()),
            std::string::npos);
  auto head = c.Head(fileURL(first));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);

  // Reveal asks the desktop (the fake xdg-open) for the file's folder.
  auto reveal = c.Post(fileURL(first) + "/reveal");
  ASSERT_TRUE(reveal);
  EXPECT_EQ(reveal->status, 204) << reveal->body;
  EXPECT_NE(readFile(fakeOpenLog_).find(fs::path(firstPath).parent_path().string()), std::string::npos);

  // The second airing completes and keep-latest 1 removes the first.
  json second = waitRow(rule, [&](const json& r) { return r["EpisodeKey"] != firstKey && r["Status"] == "complete"; });
  // Polls because the removal may come after the second row turns complete. Rows of this rule are
  // counted by adding the result of each comparison, 0 or 1.
  ASSERT_TRUE(testing::waitUntil([&] {
    int rows = 0;
    for (const auto& r : recordings()) rows += r["RuleID"] == rule;
    return rows == 1;
  }, testing::kGenerousDeadline, 100ms));
  EXPECT_FALSE(fs::exists(firstPath));
  EXPECT_TRUE(fs::exists(second["OutPath"].get<std::string>()));

  // A one-off capture on the same provider, stopped on request.
  std::int64_t now = unixNow();
  // The window runs for two more minutes, so the end of this capture can only come from the stop
  // request, not from its end time.
  std::string once = createRule(onceRule("Film", now - 1, now + 120, "p1"));
  json running = waitRow(once, [](const json& r) { return r["CaptureState"] == "recording"; });
  auto stop = c.Post(fileURL(running) + "/stop");
  ASSERT_TRUE(stop);
  // 202 means accepted, not finished, so the row is polled until it is no longer pending.
  EXPECT_EQ(stop->status, 202);
  json stopped = waitRow(once, [](const json& r) { return r["Status"] != "pending"; });
  // A capture cut short by the user counts as failed, with the reason in Error, but what was
  // recorded so far stays on disk.
  EXPECT_EQ(stopped["Status"], "failed");
  EXPECT_EQ(stopped["Error"], "stopped by user");
  std::string stoppedPath = stopped["OutPath"];
  EXPECT_TRUE(fs::exists(stoppedPath));
  EXPECT_TRUE(ffmpegWriting(stoppedPath).empty());
  // The capture has ended, so there is nothing left to stop, and the second request is a conflict.
  auto again = c.Post(fileURL(stopped) + "/stop");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);

  // Deleting removes the file and the row.
  auto del = c.Delete(fileURL(stopped));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  EXPECT_FALSE(fs::exists(stoppedPath));
  auto gone = c.Get(fileURL(stopped));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// Tests the two limits in turn: first the one for the whole server, then the one of a single
// provider, with a restart in between to change the flag.
TEST_F(RecordingProcessTest, CaptureLimitsSkipTheExcessJob) {
  start({"-max-concurrent-recordings", "1"});
  auto c = client();
  std::int64_t now = unixNow();
  // Both windows are open now: the second job finds the only place taken.
  std::string a = createRule(onceRule("A", now - 1, now + 60));
  std::string b = createRule(onceRule("B", now - 1, now + 60));
  json skipped;
  // No other rule exists yet, so any failed row must be the job that was turned away.
  ASSERT_TRUE(testing::waitUntil([&] {
    for (const auto& r : recordings()) {
      if (r["Status"] == "failed") skipped = r;
    }
    return !skipped.is_null();
  }, testing::kGenerousDeadline, 100ms)) << server_->err();
  EXPECT_EQ(skipped["Error"], "skipped: concurrent recording limit (1) reached");
  // Either job may get the place, so the winner is worked out from the loser instead of being
  // assumed.
  std::string winner = skipped["RuleID"] == a ? b : a;
  json capturing = waitRow(winner, [](const json& r) { return r["CaptureState"] == "recording"; });
  auto stop = c.Post(fileURL(capturing) + "/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 202);
  // The winner must be closed before the server is shut down, so that no running capture is
  // carried into the second half.
  waitRow(winner, [](const json& r) { return r["Status"] != "pending"; });

  // A provider allowing one connection: its second capture is skipped.
  auto put = c.Put("/api/recording/providers/p2", R"({"name":"Small plan","maxConcurrentRecordings":1})",
                   "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  // A clean exit on SIGTERM gives 0. The new global limit of 3 leaves room for both jobs below, so
  // only the provider's limit of 1 can refuse one; p2 is still known because the database is kept.
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0);
  start({"-max-concurrent-recordings", "3"});
  now = unixNow();
  std::string p = createRule(onceRule("P", now - 1, now + 60, "p2"));
  std::string q = createRule(onceRule("Q", now - 1, now + 60, "p2"));
  json providerSkip;
  ASSERT_TRUE(testing::waitUntil([&] {
    for (const auto& r : recordings()) {
      // The rows of A and B are still there and both have failed, one skipped and one stopped, so
      // the search has to be narrowed to the new rules.
      if ((r["RuleID"] == p || r["RuleID"] == q) && r["Status"] == "failed") providerSkip = r;
    }
    return !providerSkip.is_null();
  }, testing::kGenerousDeadline, 100ms)) << server_->err();
  EXPECT_EQ(providerSkip["Error"], "skipped: provider \"Small plan\" concurrent recording limit (1) reached");
  std::string other = providerSkip["RuleID"] == p ? q : p;
  json running = waitRow(other, [](const json& r) { return r["CaptureState"] == "recording"; });
  // A fresh client, because c was made for the port of the first server.
  auto stop2 = client().Post(fileURL(running) + "/stop");
  ASSERT_TRUE(stop2);
  waitRow(other, [](const json& r) { return r["Status"] != "pending"; });
}

TEST_F(RecordingProcessTest, KillDuringCaptureRecoversAndResumes) {
  start();
  std::int64_t now = unixNow();
  // A's window outlasts the restart; B's closes within the recovery margin.
  std::string a = createRule(onceRule("Long", now - 1, now + 90));
  // With a window this short, B ends too soon after the restart to be worth resuming, so recovery
  // closes it while A goes on.
  std::string b = createRule(onceRule("Short", now - 1, now + 25));
  json liveA = waitRow(a, [](const json& r) { return r["CaptureState"] == "recording"; });
  json liveB = waitRow(b, [](const json& r) { return r["CaptureState"] == "recording"; });
  std::string oldA = liveA["OutPath"], oldB = liveB["OutPath"];
  // Proves that the search finds a live capture, so the empty results after the restart mean
  // something.
  ASSERT_FALSE(ffmpegWriting(oldA).empty());

  // SIGKILL cannot be caught, so the server has no chance to close its rows or stop ffmpeg. The
  // exit is reported the way a shell does it: 128 + 9 = 137.
  server_->signal(SIGKILL);
  ASSERT_EQ(server_->wait(), 128 + SIGKILL);
  start();
  // The counts match the two rules: B is the one marked failed and A the one resuming. Waiting for
  // this line also makes sure recovery is over before the process checks below.
  ASSERT_TRUE(server_->waitForLog("recovered recordings after restart: 0 future claim(s) released for rescheduling, "
                                  "1 interrupted marked failed, 1 resuming"))
      << server_->err();
  EXPECT_TRUE(ffmpegWriting(oldA).empty());
  EXPECT_TRUE(ffmpegWriting(oldB).empty());

  json closed = waitRow(b, [](const json& r) { return r["Status"] != "pending"; });
  EXPECT_EQ(closed["Status"], "failed");
  EXPECT_EQ(closed["Error"], "interrupted by server restart");

  // The new path is what shows a resumed capture: it writes to another file instead of continuing
  // the old one.
  json resumed = waitRow(a, [&](const json& r) {
    return r["CaptureState"] == "recording" && r["OutPath"] != oldA;
  });
  EXPECT_TRUE(fs::exists(oldA));  // the interrupted part stays on disk
  auto stop = client().Post(fileURL(resumed) + "/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 202);
  json done = waitRow(a, [](const json& r) { return r["Status"] != "pending"; });
  EXPECT_EQ(done["Error"], "stopped by user");
  // Both rules have been closed by now, so a row still pending would be one that recovery left
  // behind.
  for (const auto& r : recordings()) EXPECT_NE(r["Status"], "pending") << r.dump();
}

// Reads the kernel's count from a line such as "Threads:  12"; substr(8) drops the label and
// std::stoi skips the blanks after it. Returns -1 when the process is gone, which the caller's
// check for a count above 0 catches.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(RecordingProcessTest, ThousandsOfFutureRulesKeepTheThreadCountFlat) {
  start();
  std::int64_t base = 1'900'000'000;  // 2030
  // The first count is taken after one job has been scheduled, so threads that start with the
  // first job are already part of it.
  std::string first = createRule(onceRule("Warm-up", base, base + 3600));
  waitRow(first, [](const json& r) { return r["Status"] == "pending"; });
  int before = threadsOf(server_->pid());
  ASSERT_GT(before, 0);

  constexpr int kRules = 1000;
  std::vector<std::string> ids;
  auto c = client();
  for (int i = 0; i < kRules; ++i) {
    // Starts are one minute apart and each window lasts an hour, so many of them overlap. None
    // comes due during the test; the jobs only wait.
    auto r = c.Post("/api/rules", onceRule("Film " + std::to_string(i), base + i * 60, base + i * 60 + 3600).dump(),
                    "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    ids.push_back(json::parse(r->body)["ID"]);
  }
  // One row for each rule plus the warm-up, 1001 in all. The thread count means little until all
  // of them are scheduled.
  ASSERT_TRUE(testing::waitUntil([&] { return recordings().size() == kRules + 1; }, testing::kGenerousDeadline, 200ms))
      << recordings().size();
  int after = threadsOf(server_->pid());
  // Four extra threads are allowed for ordinary variation. One thread per waiting job would add
  // about a thousand.
  EXPECT_LE(after, before + 4) << "threads before " << before << ", after " << after;

  // Deleting rules drops their waiting jobs and claims.
  for (int i = 0; i < 100; ++i) {
    auto r = c.Delete("/api/rules/" + ids[i]);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204);
  }
  // 1001 rows less the 100 deleted rules leaves 901.
  EXPECT_TRUE(testing::waitUntil([&] { return recordings().size() == kRules + 1 - 100; }, testing::kGenerousDeadline,
                                 200ms))
      << recordings().size();
  EXPECT_LE(threadsOf(server_->pid()), before + 4);
}

TEST_F(RecordingProcessTest, AResumedRecordingIsJoinedIntoOneFileAndDeletedWhole) {
  start();
  std::int64_t now = unixNow();
  std::string a = createRule(onceRule("Resumed", now - 1, now + 90));
  // Waits until the file holds more than 100,000 bytes, so the first part has real content to join
  // when the kill comes.
  json live = waitRow(a, [](const json& r) { return r["CaptureState"] == "recording" && r["FileSizeBytes"] > 100000; });
  std::string first = live["OutPath"];

  server_->signal(SIGKILL);
  ASSERT_EQ(server_->wait(), 128 + SIGKILL);
  start();
  waitRow(a, [&](const json& r) { return r["CaptureState"] == "recording" && r["OutPath"] != first; });
  EXPECT_TRUE(fs::exists(first));  // kept as the first part until the end

  // The window is left to run out, since a stop would mark the row failed. It closes at most 90
  // seconds after the rule was made, hence the deadline of 120.
  json done = waitRow(a, [](const json& r) { return r["Status"] != "pending"; }, 120s);
  EXPECT_EQ(done["Status"], "complete") << done.dump() << "\n" << server_->err();
  // After the join the first part is gone and the row names the joined file. The directory count
  // below shows that no part or temporary file is left over.
  EXPECT_FALSE(fs::exists(first));
  ASSERT_TRUE(fs::exists(done["OutPath"].get<std::string>()));
  EXPECT_GT(done["durationSeconds"].get<double>(), 5.0) << done.dump();
  EXPECT_TRUE(server_->waitForLog("joined 2 parts into")) << server_->err();
  int files = 0;
  for (const auto& e : fs::directory_iterator(recDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // One delete must clear everything the recording put on disk, so the directory ends up without
  // files.
  auto del = client().Delete(fileURL(done));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  files = 0;
  for (const auto& e : fs::directory_iterator(recDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 0);
}

// The household changes the guide and presses "Save and reload": the
// recorder schedules from the guide that refresh installed (the one the page
// shows), not from a copy of its own, so a moved airing follows and a new
// programme is recorded.
TEST_F(RecordingProcessTest, ARefreshedGuideIsRecordedFromAtOnce) {
  // An hour ahead, so nothing can be recorded from the first guide before it is replaced. The
  // guide is set before start() because the server reads it on its own at startup.
  std::int64_t later = unixNow() + 3600;
  setProgrammes({{"Evening News", later, later + 4}});
  const std::string m3u = fakeURL("/list.m3u"), xmltv = fakeURL("/guide.xml");
  start({"-m3u", m3u, "-xmltv", xmltv});
  // The rules must be expanded from a guide that has been read, so this waits for the first fetch.
  // The time of that fetch is kept to compare with the one after the save.
  ASSERT_TRUE(testing::waitUntil([&] { return provider("default").contains("guideFetchedAt"); },
                                 testing::kGenerousDeadline, 100ms))
      << provider("default").dump() << server_->err();
  const json firstRead = provider("default")["guideFetchedAt"];
  auto series = [&](const std::string& title) {
    return json{{"name", title}, {"type", "SERIES"}, {"seriesKey", title}, {"channelId", "ch1"},
                {"streamUrl", relay_->url()}};
  };
  std::string news = createRule(series("Evening News"));
  std::string film = createRule(series("New Film"));
  // A key is the title, '@' and the start in UTC. When an airing moves, its key changes too, so
  // the old and the new time appear as different rows.
  const std::string oldKey = "Evening News@" + rfc3339(later);
  waitRow(news, [&](const json& r) { return r["EpisodeKey"] == oldKey && r["Status"] == "pending"; });

  // The news moves to a few seconds from now and a film is added.
  std::int64_t soon = unixNow() + 12;
  // The two programmes overlap for three seconds, so both captures have to run side by side.
  setProgrammes({{"Evening News", soon, soon + 4}, {"New Film", soon + 1, soon + 5}});
  // The addresses are the same as before; it is the save itself that triggers the new read.
  auto saved = client().Post("/api/config/source", json{{"m3uUrl", m3u}, {"xmltvUrl", xmltv}}.dump(),
                             "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status / 100, 2) << saved->body;
  // There is no polling here: once the save has been answered, the provider must already show the
  // new read.
  EXPECT_NE(provider("default")["guideFetchedAt"], firstRead);  // "recordings use the guide from" the new read

  json moved = waitRow(news, [&](const json& r) {
    return r["EpisodeKey"] == "Evening News@" + rfc3339(soon) && r["Status"] != "pending";
  });
  EXPECT_EQ(moved["Status"], "complete") << moved.dump() << "\n" << server_->err();
  json added = waitRow(film, [](const json& r) { return r["Status"] != "pending"; });
  EXPECT_EQ(added["Status"], "complete") << added.dump() << "\n" << server_->err();
  EXPECT_EQ(added["EpisodeKey"], "New Film@" + rfc3339(soon + 1));
  // The airing that left the guide is not recorded at its old time.
  EXPECT_TRUE(testing::waitUntil([&] {
    for (const auto& r : recordings()) {
      if (r["EpisodeKey"] == oldKey) return false;
    }
    return true;
  }, testing::kGenerousDeadline, 100ms)) << recordings().dump();
}

}  // namespace
}  // namespace veltrano::e2e
