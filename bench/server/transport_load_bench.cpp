// The HTTP transport under load, from outside the server process with a
// 100k line-up: /healthz while 40 slow clients hold half-sent requests; 200
// clients (150 sync pollers, 50 M3U downloaders) for a bounded time with a
// source change in the middle; requests on one kept-alive connection; the
// server's RSS before and after. Loopback only. Prints medians and p99s.
//
// VELTRANO_BENCH_SECONDS shortens the 200-client runs (default 30),
// VELTRANO_BENCH_ROUNDS sets how many there are (default 2).
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.h"
#include "e2e/server_process.h"
#include "server/server_process_support.h"
#include "lineup/lineup_generator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using veltrano::e2e::ServerProcess;
using veltrano::bench::boundPort;
using veltrano::bench::ms;
using veltrano::bench::percentile;
using veltrano::bench::rssKiB;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Samples {
  std::mutex mu;
  std::vector<double> values;
  void add(double v) {
    std::lock_guard lock(mu);
    values.push_back(v);
  }
};

void report(const char* what, Samples& s) {
  std::printf("  %-34s n=%-6zu p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what, s.values.size(),
              percentile(s.values, 0.5), percentile(s.values, 0.99), percentile(s.values, 1.0));
}

// 40 connections that send a request head one byte per second; /healthz
// from fresh connections meanwhile.
void slowClients(int port) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) fds.push_back(connectTo(port));
  std::thread dribbler([&] {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n";
    for (std::size_t at = 0; at < head.size() && !stop.load(); ++at) {
      for (int& fd : fds) {
        if (fd >= 0 && ::send(fd, &head[at], 1, MSG_NOSIGNAL) != 1) {
          ::close(fd);
          fd = connectTo(port);  // a refused slow client comes back, as an attacker would
        }
      }
      std::this_thread::sleep_for(1s);
    }
  });
  Samples health;
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10s);
    auto start = Clock::now();
    auto res = c.Get("/healthz");
    if (!res || res->status != 200 || res->body != "ok") {
      ++failures;
      continue;
    }
    health.add(ms(Clock::now() - start));
    std::this_thread::sleep_for(30ms);  // spread over ~10 s of slow-client activity
  }
  stop = true;
  dribbler.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  std::printf("40 slow clients (1 byte/s) holding connections: /healthz failures %d of 300\n", failures);
  report("/healthz (new connection each)", health);
}

void keptAlive(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  (void)c.Get("/healthz");
  Samples h;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    auto res = c.Get("/healthz");
    if (res && res->status == 200) h.add(ms(Clock::now() - start));
  }
  std::printf("one kept-alive connection:\n");
  report("/healthz after the first", h);
}

// A lean keep-alive HTTP/1.1 client for the crowd: bodies are counted and
// dropped into one reused buffer, so the load generator spends its core on
// receiving rather than on growing strings.
class LeanClient {
 public:
  explicit LeanClient(int port) : port_(port), buf_(1 << 20) {}
  ~LeanClient() { drop(); }
  LeanClient(const LeanClient&) = delete;
  LeanClient& operator=(const LeanClient&) = delete;

  struct Answer {
    int status = 0;
    std::size_t bodyBytes = 0;
    std::string body;  // kept only when small
  };

  std::optional<Answer> get(const std::string& path, bool gzip) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool fresh = fd_ < 0;
      if (fresh && (fd_ = connectTo(port_)) < 0) return std::nullopt;
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
      if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        if (auto a = readAnswer()) return a;
      }
      drop();
      if (fresh) return std::nullopt;  // a reused connection may have been closed; retry once
    }
    return std::nullopt;
  }

 private:
  std::optional<Answer> readAnswer() {
    std::string head = std::move(rest_);
    rest_.clear();
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf_.data(), 64 * 1024, 0);
      if (n <= 0) return std::nullopt;
      head.append(buf_.data(), static_cast<std::size_t>(n));
    }
    Answer a;
    if (head.size() < 12) return std::nullopt;
    a.status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos && at < end;) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    std::string already = head.substr(end + 4);
    std::size_t have = std::min(already.size(), length);
    if (length <= 64 * 1024) a.body = already.substr(0, have);
    rest_ = already.substr(have);
    while (have < length) {
      ssize_t n = ::recv(fd_, buf_.data(), std::min(buf_.size(), length - have), 0);
      if (n <= 0) return std::nullopt;
      if (length <= 64 * 1024) a.body.append(buf_.data(), static_cast<std::size_t>(n));
      have += static_cast<std::size_t>(n);
    }
    a.bodyBytes = length;
    return a;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rest_.clear();
  }
  int port_;
  int fd_ = -1;
  std::vector<char> buf_;
  std::string rest_;
};

// The last "playlist refresh: finished in …" line of the server's log.
std::string lastRefresh(const ServerProcess& server) {
  auto log = server.err();
  auto at = log.rfind("playlist refresh: finished in ");
  if (at == std::string::npos) return "no refresh logged";
  return log.substr(at, log.find('\n', at) - at);
}

void crowd(const ServerProcess& server, int port, const std::string& m3u, const std::string& xmltv,
           std::chrono::seconds length) {
  const pid_t pid = server.pid();
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::atomic<long> m3uBytes{0};
  Samples unchanged, full, m3uTimes;
  long rssBefore = rssKiB(pid);

  httplib::Client probe("127.0.0.1", port);
  probe.set_decompress(false);
  {
    auto doc = probe.Get("/api/sync/playlist", {{"Accept-Encoding", "gzip"}});
    auto plain = probe.Get("/api/playlist.m3u");
    auto gz = probe.Get("/api/playlist.m3u", {{"Accept-Encoding", "gzip"}});
    std::printf("answer sizes: sync document %.1f MB gzip, M3U %.1f MB plain / %.1f MB gzip\n",
                doc ? static_cast<double>(doc->body.size()) / 1e6 : 0.0,
                plain ? static_cast<double>(plain->body.size()) / 1e6 : 0.0,
                gz ? static_cast<double>(gz->body.size()) / 1e6 : 0.0);
  }
  long long version = 0;
  if (auto first = httplib::Client("127.0.0.1", port).Get("/api/sync/playlist"); first && first->status == 200) {
    auto at = first->body.find("\"version\":");
    if (at != std::string::npos) version = std::atoll(first->body.c_str() + at + 10);
  }

  std::vector<std::thread> clients;
  for (int i = 0; i < 150; ++i) {
    clients.emplace_back([&, i] {
      LeanClient c(port);
      for (int n = 0; !stop.load(); ++n) {
        // Mostly "unchanged" polls; every 20th poll fetches the document.
        bool whole = (n + i) % 20 == 0;
        std::string path = whole ? "/api/sync/playlist" : "/api/sync/playlist?since=" + std::to_string(version);
        auto start = Clock::now();
        auto res = c.get(path, true);
        if (!res || res->status != 200) {
          ++errors;
          continue;
        }
        (whole ? full : unchanged).add(ms(Clock::now() - start));
        std::this_thread::sleep_for(200ms);  // the apps' poll interval
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      LeanClient c(port);
      // Half the players take gzip, half do not.
      while (!stop.load()) {
        auto start = Clock::now();
        auto res = c.get("/api/playlist.m3u", i % 2 == 0);
        if (!res || res->status != 200) {
          ++errors;
          continue;
        }
        m3uBytes += static_cast<long>(res->bodyBytes);
        m3uTimes.add(ms(Clock::now() - start));
      }
    });
  }
  // The source change comes in the middle of the run; its answer waits for
  // the refresh it triggers.
  std::this_thread::sleep_for(length / 2);
  double postMs = -1;
  {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120s);
    std::string body = "{\"m3uUrl\":\"" + m3u + "\",\"xmltvUrl\":\"" + xmltv + "\"}";
    auto start = Clock::now();
    auto res = c.Post("/api/config/source", body, "application/json");
    if (res && res->status == 204) postMs = ms(Clock::now() - start);
    else ++errors;
  }
  std::string refreshLine = lastRefresh(server);
  std::this_thread::sleep_for(length / 2);
  long rssDuring = rssKiB(pid);
  stop = true;
  for (auto& t : clients) t.join();
  std::printf("200 clients for %llds (150 sync pollers, 50 M3U downloaders): errors %d, M3U bytes %.1f MB\n",
              static_cast<long long>(length.count()), errors.load(), static_cast<double>(m3uBytes.load()) / 1e6);
  report("sync unchanged", unchanged);
  report("sync full document (gzip)", full);
  report("M3U download (half gzip)", m3uTimes);
  std::printf("  source POST (includes its refresh): %.1f ms; %s\n", postMs, refreshLine.c_str());
  std::printf("  server RSS: before %ld KiB, at the end of the load %ld KiB\n", rssBefore, rssDuring);
}

// Runs this thread (and the threads and processes it starts later) on cores
// [first, last).
void pinTo(unsigned first, unsigned last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = first; c < last; ++c) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace

int main() {
  int seconds = 30;
  if (const char* s = std::getenv("VELTRANO_BENCH_SECONDS"); s != nullptr && std::atoi(s) > 0) seconds = std::atoi(s);
  veltrano::testing::TempDir dir("veltrano-bench-transport");
  std::string m3u = (dir.path() / "list.m3u").string();
  std::string xmltv = (dir.path() / "guide.xml").string();
  veltrano::bench::LineupShape shape;
  shape.firstDay = veltrano::bench::todayUTC();  // programmes the server still serves
  std::ofstream(m3u) << veltrano::bench::generatePlaylist(shape);
  std::ofstream(xmltv) << veltrano::bench::generateGuide(shape);

  // Server and load generator share every core by default;
  // VELTRANO_BENCH_CORES=split gives the server core 0 and the load
  // generator the others, closer to clients on other machines.
  const char* coresMode = std::getenv("VELTRANO_BENCH_CORES");
  bool split = std::thread::hardware_concurrency() >= 2 && coresMode != nullptr && std::string(coresMode) == "split";
  if (split) pinTo(0, 1);  // inherited by the server started next
  std::printf("cores: %s\n", split ? "server on core 0, load generator on the others" : "shared by server and load generator");
  veltrano::testing::TempDir data("veltrano-bench-transport-run");
  ServerProcess server(data.path(), {"-addr", "127.0.0.1:0", "-no-mdns", "-m3u", m3u, "-xmltv", xmltv});
  if (split) pinTo(1, std::thread::hardware_concurrency());
  if (!server.waitForLog("playlist refresh: finished", 300s)) {
    std::fprintf(stderr, "server did not load the line-up\n%s", server.err().c_str());
    return 1;
  }
  int port = boundPort(server);
  std::printf("server RSS after loading 100k: %ld KiB\n", rssKiB(server.pid()));
  slowClients(port);
  keptAlive(port);
  // More than once, to show whether memory keeps growing.
  int rounds = 2;
  if (const char* r = std::getenv("VELTRANO_BENCH_ROUNDS"); r != nullptr && std::atoi(r) > 0) rounds = std::atoi(r);
  for (int round = 0; round < rounds; ++round) crowd(server, port, m3u, xmltv, std::chrono::seconds(seconds));
  auto start = Clock::now();
  server.signal(SIGTERM);
  int status = server.wait(60s);
  std::printf("SIGTERM to exit after the load: %.1f ms (status %d)\n", ms(Clock::now() - start), status);
  return 0;
}
