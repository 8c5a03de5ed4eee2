// The checker against loopback servers that behave as providers' stream
// servers do; no stand-in for the HTTP client.
#include "health/checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "health/stream_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veltrano::health {
namespace {

using namespace std::chrono_literals;
using testing::StreamServer;
using Kind = StreamServer::Kind;

// A second of real MPEG-TS made by ffmpeg; empty when ffmpeg is missing.
std::string makeTransportStream() {
  testing::TempDir dir("veltrano-ts");
  auto out = dir.path() / "clip.ts";
  std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
                    "-f mpegts '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CheckerTest, AnswersDecideHealthTheWayPlayersWouldFindThem) {
  StreamServer srv;
  srv.set("/ok", {.kind = Kind::Answer, .status = 200});
  srv.set("/no-content", {.kind = Kind::Answer, .status = 204});
  srv.set("/not-modified", {.kind = Kind::Answer, .status = 304});
  srv.set("/gone", {.kind = Kind::Answer, .status = 404});
  srv.set("/broken", {.kind = Kind::Answer, .status = 500});
  srv.set("/no-head", {.kind = Kind::RefuseHead, .body = "ts"});
  srv.set("/get-only", {.kind = Kind::GetOnly, .body = "ts"});
  srv.set("/reset", {.kind = Kind::Reset});
  srv.set("/moved", {.kind = Kind::Redirect, .status = 302, .target = srv.url("/ok")});
  srv.set("/moved-twice", {.kind = Kind::Redirect, .status = 301, .target = srv.url("/moved")});
  srv.set("/moved-to-nothing", {.kind = Kind::Redirect, .status = 307, .target = srv.url("/gone")});
  srv.set("/loop", {.kind = Kind::Redirect, .status = 302, .target = srv.url("/loop")});

  struct Case {
    std::string path;
    bool healthy;
    int heads, gets;  // requests the path should see
  };
  const Case cases[] = {
      {"/ok", true, 1, 0},
      {"/no-content", true, 1, 0},
      {"/not-modified", true, 1, 0},
      {"/gone", false, 1, 1},
      {"/broken", false, 1, 1},
      {"/no-head", true, 1, 1},
      {"/get-only", true, 1, 1},
      {"/reset", false, 1, 1},
      {"/moved", true, 1, 0},
      {"/moved-twice", true, 1, 0},
      {"/moved-to-nothing", false, 1, 1},
  };
  Checker checker;
  for (const auto& c : cases) {
    EXPECT_EQ(checker.Check(core::Context::background(), srv.url(c.path)), c.healthy) << c.path;
    EXPECT_EQ(srv.hits("HEAD", c.path), c.heads) << c.path;
    EXPECT_EQ(srv.hits("GET", c.path), c.gets) << c.path;
  }
  // Redirects are followed to the end: the target saw them all.
  EXPECT_EQ(srv.hits("HEAD", "/ok"), 1 + 1 + 1);
  EXPECT_FALSE(checker.Check(core::Context::background(), srv.url("/loop")));
}

TEST(CheckerTest, AddressesThatCannotBeReachedAreUnhealthy) {
  Checker checker;
  int closedPort = 0;
  {
    StreamServer gone;  // a port nobody listens on once it has ended
    closedPort = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  for (const std::string& url : {std::string("not an address"), std::string("ftp://127.0.0.1/x.ts"),
                                "http://127.0.0.1:" + std::to_string(closedPort) + "/x.ts", std::string()}) {
    EXPECT_FALSE(checker.Check(core::Context::background(), url)) << url;
  }
}

// A live MPEG-TS stream that refuses HEAD: the GET's answer decides and its
// endless body is never read, so the connection ends with the check.
TEST(CheckerTest, ALiveTransportStreamIsHealthyWithoutReadingIt) {
  const std::string ts = makeTransportStream();
  if (ts.empty()) GTEST_SKIP() << "ffmpeg cannot make the transport stream here";
  ASSERT_EQ(ts[0], 0x47);  // MPEG-TS sync byte
  StreamServer srv;
  srv.set("/live.ts", {.kind = Kind::StreamTS, .body = ts});
  Checker checker;
  EXPECT_TRUE(checker.Check(core::Context::background(), srv.url("/live.ts")));
  EXPECT_EQ(srv.hits("HEAD", "/live.ts"), 1);
  EXPECT_EQ(srv.hits("GET", "/live.ts"), 1);
  EXPECT_TRUE(testing::waitUntil([&] { return srv.open() == 0; })) << "the stream was left open";
}

TEST(CheckerTest, AStreamThatNeverAnswersIsUnhealthyOnceTheTimeoutHasPassed) {
  StreamServer srv;
  srv.set("/hang", {.kind = Kind::Hang});
  Checker checker(300ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(checker.Check(core::Context::background(), srv.url("/hang")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // HEAD used the whole deadline; the GET had none left.
  EXPECT_TRUE(testing::waitUntil([&] { return srv.hits("HEAD", "/hang") == 1; }));
  EXPECT_EQ(srv.hits("GET", "/hang"), 0);
  EXPECT_EQ(Checker().Timeout, std::chrono::seconds(5));
}

// Shutdown does not wait for a hanging provider: the check ends with its
// context, long before its own timeout.
TEST(CheckerTest, EndsWhenItsContextEnds) {
  StreamServer srv;
  srv.set("/hang", {.kind = Kind::Hang});
  Checker checker(std::chrono::hours(1));
  core::Context ctx = core::Context::background().withCancel();
  std::thread canceller([&] {
    testing::waitUntil([&] { return srv.open() == 1; });
    ctx.cancel();
  });
  EXPECT_FALSE(checker.Check(ctx, srv.url("/hang")));
  canceller.join();
  EXPECT_EQ(srv.hits("GET", "/hang"), 0);
}

}  // namespace
}  // namespace veltrano::health
