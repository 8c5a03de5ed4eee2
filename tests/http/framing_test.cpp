// Request framing against the real listener, row by row: the bytes a client
// sends, and which answers it gets. A case a lenient reader would split
// differently from a strict one must be refused once and end the connection.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "core/subprocess.h"
#include "http/framing_cases.h"
#include "http/http_server.h"
#include "http/raw_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veltrano::server {
namespace {

using namespace std::chrono_literals;

// Sends `bytes`, half-closes, and reads until the server closes (bounded
// only for a failing run).
std::string exchangeHalfClosed(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return out;
}

struct Answers {
  std::vector<int> statuses;
  bool lastCloses = false;
};

// Splits a stream of answers by their heads and Content-Length.
Answers splitAnswers(std::string_view stream) {
  Answers a;
  while (stream.starts_with("HTTP/1.")) {
    auto end = stream.find("\r\n\r\n");
    if (end == std::string_view::npos || stream.size() < 12) break;
    std::string_view head = stream.substr(0, end + 4);
    a.statuses.push_back(std::stoi(std::string(head.substr(9, 3))));
    a.lastCloses = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    std::size_t length = 0;
    if (auto cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(cl + 18, 20)));
    }
    stream.remove_prefix(std::min(stream.size(), end + 4 + length));
  }
  return a;
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = [](const Request&, Response& res) { res.setContent("ok", "text/plain"); };
    router.handle("/healthz", ok);
    router.handle("/api/version", ok);
    router.handle("/api/rules", [](const Request& req, Response& res) { res.setContent(req.body(), "text/plain"); });
    HostPolicy policy;
    policy.machineName = "den-mini";
    server = std::make_unique<HttpServer>(router, ctx, TransportLimits{}, policy);
    port = server->bind("127.0.0.1", 0).value_or(0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { (void)server->serve(); });
    testing::waitUntil([this] { return server->running(); });
  }
  void TearDown() override {
    server->shutdown();
    if (thread.joinable()) thread.join();
  }

  Router router;
  core::Context ctx = core::Context::background().withCancel();
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(FramingTest, EveryCaseGetsItsAnswers) {
  for (const auto& c : framing::cases()) {
    std::string stream = exchangeHalfClosed(port, c.bytes);
    Answers got = splitAnswers(stream);
    EXPECT_EQ(got.statuses, c.statuses) << c.name << "\n" << stream;
    EXPECT_EQ(got.lastCloses, c.closes) << c.name << "\n" << stream;
  }
}

// A strict reference parser (Node's) reads the same bytes: where it sees a
// different number of requests, or no fault where we see one, a front
// proxy with its reading would desynchronise from us.
TEST_F(FramingTest, AStrictReferenceParserAgreesOnEveryFramingCase) {
  const char* source = std::getenv("VELTRANO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  testing::TempDir dir;
  std::string casesFile = (dir.path() / "cases.bin").string();
  {
    std::string encoded;
    for (const auto& c : framing::cases()) {
      if (!c.strictPeer) continue;
      encoded += std::to_string(c.bytes.size()) + "\n" + c.bytes;
    }
    std::FILE* f = std::fopen(casesFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(encoded.data(), 1, encoded.size(), f);
    std::fclose(f);
  }
  core::Command cmd;
  cmd.argv = {"node", std::string(source) + "/tests/http/strict_peer.mjs", casesFile};
  auto run = core::run(core::Context::background(), std::move(cmd));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->status.success()) << run->err;
  // One line per case: the statuses the reference server answered.
  std::istringstream lines(run->out);
  for (const auto& c : framing::cases()) {
    if (!c.strictPeer) continue;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.name;
    std::vector<int> theirs;
    std::istringstream words(line);
    for (int s; words >> s;) theirs.push_back(s);
    auto verdict = [](const std::vector<int>& statuses) {
      std::pair<int, bool> v{0, false};  // requests served, a fault seen
      for (int s : statuses) {
        if (s >= 200 && s < 300) ++v.first;
        if (s >= 400) v.second = true;
      }
      return v;
    };
    EXPECT_EQ(verdict(theirs), verdict(c.statuses)) << c.name << ": reference answered " << line;
  }
}

}  // namespace
}  // namespace veltrano::server
