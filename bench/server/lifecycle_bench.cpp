// The server process from outside: how long SIGTERM takes to end it with a
// 100k line-up loaded and 50 idle keep-alive connections open, and in the
// middle of the first refresh of that line-up; and the M3U's latency while
// recomputes run back to back, against idle. Prints medians and p99s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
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

// A connection that made one request and then stays open, idle.
int idleKeepAlive(int port) {
  // The full exchange before returning matters: the server has then accepted the connection and
  // served a request on it, so it is idle and not merely queued.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The terminating NUL of the array is not part of the request.
  if (::write(fd, req, sizeof(req) - 1) < 0) return -1;
  char buf[512];
  // One read is enough to know that the answer has begun; its content is not examined.
  if (::read(fd, buf, sizeof(buf)) <= 0) return -1;
  return fd;
}

// Where the generated input lies. main writes the files once and the scenarios share them, each
// starting its own servers on them.
struct Lineup {
  fs::path root;
  std::string m3u, xmltv;
};

// Measures from just before the signal until wait() returns, at most 60 seconds of waiting. A
// non-zero status is reported on stderr, but the time still enters the statistics.
double stopTime(ServerProcess& server) {
  auto start = Clock::now();
  server.signal(SIGTERM);
  int status = server.wait(60s);
  auto took = ms(Clock::now() - start);
  if (status != 0) std::fprintf(stderr, "server exited with %d\n", status);
  return took;
}

// Port 0 gives each server a free port, so a run does not depend on the previous one's port being
// released.
std::vector<std::string> serverArgs(const Lineup& l) {
  return {"-addr", "127.0.0.1:0", "-no-mdns", "-m3u", l.m3u, "-xmltv", l.xmltv, "-playlist-features"};
}

// Starts a new server per run, since each measurement ends its process. If one does not finish
// loading in time, the function returns without printing a result.
void shutdownLoaded(const Lineup& l, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    // A new data directory per run keeps state saved by one server from shortening the next one's
    // load.
    veltrano::testing::TempDir dir("veltrano-bench-stop");
    ServerProcess server(dir.path(), serverArgs(l));
    if (!server.waitForLog("playlist refresh: finished", 300s)) return;
    int port = boundPort(server);
    std::vector<int> fds;
    for (int c = 0; c < 50; ++c) fds.push_back(idleKeepAlive(port));
    times.push_back(stopTime(server));
    // Closed after the server has exited. Closing them earlier would remove the idle connections
    // whose effect on shutdown is being measured. Failed connections are stored as -1 and skipped.
    for (int fd : fds) if (fd >= 0) ::close(fd);
  }
  std::printf("SIGTERM to exit, 100k loaded, 50 idle keep-alive connections: median %.1f ms, max %.1f ms (%d runs)\n",
              percentile(times, 0.5), percentile(times, 1.0), runs);
}

// Like shutdownLoaded, but the signal goes out as soon as the log shows the refresh starting, so
// the server has to abandon work in progress.
void shutdownMidRefresh(const Lineup& l, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    veltrano::testing::TempDir dir("veltrano-bench-stop");
    ServerProcess server(dir.path(), serverArgs(l));
    if (!server.waitForLog("playlist refresh: starting", 120s)) return;
    // Nothing may be added between the log line and this call: a delay would let the refresh
    // advance or even finish.
    times.push_back(stopTime(server));
  }
  std::printf("SIGTERM to exit in the first refresh of 100k: median %.1f ms, max %.1f ms (%d runs)\n",
              percentile(times, 0.5), percentile(times, 1.0), runs);
}

// Sends the requests one after another over a kept-alive connection and returns the times in
// milliseconds. Failed or non-200 answers are left out, so the result can be shorter than the
// number of requests.
std::vector<double> latencies(int port, int requests, const char* path = "/api/playlist.m3u") {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(60s);
  std::vector<double> out;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    // Get returns once the body has been received, so the time covers the whole transfer and not
    // just the first byte.
    auto res = client.Get(path);
    if (!res || res->status != 200) continue;
    out.push_back(ms(Clock::now() - start));
  }
  return out;
}

// Takes the same two measurements twice on one server, first undisturbed and then with an editor
// thread changing the numbering without pause. The idle figures have to come first, while nothing
// else is running.
void readersDuringRecomputes(const Lineup& l) {
  veltrano::testing::TempDir dir("veltrano-bench-readers");
  ServerProcess server(dir.path(), serverArgs(l));
  if (!server.waitForLog("playlist refresh: finished", 300s)) return;
  int port = boundPort(server);
  auto idle = latencies(port, 30);
  // A small answer that still takes the view's snapshot: it shows any wait
  // for the state lock without the cost of writing 25 MB.
  auto idleSmall = latencies(port, 200, "/api/epg/coverage?summary=1");

  std::atomic<bool> stop{false};
  std::atomic<int> recomputes{0};
  std::thread editor([&] {
    // The thread has its own client, so its PUTs do not queue behind the measured GETs on one
    // connection.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60s);
    const char* presets[] = {R"({"presetId":"gb-sky"})", R"({"presetId":"us-directv"})"};
    for (int i = 0; !stop.load(); ++i) {
      // Alternating between two presets makes each PUT differ from the one before, so the
      // numbering really changes.
      auto res = client.Put("/api/numbering", presets[i % 2], "application/json");
      // Integer division accepts any 2xx status: 204 / 100 is 2. The count shows in the output how
      // much editing went on during the busy phase.
      if (res && res->status / 100 == 2) ++recomputes;
    }
  });
  auto busy = latencies(port, 30);
  auto busySmall = latencies(port, 200, "/api/epg/coverage?summary=1");
  // Set after both busy measurements, so the editor runs throughout them. The join then lets its
  // last PUT finish before the count is printed and the server is stopped.
  stop = true;
  editor.join();
  std::printf("GET /api/playlist.m3u (100k): idle p50 %.1f ms p99 %.1f ms; during back-to-back recomputes "
              "(%d done) p50 %.1f ms p99 %.1f ms\n",
              percentile(idle, 0.5), percentile(idle, 0.99), recomputes.load(), percentile(busy, 0.5),
              percentile(busy, 0.99));
  std::printf("GET /api/epg/coverage?summary=1: idle p50 %.2f ms p99 %.2f ms; during recomputes p50 %.2f ms "
              "p99 %.2f ms\n",
              percentile(idleSmall, 0.5), percentile(idleSmall, 0.99), percentile(busySmall, 0.5),
              percentile(busySmall, 0.99));
  (void)stopTime(server);
}

// The guide document: its first gzip build after a view change, a cached
// answer and a conditional request.
void guideDocument(const Lineup& l) {
  veltrano::testing::TempDir dir("veltrano-bench-guide");
  ServerProcess server(dir.path(), serverArgs(l));
  if (!server.waitForLog("playlist refresh: finished", 300s)) return;
  int port = boundPort(server);
  httplib::Client client("127.0.0.1", port);
  // Keeps the body compressed, so decompression does not enter the times and the size printed
  // below is the gzip size.
  client.set_decompress(false);
  client.set_read_timeout(60s);
  httplib::Headers gzip = {{"Accept-Encoding", "gzip"}};
  std::vector<double> first, cached, conditional;
  for (int i = 0; i < 5; ++i) {
    // A numbering change installs a new view, so the next request builds.
    const char* preset = i % 2 == 0 ? R"({"presetId":"gb-sky"})" : R"({"presetId":"us-directv"})";
    (void)client.Put("/api/numbering", preset, "application/json");
    // The clock starts after the PUT has returned, so the numbering change itself is not part of
    // the first-build time.
    auto start = Clock::now();
    auto res = client.Get("/api/epg.xml", gzip);
    first.push_back(ms(Clock::now() - start));
    if (!res) return;
    // The tag belongs to the view just installed. It is taken anew in each round because the next
    // PUT replaces that view.
    std::string etag = res->get_header_value("ETag");
    // No change was made since the first request, so this one can be answered from the document
    // built there.
    start = Clock::now();
    (void)client.Get("/api/epg.xml", gzip);
    cached.push_back(ms(Clock::now() - start));
    // Sends the current tag back, which lets the server answer 304 without a body.
    httplib::Headers conditionalHeaders = {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}};
    start = Clock::now();
    (void)client.Get("/api/epg.xml", conditionalHeaders);
    conditional.push_back(ms(Clock::now() - start));
    if (i == 0) std::printf("guide document: %zu bytes gzip\n", res->body.size());
  }
  std::printf("GET /api/epg.xml (100k, 400k programmes): first build median %.1f ms, cached median %.1f ms, "
              "conditional median %.2f ms\n",
              percentile(first, 0.5), percentile(cached, 0.5), percentile(conditional, 0.5));
  (void)stopTime(server);
}

}  // namespace

int main() {
  // Lives until main returns, so the input files outlast the servers that read them.
  veltrano::testing::TempDir dir("veltrano-bench-lineup");
  Lineup l{dir.path(), (dir.path() / "list.m3u").string(), (dir.path() / "guide.xml").string()};
  veltrano::bench::LineupShape shape;
  // Programmes from the hour before now, so the guide document carries them.
  auto now = std::chrono::system_clock::now();
  shape.firstDay = veltrano::bench::todayUTC();
  // Whole hours since midnight UTC, less one, and not below zero: at 14:20 this is 13, at 00:30 it
  // is 0 and not -1.
  shape.firstHour = std::max(0, static_cast<int>(std::chrono::floor<std::chrono::hours>(now - shape.firstDay).count()) - 1);
  std::ofstream(l.m3u) << veltrano::bench::generatePlaylist(shape);
  std::ofstream(l.xmltv) << veltrano::bench::generateGuide(shape);
  // The scenarios run one after another, so at most one server is competing for the machine at a
  // time.
  shutdownLoaded(l, 5);
  shutdownMidRefresh(l, 5);
  readersDuringRecomputes(l);
  guideDocument(l);
  return 0;
}
