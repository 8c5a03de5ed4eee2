// A mixed soak against the real server: editors changing the line-up and
// reloading the sources, pollers reading what apps and the page read, rule
// churn (thousands of future rules made and deleted, short captures of a
// live loopback stream) and downloads of the recorded files, for a set time
// (--duration=SECONDS, default 300). Prints the server's threads, open
// descriptors and resident memory at the start, at the end and at most, so
// a leak of any of them shows as growth. Other arguments (the benchmark
// runner's) are ignored.
#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/server_process.h"
#include "server/server_process_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using veltrano::e2e::ServerProcess;

constexpr int kChannels = 300;

std::string xmltvTime(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
  return buf;
}

std::string rfc3339(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A path segment, percent-encoded.
std::string segment(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What the server holds at one moment.
struct Sample {
  long threads = -1;
  long fds = -1;
  long rssKiB = -1;
};

Sample sample(pid_t pid) {
  Sample s;
  s.rssKiB = veltrano::bench::rssKiB(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    s.fds = 0;
    while (dirent* e = ::readdir(d)) s.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return s;
}

// The sources and the live stream, on 127.0.0.1: a playlist of kChannels
// channels, a guide with a programme an hour for a day on each, and a
// transport stream served at its own pace to every client.
class Sources {
 public:
  explicit Sources(std::string ts) {
    std::ifstream in(ts, std::ios::binary);
    media_.assign(std::istreambuf_iterator<char>(in), {});
    setGuide(0);
    server_.Get("/list.m3u", [this](const httplib::Request&, httplib::Response& res) {
      std::string m3u = "#EXTM3U\n";
      for (int i = 0; i < kChannels; ++i) {
        m3u += "#EXTINF:-1 tvg-id=\"ch" + std::to_string(i) + "\" group-title=\"Group " + std::to_string(i % 10) +
               "\",Channel " + std::to_string(i) + "\n" + url("/live.ts?c=" + std::to_string(i)) + "\n";
      }
      res.set_content(m3u, "audio/x-mpegurl");
    });
    server_.Get("/guide.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.set_content(guide_, "application/xml");
    });
    // About ten seconds of stream a second would be too fast for a live
    // source; this sends the file over its own length, looping.
    server_.Get("/live.ts", [this](const httplib::Request&, httplib::Response& res) {
      auto started = std::make_shared<Clock::time_point>(Clock::now());
      res.set_chunked_content_provider("video/mp2t", [this, started](std::size_t offset, httplib::DataSink& sink) {
        constexpr std::size_t kChunk = 16 * 1024;
        const double perSecond = static_cast<double>(media_.size()) / 60.0;
        auto due = *started + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(offset) / perSecond));
        if (due > Clock::now()) std::this_thread::sleep_until(due);  // pacing, not synchronisation
        if (stop_.load()) return false;
        std::size_t at = offset % media_.size();
        std::size_t n = std::min(kChunk, media_.size() - at);
        return sink.write(media_.data() + at, n);
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    veltrano::testing::waitUntil([this] { return server_.is_running(); });
  }
  ~Sources() {
    stop_.store(true);
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // A new guide (the provider's daily change): `shift` moves every programme.
  void setGuide(int shift) {
    std::int64_t day = unixNow() / 86400 * 86400;
    std::string x = "<?xml version=\"1.0\"?><tv>";
    for (int c = 0; c < kChannels; ++c) {
      x += "<channel id=\"ch" + std::to_string(c) + "\"><display-name>Channel " + std::to_string(c) +
           "</display-name></channel>";
    }
    for (int c = 0; c < kChannels; ++c) {
      for (int h = 0; h < 24; ++h) {
        std::int64_t start = day + h * 3600 + shift * 60;
        x += "<programme channel=\"ch" + std::to_string(c) + "\" start=\"" + xmltvTime(start) + "\" stop=\"" +
             xmltvTime(start + 3600) + "\"><title>Show " + std::to_string((c + h) % 50) + "</title></programme>";
      }
    }
    x += "</tv>";
    std::lock_guard lk(mu_);
    guide_ = std::move(x);
  }

 private:
  std::string media_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string guide_;
};

// Counts of what each worker did.
struct Tally {
  std::atomic<long> ok{0}, failed{0};
  void note(const httplib::Result& r) { (r && r->status / 100 == 2) ? ++ok : ++failed; }
};

int durationFrom(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--duration=", 0) == 0) return std::atoi(argv[i] + 11);
    if (a == "--duration" && i + 1 < argc) return std::atoi(argv[i + 1]);
  }
  return 300;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::max(10, durationFrom(argc, argv));
  veltrano::testing::TempDir dir("veltrano-soak");
  const std::string ts = (dir.path() / "media.ts").string();
  const std::string make = "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=10:duration=60 "
                           "-f lavfi -i sine=f=440:d=60 -c:v libx264 -preset ultrafast -g 10 -c:a aac -f mpegts '" +
                           ts + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "soak: ffmpeg could not make the test stream\n");
    return 1;
  }
  Sources sources(ts);
  const std::string m3u = sources.url("/list.m3u"), xmltv = sources.url("/guide.xml");
  const fs::path recordings = dir.path() / "recordings";
  ServerProcess server(dir.path(), {"-addr", "127.0.0.1:0", "-no-mdns", "-playlist-features", "-m3u", m3u, "-xmltv",
                                    xmltv, "-db", (dir.path() / "v.db").string(), "-recordings-dir",
                                    recordings.string(), "-recording-tick", "5s", "-max-concurrent-recordings", "4"});
  if (!server.waitForLog("playlist refresh: finished", 120s)) {
    std::fprintf(stderr, "soak: the server did not finish its first refresh\n%s\n", server.err().c_str());
    return 1;
  }
  const int port = veltrano::bench::boundPort(server);
  auto client = [port] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60s);
    c.set_keep_alive(true);
    return c;
  };
  std::vector<std::string> contentIDs;
  {
    auto c = client();
    if (auto r = c.Get("/api/channels?limit=50"); r && r->status == 200) {
      auto list = json::parse(r->body, nullptr, false);
      const json& items = list.is_object() && list.contains("channels") ? list["channels"] : list;
      if (items.is_array()) {
        for (const auto& ch : items) {
          if (ch.contains("ContentID")) contentIDs.push_back(ch["ContentID"]);
        }
      }
    }
  }

  std::atomic<bool> stop{false};
  Tally edits, polls, rules, captures, downloads;
  std::vector<std::thread> workers;

  // Editors: channel changes, numbering presets, and "Save and reload" with
  // a moved guide now and then.
  workers.emplace_back([&] {
    auto c = client();
    const char* presets[] = {R"({"presetId":"gb-sky"})", R"({"presetId":"us-directv"})"};
    for (int i = 0; !stop.load(); ++i) {
      if (!contentIDs.empty()) {
        const std::string& id = contentIDs[static_cast<std::size_t>(i) % contentIDs.size()];
        edits.note(c.Put("/api/channels/" + id, json{{"displayName", "Renamed " + std::to_string(i)}}.dump(),
                         "application/json"));
      }
      if (i % 5 == 0) edits.note(c.Put("/api/numbering", presets[(i / 5) % 2], "application/json"));
      if (i % 40 == 0) {
        sources.setGuide((i / 40) % 3);
        edits.note(c.Post("/api/config/source", json{{"m3uUrl", m3u}, {"xmltvUrl", xmltv}}.dump(), "application/json"));
      }
      std::this_thread::sleep_for(200ms);  // a household's pace, not a wait for anything
    }
  });
  // Pollers: what the apps and the page read.
  for (int p = 0; p < 3; ++p) {
    workers.emplace_back([&, p] {
      auto c = client();
      const char* paths[] = {"/api/recordings", "/api/rules", "/api/recording/providers", "/api/playlist.m3u",
                             "/api/epg.xml", "/api/sync/playlist", "/api/config/retention"};
      for (int i = p; !stop.load(); ++i) {
        polls.note(c.Get(paths[static_cast<std::size_t>(i) % std::size(paths)]));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // Rule churn: batches of future one-off rules made and deleted.
  workers.emplace_back([&] {
    auto c = client();
    std::int64_t base = unixNow() + 5 * 86400;
    for (int round = 0; !stop.load(); ++round) {
      std::vector<std::string> ids;
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        std::int64_t at = base + (round * 200 + i) % 100000 * 60;
        auto r = c.Post("/api/rules",
                        json{{"name", "Future " + std::to_string(i)}, {"type", "ONCE"}, {"channelId", "ch1"},
                             {"streamUrl", sources.url("/live.ts")}, {"startAt", rfc3339(at)}, {"endAt", rfc3339(at + 600)}}
                            .dump(),
                        "application/json");
        rules.note(r);
        if (r && r->status == 201) ids.push_back(json::parse(r->body)["ID"]);
      }
      for (const auto& id : ids) rules.note(c.Delete("/api/rules/" + id));
    }
  });
  // Short captures of the live stream, one every few seconds.
  workers.emplace_back([&] {
    auto c = client();
    for (int i = 0; !stop.load(); ++i) {
      std::int64_t now = unixNow();
      captures.note(c.Post("/api/rules",
                           json{{"name", "Clip " + std::to_string(i)}, {"type", "ONCE"}, {"channelId", "ch2"},
                                {"streamUrl", sources.url("/live.ts?clip=" + std::to_string(i))},
                                {"startAt", rfc3339(now - 1)}, {"endAt", rfc3339(now + 6)}}
                               .dump(),
                           "application/json"));
      for (int w = 0; w < 40 && !stop.load(); ++w) std::this_thread::sleep_for(250ms);
    }
  });
  // Downloads: every finished recording whole and in ranges; old ones are
  // deleted so the folder stays small.
  workers.emplace_back([&] {
    auto c = client();
    while (!stop.load()) {
      auto list = c.Get("/api/recordings");
      if (list && list->status == 200) {
        auto rows = json::parse(list->body, nullptr, false);
        int done = 0;
        for (const auto& row : rows) {
          if (stop.load() || row.value("Status", "") != "complete") continue;
          std::string url = "/api/recordings/" + segment(row["RuleID"].get<std::string>()) + "/" +
                            segment(row["EpisodeKey"].get<std::string>());
          downloads.note(c.Get(url));
          downloads.note(c.Get(url, {{"Range", "bytes=100-20000"}}));
          if (++done > 3) downloads.note(c.Delete(url));
        }
      }
      for (int w = 0; w < 8 && !stop.load(); ++w) std::this_thread::sleep_for(250ms);
    }
  });

  // Sampled once a second; the start is taken after a short warm-up so
  // pools and caches that fill once are not counted as growth.
  std::this_thread::sleep_for(10s);
  const Sample start = sample(server.pid());
  Sample last = start, most = start;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    last = sample(server.pid());
    most.threads = std::max(most.threads, last.threads);
    most.fds = std::max(most.fds, last.fds);
    most.rssKiB = std::max(most.rssKiB, last.rssKiB);
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  // Once the load has gone, what is still held.
  std::this_thread::sleep_for(5s);
  const Sample idle = sample(server.pid());

  std::printf("soak %d s: edits %ld (%ld failed), polls %ld (%ld failed), rule changes %ld (%ld failed), "
              "captures started %ld, downloads %ld (%ld failed)\n",
              seconds, edits.ok.load(), edits.failed.load(), polls.ok.load(), polls.failed.load(), rules.ok.load(),
              rules.failed.load(), captures.ok.load(), downloads.ok.load(), downloads.failed.load());
  std::printf("threads: start %ld, end %ld, max %ld, idle after %ld\n", start.threads, last.threads, most.threads,
              idle.threads);
  std::printf("descriptors: start %ld, end %ld, max %ld, idle after %ld\n", start.fds, last.fds, most.fds, idle.fds);
  std::printf("RSS: start %.1f MiB, end %.1f MiB, max %.1f MiB, idle after %.1f MiB\n", start.rssKiB / 1024.0,
              last.rssKiB / 1024.0, most.rssKiB / 1024.0, idle.rssKiB / 1024.0);
  server.signal(SIGTERM);
  int status = server.wait(60s);
  if (status != 0) std::fprintf(stderr, "soak: server exited with %d\n", status);
  return status == 0 ? 0 : 1;
}
