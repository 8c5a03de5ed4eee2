// A small HTTP server on 127.0.0.1 for tests: serves fixed bodies per path
// with optional validators, conditional answers, held answers and status
// codes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"

namespace veltrano::testing {

class FixtureHttpServer {
 public:
  struct Resource {
    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    std::string etag;          // sent as ETag; If-None-Match equal to it answers 304
    std::string lastModified;  // sent as Last-Modified; If-Modified-Since equal to it answers 304
    // Held requests wait, without an answer, until release() or the end of
    // the server: a test decides when a slow source answers, not a clock.
    bool hold = false;
    // Streams `body` over and over, without a length, until the client
    // hangs up: a source that never ends.
    bool endless = false;
    // More header lines sent with the answer ("Content-Encoding", ...).
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FixtureHttpServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Listening starts on the thread above; wait for it with a deadline.
    testing::waitUntil([this] { return server_.is_running(); });
  }
  ~FixtureHttpServer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FixtureHttpServer(const FixtureHttpServer&) = delete;
  FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

  void set(const std::string& path, Resource r) {
    std::lock_guard lock(mu_);
    resources_[path] = std::move(r);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  // Requests seen per path, and the conditional headers of the last one.
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string lastIfNoneMatch(const std::string& path) {
    std::lock_guard lock(mu_);
    return lastIfNoneMatch_[path];
  }
  std::string lastIfModifiedSince(const std::string& path) {
    std::lock_guard lock(mu_);
    return lastIfModifiedSince_[path];
  }

  // Requests waiting on a held resource right now.
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Answers every held request, now and later.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    releasedCv_.notify_all();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Resource r;
    {
      std::unique_lock lock(mu_);
      ++hits_[req.path];
      lastIfNoneMatch_[req.path] = req.get_header_value("If-None-Match");
      lastIfModifiedSince_[req.path] = req.get_header_value("If-Modified-Since");
      auto it = resources_.find(req.path);
      if (it == resources_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      r = it->second;
      if (r.hold && !released_) {
        ++held_;
        releasedCv_.wait(lock, [this] { return released_; });
        --held_;
      }
    }
    bool notModified = (!r.etag.empty() && req.get_header_value("If-None-Match") == r.etag) ||
                       (!r.lastModified.empty() && req.get_header_value("If-Modified-Since") == r.lastModified);
    if (!r.etag.empty()) res.set_header("ETag", r.etag);
    if (!r.lastModified.empty()) res.set_header("Last-Modified", r.lastModified);
    for (const auto& [name, value] : r.headers) res.set_header(name, value);
    if (notModified && r.status == 200) {
      res.status = 304;
      return;
    }
    res.status = r.status;
    if (r.endless) {
      std::string chunk = r.body.empty() ? std::string(1 << 16, 'x') : r.body;
      res.set_chunked_content_provider(r.contentType, [chunk](std::size_t, httplib::DataSink& sink) {
        return sink.write(chunk.data(), chunk.size());
      });
      return;
    }
    res.set_content(r.body, r.contentType.c_str());
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable releasedCv_;
  bool released_ = false;
  int held_ = 0;
  std::map<std::string, Resource> resources_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> lastIfNoneMatch_;
  std::map<std::string, std::string> lastIfModifiedSince_;
};

}  // namespace veltrano::testing
