// Media for the recorder's tests, made with the real ffmpeg: short
// transport streams (optionally with several programmes and languages) in a
// temporary folder, and a small HTTP relay on 127.0.0.1 that serves one of
// them at its natural pace as a live stream, and can stall or drop it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/subprocess.h"
#include "support/temp_dir.h"

namespace veltrano::recording::testing {

// Runs ffmpeg (from PATH) with the arguments; fails the test on error.
inline void ffmpeg(std::vector<std::string> args) {
  core::Command cmd;
  cmd.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.stdoutMode = core::StdoutMode::Discard;
  cmd.stderrMode = core::StderrMode::Capture;
  auto r = core::run(core::Context::background(), std::move(cmd));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.success()) << r->err;
}

// ffprobe's JSON for a file.
inline std::string ffprobeJSON(const std::string& path) {
  core::Command cmd;
  cmd.argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", path};
  cmd.stderrMode = core::StderrMode::Discard;
  auto r = core::run(core::Context::background(), std::move(cmd));
  EXPECT_TRUE(r && r->status.success());
  return r ? r->out : std::string();
}

// Files generated once per test program.
class Media {
 public:
  static Media& get() {
    static Media m;
    return m;
  }
  std::filesystem::path dir() const { return dir_.path(); }

  // H.264 + AAC, one programme, `seconds` long, 10 frames a second.
  std::string simple(int seconds) {
    std::string path = (dir_.path() / ("simple-" + std::to_string(seconds) + ".ts")).string();
    if (!std::filesystem::exists(path)) {
      std::string d = std::to_string(seconds);
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=" + d, "-f", "lavfi", "-i",
              "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-f",
              "mpegts", path});
    }
    return path;
  }

  // MPEG-2 video + MP2 audio (cannot live in MP4).
  std::string mpeg2(int seconds) {
    std::string path = (dir_.path() / ("mpeg2-" + std::to_string(seconds) + ".ts")).string();
    if (!std::filesystem::exists(path)) {
      std::string d = std::to_string(seconds);
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=" + d, "-f", "lavfi", "-i",
              "sine=f=440:d=" + d, "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts", path});
    }
    return path;
  }

  // Three programmes: 1080 lines with eng and untagged audio, 720 with fra,
  // 480 with deu.
  std::string multi(int seconds) {
    std::string path = (dir_.path() / ("multi-" + std::to_string(seconds) + ".ts")).string();
    if (!std::filesystem::exists(path)) {
      std::string d = std::to_string(seconds);
      std::vector<std::string> a;
      for (const char* size : {"1920x1080", "1280x720", "854x480"}) {
        a.insert(a.end(), {"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=5:duration=" + d});
      }
      for (const char* f : {"440", "550", "660", "770"}) {
        a.insert(a.end(), {"-f", "lavfi", "-i", std::string("sine=f=") + f + ":d=" + d});
      }
      for (int i = 0; i < 7; ++i) a.insert(a.end(), {"-map", std::to_string(i)});
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-c:a", "aac",
                         "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra",
                         "-metadata:s:a:2", "language=deu", "-program", "title=hd:st=0:st=3:st=6",
                         "-program", "title=sd:st=1:st=4", "-program", "title=ld:st=2:st=5", "-f", "mpegts", path});
      ffmpeg(a);
    }
    return path;
  }

 private:
  Media() : dir_("veltrano-media") {}
  veltrano::testing::TempDir dir_;
};

// Serves a file over HTTP to any number of clients, each at a pace of
// `bytesPerSecond` after an initial burst of `burstBytes` (as live sources
// fill a player's buffer), like a live source. A stall stops sending
// (keeping the connection) after `cutAfter` bytes; a drop closes it there
// instead; silent sends headers only. With `once`, later connections get
// 404, as a programme that has ended.
class StreamRelay {
 public:
  enum class End { Complete, Stall, Drop, Silent };

  StreamRelay(std::string file, double bytesPerSecond, End end = End::Complete, std::size_t cutAfter = 0,
              std::size_t burstBytes = 0, bool once = false)
      : bytesPerSecond_(bytesPerSecond), end_(end), cutAfter_(cutAfter), burst_(burstBytes), once_(once) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    data_ = ss.str();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StreamRelay() {
    stop_.store(true);
    stopCtx_.cancel();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : clients_) t.join();
  }

  std::string url(const std::string& path = "/live.ts") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_.load()) return;
        continue;
      }
      connections_.fetch_add(1);
      std::lock_guard lock(mu_);
      clients_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    char buf[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (once_ && served_.fetch_add(1) > 0) {
      std::string gone = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, gone.data(), gone.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    if (end_ == End::Silent) {
      stopCtx_.wait();
      ::close(c);
      return;
    }
    auto begin = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    std::size_t limit = end_ == End::Complete ? data_.size() : std::min(cutAfter_, data_.size());
    const std::size_t chunk = 1316;  // seven transport packets
    while (sent < limit) {
      double paced = sent > burst_ ? static_cast<double>(sent - burst_) : 0;
      auto due = begin + std::chrono::duration<double>(paced / bytesPerSecond_);
      if (stopCtx_.waitUntil(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due))) break;
      std::size_t n = std::min(chunk, limit - sent);
      if (::send(c, data_.data() + sent, n, MSG_NOSIGNAL) <= 0) break;
      sent += n;
    }
    if (end_ == End::Stall) stopCtx_.wait();
    ::close(c);
  }

  std::string data_;
  double bytesPerSecond_;
  End end_;
  std::size_t cutAfter_;
  std::size_t burst_;
  bool once_;
  std::atomic<int> served_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  core::Context stopCtx_ = core::Context::background().withCancel();
  std::mutex mu_;
  std::vector<std::thread> clients_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace veltrano::recording::testing
