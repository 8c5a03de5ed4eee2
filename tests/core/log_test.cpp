#include "core/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/quote.h"

namespace veltrano::core {
namespace {

TEST(RedactLogTest, Rules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"fetch http://prov.example/get.php?username=u&password=p failed",
       "fetch [redacted URL] failed"},
      {"GET HTTPS://x.y/a\"b'c<d>e", "GET [redacted URL]\"b'c<d>e"},
      // The bearer rule runs first; the named-key rule then takes the next word.
      {"Authorization: Bearer abc.def,next", "Authorization: [redacted] [redacted],next"},
      {"header Bearer abc.def,next", "header Bearer [redacted],next"},
      {"sent bearer   s3cr3t; ok", "sent Bearer [redacted]; ok"},
      {"token=abc123 rest", "token=[redacted] rest"},
      {"{\"refresh_token\": \"a b c\", \"x\": 1}", "{\"refresh_token\": [redacted], \"x\": 1}"},
      {"\"idToken\":\"zzz\"", "\"idToken\":[redacted]"},
      {"password = hunter2;user", "password = [redacted];user"},
      {"API-KEY:k1,more", "API-KEY:[redacted],more"},
      {"apikey=k2 customToken=k3", "apikey=[redacted] customToken=[redacted]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_nat end",
       "jwt [redacted token] end"},
      {"version 1.2.3 and eyJ alone stay", "version 1.2.3 and eyJ alone stay"},
      // User information of addresses other than web ones, with or without
      // a scheme; the host stays readable.
      {"open vuser:VPASS123@127.0.0.1/x?password=P", "open [redacted]@127.0.0.1/x?password=[redacted]"},
      {"play rtmp://u:p%40ss@cdn.example:1935/live", "play rtmp://[redacted]@cdn.example:1935/live"},
      {"get ftp://anon@files.example/x", "get ftp://[redacted]@files.example/x"},
      {"src u:p@ss@h.example/x", "src [redacted]@h.example/x"},
      {"mail a@b.example at 10:30 on [::1]:8080", "mail a@b.example at 10:30 on [::1]:8080"},
      // An "@" in a query is no user information; the value goes anyway.
      {"rtmp://host/path?x=a@b", "rtmp://host/path?x=[redacted]"},
      // Every query value of an address without a web scheme, whatever its
      // name; names and the text around stay readable.
      {"fetch prov.example/get.php?user=u&pass=p&type=m3u_plus failed",
       "fetch prov.example/get.php?user=[redacted]&pass=[redacted]&type=[redacted] failed"},
      // A named key takes the rest of the word, as it does anywhere.
      {"fetch prov.example/get.php?type=m&username=u&pass=p", "fetch prov.example/get.php?type=[redacted]&username=[redacted]"},
      {"open 10.0.0.2:8000/player_api.php?p=x&pwd=y&key=z&auth=w#frag",
       "open 10.0.0.2:8000/player_api.php?p=[redacted]&pwd=[redacted]&key=[redacted]&auth=[redacted]#frag"},
      {"rtsp://cam.local/stream?flag&token=", "rtsp://cam.local/stream?flag&token="},
      {"is it? yes=no", "is it? yes=no"},
      // Credentials in the path, as Xtream-style providers write them.
      {"play prov.example:8080/live/alice/s3cret/1234.ts now",
       "play prov.example:8080/live/[redacted]/[redacted]/1234.ts now"},
      {"rtmp://cdn.example/MOVIE/bob/pw/77.mkv", "rtmp://cdn.example/MOVIE/[redacted]/[redacted]/77.mkv"},
      {"/series/u/p/9.mp4?x=1", "/series/[redacted]/[redacted]/9.mp4?x=[redacted]"},
      {"folder /live/recordings stays", "folder /live/recordings stays"},
      {"nothing secret here", "nothing secret here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactLog(c.in), c.want) << quote(c.in);
    // Redacting twice changes nothing.
    EXPECT_EQ(redactLog(redactLog(c.in)), c.want) << quote(c.in);
  }
}

TEST(ServerLogsTest, WriteSplitsTrimsAndSkipsEmptyLines) {
  serverLogs h;
  EXPECT_EQ(h.Write("  first\n\nsecond line \n"), 22u);
  EXPECT_EQ(h.Write("\n \t"), 3u);
  auto snap = h.snapshot();
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_EQ(snap.entries[0].ID, 1u);
  EXPECT_EQ(snap.entries[0].Message, "first");
  EXPECT_EQ(snap.entries[1].ID, 2u);
  EXPECT_EQ(snap.entries[1].Message, "second line");
  EXPECT_LE(snap.entries[0].Time, snap.entries[1].Time);
  EXPECT_EQ(snap.entries[0].Time.offset, snap.entries[0].Time.local().offset);
  EXPECT_EQ(snap.started, h.started());
}

TEST(ServerLogsTest, AddRedactsAgain) {
  serverLogs h;
  h.add("token=abc see https://x.example/y");
  EXPECT_EQ(h.snapshot().entries.at(0).Message, "token=[redacted] see [redacted URL]");
}

TEST(ServerLogsTest, KeepsTheNewestThousandWithConsecutiveIds) {
  serverLogs h;
  for (int i = 1; i <= 1001; ++i) h.add("line " + std::to_string(i));
  auto snap = h.snapshot();
  ASSERT_EQ(snap.entries.size(), 1000u);
  EXPECT_EQ(snap.entries.front().ID, 2u);
  EXPECT_EQ(snap.entries.front().Message, "line 2");
  EXPECT_EQ(snap.entries.back().ID, 1001u);
  for (std::size_t i = 1; i < snap.entries.size(); ++i) {
    ASSERT_EQ(snap.entries[i].ID, snap.entries[i - 1].ID + 1);
  }
}

TEST(ServerLogsTest, LongLinesAreCutOnACharacterBoundary) {
  serverLogs h;
  h.add(std::string(5000, 'a'));
  // "é" is two bytes; placed so that byte 4096 falls inside it.
  h.add(std::string(4095, 'b') + "\u00e9tail");
  h.add(std::string(4096, 'c'));  // exactly at the limit: unchanged
  auto e = h.snapshot().entries;
  EXPECT_EQ(e[0].Message, std::string(4096, 'a') + "\u2026");
  EXPECT_EQ(e[1].Message, std::string(4095, 'b') + "\u2026");
  EXPECT_EQ(e[2].Message, std::string(4096, 'c'));
}

// Reads everything written to a pipe standing in for the console.
struct ConsolePipe {
  int fds[2];
  ConsolePipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~ConsolePipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string drain() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
};

TEST(RedactedLogWriterTest, RedactsForHistoryAndConsole) {
  ConsolePipe console;
  auto history = std::make_shared<serverLogs>();
  redactedLogWriter w(history, console.fds[1]);
  std::string in = "2026/12/15 11:25:51 fetching http://p.example/x.m3u\nsecond\n";
  auto n = w.Write(in);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, in.size());
  EXPECT_EQ(console.drain(), "2026/12/15 11:25:51 fetching [redacted URL]\nsecond\n");
  auto e = history->snapshot().entries;
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Message, "2026/12/15 11:25:51 fetching [redacted URL]");

  redactedLogWriter broken(history, -1);
  EXPECT_FALSE(broken.Write("x\n").has_value());
}

TEST(LoggerTest, LinesCarryThePrefixAndReachTheInstalledWriter) {
  ConsolePipe console;
  auto history = std::make_shared<serverLogs>();
  installLogWriter(std::make_shared<redactedLogWriter>(history, console.fds[1]));
  logf("mdns: advertising {} on port {} with password={}", quote("Veltrano Server"), 8080, "pw");
  logLine("plain");
  installLogWriter(nullptr);
  std::string out = console.drain();

  auto e = history->snapshot().entries;
  ASSERT_EQ(e.size(), 2u);
  // "2026/12/15 11:25:51 " then the message.
  ASSERT_GT(e[0].Message.size(), 20u);
  std::string prefix = e[0].Message.substr(0, 20);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(prefix[i], '/') << prefix;
  EXPECT_EQ(prefix[10], ' ');
  EXPECT_EQ(prefix[13], ':');
  EXPECT_EQ(prefix[19], ' ');
  EXPECT_EQ(e[0].Message.substr(20),
            "mdns: advertising \"Veltrano Server\" on port 8080 with password=[redacted]");
  EXPECT_EQ(e[1].Message.substr(20), "plain");
  EXPECT_EQ(out, e[0].Message + "\n" + e[1].Message + "\n");
}

TEST(LoggerTest, ConcurrentLinesStayWholeAndAllArrive) {
  ConsolePipe console;
  auto history = std::make_shared<serverLogs>();
  installLogWriter(std::make_shared<redactedLogWriter>(history, console.fds[1]));
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(console.fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("worker {} line {} token=secret{}", t, i, i);
    });
  }
  for (auto& t : ts) t.join();
  installLogWriter(nullptr);
  ::close(console.fds[1]);
  console.fds[1] = -1;
  reader.join();

  auto e = history->snapshot().entries;
  ASSERT_EQ(e.size(), 800u);
  EXPECT_EQ(e.back().ID, 800u);
  std::size_t lines = 0;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string_view line(out.data() + pos, nl - pos);
    ++lines;
    ASSERT_NE(line.find("token=[redacted]"), std::string_view::npos) << line;
    ASSERT_EQ(line.find("secret"), std::string_view::npos) << line;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace veltrano::core
