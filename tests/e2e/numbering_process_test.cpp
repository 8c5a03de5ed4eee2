// Numbering through the real server process: the choice made over HTTP
// shapes the served line-up, and a stored choice applies from the first load
// after a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "e2e/server_process.h"
#include "epg/decompress.h"
#include "playlist/m3u.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;

// Starts the server on a small playlist, reads the numbers it serves, selects a preset over HTTP
// and checks that both the M3U and the sync document follow it. A small wrapper stops and restarts
// the process over the same directory, so the second run depends on the choice stored by the
// first. After each start the test waits for the refresh to finish, since the line-up is not
// complete before that. The playlist's own numbers run 3, 2, 1 and none, so source order and
// number order can't be confused.
const char* kM3U =
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"film.uk\" tvg-chno=\"3\" group-title=\"Movies\",Some Film\n"
    "http://provider.example/movie/u/p/9.mkv\n"
    "#EXTINF:-1 tvg-id=\"mystery.uk\" tvg-chno=\"2\" group-title=\"Misc\",Mystery Channel\n"
    "http://provider.example/live/u/p/1.ts\n"
    "#EXTINF:-1 tvg-id=\"c4p1.uk\" tvg-chno=\"1\" group-title=\"UK\",Channel 4 +1\n"
    "http://provider.example/live/u/p/2.ts\n"
    "#EXTINF:-1 tvg-id=\"bbc1.uk\" group-title=\"UK\",BBC One HD\n"
    "http://provider.example/live/u/p/3.ts\n";

const char* kXMLTV = "<tv><channel id=\"bbc1.uk\"><display-name>BBC One</display-name></channel></tv>";

using Numbers = std::vector<std::pair<std::string, std::int64_t>>;

// The pairs keep the order of the served entries, so a comparison checks order as well as numbers.
// No answer gives an empty list, which fails the comparison instead of crashing.
Numbers servedNumbers(httplib::Client& http) {
  auto r = http.Get("/api/playlist.m3u");
  if (!r) return {};
  Numbers out;
  for (const auto& e : playlist::ParseM3U(r->body).Entries) out.emplace_back(e.TvgID, e.ChannelNumber);
  return out;
}

// Owns the process and a client bound to its port. The directory is held by reference and must
// outlive this object, so the test declares it first.
class Server {
 public:
  explicit Server(const TempDir& dir) : dir_(dir) { start(); }
  ~Server() { stop(); }
  // On a port the system picks, read back from the server's address file.
  void start() {
    proc_ = std::make_unique<ServerProcess>(
        dir_.path(), std::vector<std::string>{"-addr", "127.0.0.1:0", "-db",
                                              (dir_.path() / "veltrano.db").string(), "-no-mdns", "-m3u",
                                              (dir_.path() / "list.m3u").string(), "-xmltv",
                                              (dir_.path() / "epg.xml").string()});
    port_ = portOf(proc_->waitForAddress());
    EXPECT_GT(port_, 0) << proc_->err();
    // The port can differ after each start, so the client is rebuilt here. A reference taken from
    // http() before a restart must not be used after it.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(30, 0);
    http_->set_decompress(false);  // the sync document is read as sent
  }
  void stop() {
    // Makes a second call harmless, as when the destructor runs after an explicit stop.
    if (!proc_) return;
    proc_->signal(SIGTERM);
    // Waiting before the reset means the process has ended and released the database before the
    // next start opens it.
    proc_->wait();
    proc_.reset();
  }
  ServerProcess& proc() { return *proc_; }
  httplib::Client& http() { return *http_; }

 private:
  const TempDir& dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
  std::unique_ptr<httplib::Client> http_;
};

TEST(NumberingProcessTest, SelectedPresetNumbersTheServedLineUpAndSurvivesARestart) {
  TempDir dir;
  { std::ofstream(dir.path() / "list.m3u") << kM3U; }
  { std::ofstream(dir.path() / "epg.xml") << kXMLTV; }
  Server s(dir);
  ASSERT_TRUE(s.proc().waitForLog("playlist refresh: finished in")) << s.proc().err();

  // The playlist's own numbers, in source order.
  EXPECT_EQ(servedNumbers(s.http()),
            (Numbers{{"film.uk", 3}, {"mystery.uk", 2}, {"c4p1.uk", 1}, {"bbc1.uk", 0}}));

  auto put = s.http().Put("/api/numbering", R"({"presetId":"uk-familiar","marketId":""})", "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204) << put->body;
  // BBC One, which had no number, moves from last to first with 101. The film keeps its own 3 yet
  // comes last, so the line-up is not simply sorted by number.
  const Numbers numbered{{"bbc1.uk", 101}, {"c4p1.uk", 204}, {"mystery.uk", 1000}, {"film.uk", 3}};
  EXPECT_EQ(servedNumbers(s.http()), numbered);

  auto sync = s.http().Get("/api/sync/playlist");
  ASSERT_TRUE(sync);
  auto doc = nlohmann::json::parse(*epg::gunzip(sync->body));
  EXPECT_EQ(doc["version"], 2);  // the first load, then the selection
  // A map sorts by id, so this compares the numbers and leaves the order to the M3U check.
  std::map<std::string, std::int64_t> synced;
  for (const auto& ch : doc["channels"]) synced[ch["contentId"]] = ch["channelNumber"];
  EXPECT_EQ(synced, (std::map<std::string, std::int64_t>{
                        {"film.uk", 3}, {"mystery.uk", 1000}, {"c4p1.uk", 204}, {"bbc1.uk", 101}}));

  // A stored choice numbers the very first load of the next run.
  s.stop();
  s.start();
  ASSERT_TRUE(s.proc().waitForLog("playlist refresh: finished in")) << s.proc().err();
  // The choice is not sent again, so equal numbers can only come from what was stored.
  EXPECT_EQ(servedNumbers(s.http()), numbered);
  auto sel = s.http().Get("/api/numbering");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->body, "{\"presetId\":\"gb-sky\",\"marketId\":\"\"}\n");
}

}  // namespace
}  // namespace veltrano::e2e
