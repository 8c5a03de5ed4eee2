// Large answers under load, from outside the server process with a 100k
// line-up: 100 clients that take no gzip read the guide (/api/epg.xml) over
// and over while /healthz is asked from fresh connections. Prints the
// server's RSS idle, after the first plain guide and at its peak under the
// readers, and the /healthz latencies meanwhile. Loopback only.
//
// VELTRANO_BENCH_SECONDS sets the length of the load (default 20).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "e2e/server_process.h"
#include "lineup/lineup_generator.h"
#include "server/server_process_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltrano::e2e::ServerProcess;
using veltrano::bench::boundPort;
using veltrano::bench::ms;
using veltrano::bench::percentile;
using veltrano::bench::rssKiB;

// Loads a separate server process with plain guide downloads and watches its memory and its
// responsiveness from outside. After the line-up has loaded, main takes the idle RSS, fetches the
// guide once to learn its size, then starts the reader threads and a memory sampler while it
// probes /healthz itself. The threads share a stop flag and atomic counters with main, which joins
// them before it prints. Raw sockets with getAndDrop() keep the client cheap, since bodies are
// counted and not stored.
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

// One GET on `fd`; the body is read and dropped. Returns its size, or -1.
long long getAndDrop(int fd, const std::string& path) {
  // No Accept-Encoding is sent, so the server has no invitation to compress, and HTTP/1.1 keeps
  // the connection open by default.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the benchmark. A short send counts as a failure too.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  std::string head;
  std::vector<char> buf(256 * 1024);
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return -1;
    // A read may run past the headers, so head can also hold the first part of the body.
    head.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  auto cl = head.find("Content-Length: ");
  // A match beyond the blank line would be body text, not a header. The length is required, as it
  // is the sole sign of where the body ends.
  if (cl == std::string::npos || cl > end) return -1;
  // 16 is the length of "Content-Length: ".
  long long want = std::atoll(head.c_str() + cl + 16);
  // Body bytes that came with the headers: with 1000 bytes read and the blank line found at 200,
  // 796 are already here.
  long long got = static_cast<long long>(head.size() - end - 4);
  while (got < want) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return -1;
    got += n;
  }
  // The whole body has been consumed, so the next request on this socket starts at a fresh
  // response.
  return want;
}

}  // namespace

int main() {
  int seconds = 20;
  // Unset, non-numeric, zero and negative values leave the default in place.
  if (const char* s = std::getenv("VELTRANO_BENCH_SECONDS"); s != nullptr && std::atoi(s) > 0) seconds = std::atoi(s);
  veltrano::testing::TempDir dir("veltrano-bench-guide-readers");
  std::string m3u = (dir.path() / "list.m3u").string();
  std::string xmltv = (dir.path() / "guide.xml").string();
  veltrano::bench::LineupShape shape;
  shape.firstDay = veltrano::bench::todayUTC();
  std::ofstream(m3u) << veltrano::bench::generatePlaylist(shape);
  std::ofstream(xmltv) << veltrano::bench::generateGuide(shape);

  // Declared before the server, so it is destroyed after it.
  veltrano::testing::TempDir data("veltrano-bench-guide-readers-run");
  // Port 0 lets the kernel choose a free port, which boundPort() finds out afterwards.
  ServerProcess server(data.path(), {"-addr", "127.0.0.1:0", "-no-mdns", "-m3u", m3u, "-xmltv", xmltv});
  if (!server.waitForLog("playlist refresh: finished", 300s)) {
    std::fprintf(stderr, "server did not load the line-up\n%s", server.err().c_str());
    return 1;
  }
  const int port = boundPort(server);
  const pid_t pid = server.pid();
  // Must be read before the first guide request, as it is the baseline for the ratio printed at
  // the end.
  const long idle = rssKiB(pid);
  long long guideBytes = 0;
  {
    int fd = connectTo(port);
    auto start = Clock::now();
    // This size becomes the expected one: a reader counts an answer of another length as an error.
    guideBytes = getAndDrop(fd, "/api/epg.xml");
    std::printf("first plain guide: %.1f MB in %.1f ms\n", static_cast<double>(guideBytes) / 1e6,
                ms(Clock::now() - start));
    ::close(fd);
  }
  const long warm = rssKiB(pid);

  std::atomic<bool> stop{false};
  std::atomic<long> peak{warm};
  std::atomic<long long> answers{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    // Captures main's locals by reference, which holds because the threads are joined before main
    // returns.
    threads.emplace_back([&] {
      int fd = -1;
      while (!stop.load()) {
        if (fd < 0 && (fd = connectTo(port)) < 0) {
          ++errors;
          continue;
        }
        if (getAndDrop(fd, "/api/epg.xml") != guideBytes) {
          // Failures seen once the run is ending are not counted. The socket is dropped because
          // unread bytes could be left on it.
          if (!stop.load()) ++errors;
          ::close(fd);
          fd = -1;
          continue;
        }
        ++answers;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      long now = rssKiB(pid);
      long seen = peak.load();
      // Raises the maximum without ever lowering it; a failed exchange reloads seen, and the
      // comparison is made again.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);  // sampling interval
    }
  });
  std::vector<double> health;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    // The clock starts before the connect, so the latency includes the wait for the server to
    // accept and answer a new connection. Failures go to errors and leave no sample.
    auto start = Clock::now();
    int fd = connectTo(port);
    if (fd < 0 || getAndDrop(fd, "/healthz") < 0) ++errors;
    else health.push_back(ms(Clock::now() - start));
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(50ms);  // the probe's pace
  }
  // A reader looks at the flag between requests, so the join waits for answers in progress.
  stop = true;
  for (auto& t : threads) t.join();

  std::printf("100 plain guide readers for %ds: %lld answers (%.1f GB), errors %d\n", seconds, answers.load(),
              static_cast<double>(answers.load()) * static_cast<double>(guideBytes) / 1e9, errors.load());
  std::printf("  server RSS: idle %ld KiB, after the first plain guide %ld KiB, peak under the readers %ld KiB "
              "(%.2fx idle)\n",
              idle, warm, peak.load(), static_cast<double>(peak.load()) / static_cast<double>(idle));
  std::printf("  /healthz meanwhile: n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms\n", health.size(),
              percentile(health, 0.5), percentile(health, 0.99), percentile(health, 1.0));
  // The server is stopped after the figures are printed, so shutdown affects none of them.
  server.signal(SIGTERM);
  server.wait(60s);
  return 0;
}
