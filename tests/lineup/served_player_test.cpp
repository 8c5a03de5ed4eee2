// Debian's VLC opens the served M3U by its address, as sent with its content
// type, and plays every entry with the headers the provider asked for.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/subprocess.h"
#include "lineup/served_playlist.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/temp_store.h"
#include "support/wait.h"
#include "support/line_up_state.h"

namespace veltrano::lineup {
namespace {

using namespace std::chrono_literals;

// Streams on loopback that answer 404 and remember who asked how.
class RecordingStreams {
 public:
  struct Seen {
    std::string path, userAgent, referer;
  };
  RecordingStreams() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Referer")});
      res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testing::waitUntil([this] { return server_.is_running(); });
  }
  ~RecordingStreams() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(ServedM3UPlayer, VlcPlaysEveryEntryWithItsHeaders) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/cvlc")) << "scripts/install-deps installs vlc";
  testing::LogCapture logs;
  testing::TempStore tmp;
  RecordingStreams streams;
  std::string m3u = (tmp.dir() / "list.m3u").string();
  std::string xml = (tmp.dir() / "guide.xml").string();
  std::ofstream(m3u) << "#EXTM3U url-tvg=\"http://provider.test/guide.xml\"\n"
                        "#EXTINF:-1 tvg-id=\"a.uk\" catchup=\"shift\",A\n"
                        "#EXTVLCOPT:http-user-agent=ProviderBox/2.1\n"
                        "#EXTVLCOPT:http-referrer=http://provider.test/portal\n"
                     << streams.url("/live/a.ts") << "\n"
                     << "#EXTINF:-1 tvg-id=\"b.uk\",B\n" << streams.url("/live/b.ts") << "\n";
  std::ofstream(xml) << "<tv></tv>";
  auto stateOwner = testing::makeState(m3u, xml, tmp.db.get());
  playlistState& state = *stateOwner;
  state.refresh();
  auto snap = state.snapshot();
  ASSERT_EQ(snap.playlist->Entries.size(), 2u);
  testing::FixtureHttpServer served;
  served.set("/api/playlist.m3u", {.body = servedM3U(snap, {}, false, ownGuideURL("", "127.0.0.1", served.port())),
                                   .contentType = std::string(kServedM3UContentType)});

  // VLC refuses to run as root; it runs as nobody with a home it may write.
  auto home = tmp.dir() / "vlc-home";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(tmp.dir(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  std::filesystem::permissions(home, std::filesystem::perms::all, std::filesystem::perm_options::add);
  core::Command cmd;
  std::vector<std::string> prefix;
  if (::geteuid() == 0) prefix = {"runuser", "-u", "nobody", "--"};
  cmd.argv = prefix;
  for (const std::string& a : std::vector<std::string>{"env", "HOME=" + home.string(), "cvlc", "-I", "dummy", "--play-and-exit", "--no-video",
                        served.url("/api/playlist.m3u")}) {
    cmd.argv.push_back(a);
  }
  cmd.stderrMode = core::StderrMode::Combined;
  auto run = core::run(core::Context::background().withTimeout(120s), std::move(cmd));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->out.substr(0, 4000);

  auto seen = streams.seen();
  auto find = [&](const std::string& path) -> const RecordingStreams::Seen* {
    for (const auto& s : seen) {
      if (s.path == path) return &s;
    }
    return nullptr;
  };
  const auto* a = find("/live/a.ts");
  const auto* b = find("/live/b.ts");
  ASSERT_NE(a, nullptr) << "VLC never asked for the first entry:\n" << run->out.substr(0, 4000);
  ASSERT_NE(b, nullptr) << "VLC never asked for the second entry";
  EXPECT_EQ(a->userAgent, "ProviderBox/2.1");
  EXPECT_EQ(a->referer, "http://provider.test/portal");
  EXPECT_TRUE(b->userAgent.starts_with("VLC/")) << b->userAgent;  // the options belong to their entry only
  EXPECT_EQ(b->referer, "");
}

}  // namespace
}  // namespace veltrano::lineup
