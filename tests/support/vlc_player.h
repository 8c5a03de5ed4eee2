// Debian's VLC as a test's player: loopback streams that remember who asked
// for them and how, and a run of cvlc on a playlist address.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess.h"
#include "support/wait.h"

namespace veltrano::testing {

inline constexpr const char* kCvlc = "/usr/bin/cvlc";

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
    waitUntil([this] { return server_.is_running(); });
  }
  ~RecordingStreams() {
    server_.stop();
    thread_.join();
  }
  RecordingStreams(const RecordingStreams&) = delete;
  RecordingStreams& operator=(const RecordingStreams&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The first request for `path`, if there was one.
  std::optional<Seen> first(const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& s : seen_) {
      if (s.path == path) return s;
    }
    return std::nullopt;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Plays `address` with cvlc until the playlist ends. VLC refuses to run as
// root, so there it runs as nobody, with a home under `scratch` it may
// write; `scratch` is opened to that user for the purpose.
inline core::Result<core::RunResult> playWithVlc(const std::filesystem::path& scratch, const std::string& address) {
  namespace fs = std::filesystem;
  auto home = scratch / "vlc-home";
  fs::create_directories(home);
  fs::permissions(scratch, fs::perms::all, fs::perm_options::add);
  fs::permissions(home, fs::perms::all, fs::perm_options::add);
  core::Command cmd;
  if (::geteuid() == 0) cmd.argv = {"runuser", "-u", "nobody", "--"};
  for (std::string a : {std::string("env"), "HOME=" + home.string(), std::string(kCvlc), std::string("-I"),
                        std::string("dummy"), std::string("--play-and-exit"), std::string("--no-video"), address}) {
    cmd.argv.push_back(std::move(a));
  }
  cmd.stderrMode = core::StderrMode::Combined;
  return core::run(core::Context::background().withTimeout(std::chrono::seconds(120)), std::move(cmd));
}

}  // namespace veltrano::testing
