// A stand-in for the movie database on 127.0.0.1: answers every search with
// the reply the test set, counts and records the requests, and can hold
// requests until the test lets them go.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::testing {

class FakeTMDB {
 public:
  struct Reply {
    int status = 200;
    std::string body = R"({"results":[]})";
  };
  struct Seen {
    std::string path;
    std::string apiKey;
    std::string query;
    std::string target;  // the request line's target, as sent
  };

  FakeTMDB() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTMDB() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeTMDB(const FakeTMDB&) = delete;
  FakeTMDB& operator=(const FakeTMDB&) = delete;

  // The API root, like the real one ending in "/3".
  std::string apiBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/3"; }
  int port() const { return port_; }

  void reply(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
    byRequest_ = nullptr;
  }
  // A reply per request, given its 1-based number.
  void replyBy(std::function<Reply(int)> fn) {
    std::lock_guard lock(mu_);
    byRequest_ = std::move(fn);
  }
  // Requests arriving from now on wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  int requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(seen_.size());
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // True once `n` requests have arrived (held ones included).
  bool waitForRequests(int n, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return static_cast<int>(seen_.size()) >= n; });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
      std::unique_lock lock(mu_);
      seen_.push_back(Seen{req.path, req.get_param_value("api_key"), req.get_param_value("query"), req.target});
      int number = static_cast<int>(seen_.size());
      r = byRequest_ ? byRequest_(number) : reply_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    res.status = r.status;
    res.set_content(r.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;                         // guarded by mu_
  std::function<Reply(int)> byRequest_;  // guarded by mu_
  bool held_ = false;                   // guarded by mu_
  std::vector<Seen> seen_;              // guarded by mu_
};

}  // namespace veltrano::testing
