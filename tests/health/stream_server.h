// A loopback stream server for the health tests, speaking HTTP over plain
// sockets so each path can misbehave the way providers' servers do: refuse
// HEAD, answer only GET, hang, reset the connection, redirect, or stream a
// real MPEG-TS file for as long as the client reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::testing {

class StreamServer {
 public:
  enum class Kind {
    Answer,       // HEAD and GET: `status`, no body for HEAD
    RefuseHead,   // HEAD: 405; GET: 200 and the body
    GetOnly,      // HEAD: the connection closes without an answer; GET: 200
    Hang,         // reads the request, never answers
    Reset,        // reads the request, resets the connection
    Redirect,     // `status` (a 3xx) with Location: `target`
    StreamTS,     // HEAD: 405; GET: 200 and `body` again and again
  };
  struct Path {
    Kind kind = Kind::Answer;
    int status = 200;
    std::string target;  // Redirect
    std::string body;    // RefuseHead, GetOnly, StreamTS
  };

  StreamServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(listenFd_, 128);
    socklen_t len = sizeof(sa);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::pipe(stopPipe_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StreamServer() {
    stopping_ = true;
    [[maybe_unused]] auto n = ::write(stopPipe_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  void set(const std::string& path, Path p) {
    std::lock_guard lock(mu_);
    paths_[path] = std::move(p);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Requests seen for the path, all methods, and by method.
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int hits(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    return hitsByMethod_[method + " " + path];
  }
  // Connections open right now (a hanging or streaming answer counts).
  int open() const { return open_.load(); }
  int mostOpenAtOnce() const { return mostOpen_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits for readable data or the end of the server; false at the end.
  bool waitReadable(int fd) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  // Gives up when the client has gone or the server ends, so a client
  // that stops reading never holds the server's end.
  bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string head(int status, std::string_view reason, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n";
  }

  void serve(int fd) {
    int now = ++open_;
    for (int seen = mostOpen_.load(); now > seen && !mostOpen_.compare_exchange_weak(seen, now);) {
    }
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      if (!waitReadable(fd)) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = request.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) respond(fd, request.substr(0, sp1), request.substr(sp1 + 1, sp2 - sp1 - 1));
    ::close(fd);
    --open_;
  }

  void respond(int fd, const std::string& method, const std::string& path) {
    Path p;
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      ++hitsByMethod_[method + " " + path];
      auto it = paths_.find(path);
      if (it == paths_.end()) {
        sendAll(fd, head(404, "Not Found", "Content-Length: 0\r\n"));
        return;
      }
      p = it->second;
    }
    const bool isHead = method == "HEAD";
    auto withBody = [&](int status, const std::string& body) {
      std::string h = head(status, status == 200 ? "OK" : "Status",
                           "Content-Type: video/mp2t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
      sendAll(fd, isHead ? h : h + body);
    };
    switch (p.kind) {
      case Kind::Answer:
        sendAll(fd, head(p.status, "Status", "Content-Length: 0\r\n"));
        return;
      case Kind::RefuseHead:
        if (isHead) {
          sendAll(fd, head(405, "Method Not Allowed", "Content-Length: 0\r\n"));
          return;
        }
        withBody(200, p.body);
        return;
      case Kind::GetOnly:
        if (!isHead) withBody(200, p.body);
        return;
      case Kind::Hang:
        while (waitReadable(fd)) {
          char buf[256];
          if (::recv(fd, buf, sizeof(buf), 0) <= 0) return;  // the client gave up
        }
        return;
      case Kind::Reset: {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        return;
      }
      case Kind::Redirect:
        sendAll(fd, head(p.status, "Found", "Location: " + p.target + "\r\nContent-Length: 0\r\n"));
        return;
      case Kind::StreamTS:
        if (isHead) {
          sendAll(fd, head(405, "Method Not Allowed", "Content-Length: 0\r\n"));
          return;
        }
        // No length: a live stream goes on until the client hangs up.
        if (!sendAll(fd, head(200, "OK", "Content-Type: video/mp2t\r\n"))) return;
        while (!stopping_ && sendAll(fd, p.body)) {
        }
        return;
    }
  }

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<int> mostOpen_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::map<std::string, Path> paths_;  // guarded by mu_
  std::map<std::string, int> hits_;    // guarded by mu_
  std::map<std::string, int> hitsByMethod_;  // guarded by mu_
};

}  // namespace veltrano::testing
