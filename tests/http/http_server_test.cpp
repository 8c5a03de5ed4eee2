/*
 * Runs a real HttpServer on a loopback port and checks its answers through raw sockets or an
 * httplib client. A test registers its routes on the fixture's router and then calls start, which
 * binds, serves on a second thread and waits until the server reports that it is running. TearDown
 * shuts the server down and joins that thread, and it also copes with a test that has done both
 * itself.
 */
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/raw_http.h"
#include "support/wait.h"

namespace veltrano::server {
namespace {

using namespace std::chrono_literals;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(TransportLimits limits = {}) {
    ctx = core::Context::background().withCancel();
    server = std::make_unique<HttpServer>(router, ctx, limits);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. A failed bind also
    // gives 0, which the next assertion catches.
    port = server->bind("127.0.0.1", 0).value_or(0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { (void)server->serve(); });
    ASSERT_TRUE(veltrano::testing::waitUntil([&] { return server->running(); })) << "server did not start";
  }
  void TearDown() override {
    // The server is null when a test ends before start created it. Shutdown has to come before the
    // join, because the thread stays in serve() until then.
    if (server) server->shutdown();
    if (thread.joinable()) thread.join();
  }

  Router router;
  core::Context ctx;
  // Declared after router and ctx, so it is destroyed before the two objects it was built with.
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(HttpServerTest, PreEncodedBodiesAreNotEncodedTwice) {
  // The length is passed because the data holds zero bytes: without it the string would end at the
  // first one, after three bytes.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00",
                       23);
  router.handle("/pre", [&](const Request&, Response& res) {
    res.setHeader("Content-Encoding", "gzip");
    res.setContent(gz, "application/json");
  });
  router.handle("/plain", [](const Request&, Response& res) { writeJson(res, nlohmann::json(std::string(4000, 'a'))); });
  start();
  std::string pre = rawExchange(port, "GET /pre HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  // One header and an unchanged tail show that the body was neither labelled nor encoded a second
  // time, although the client offers gzip.
  EXPECT_EQ(countOf(pre, "Content-Encoding"), 1u) << pre;
  EXPECT_EQ(pre.substr(pre.size() - gz.size()), gz);
  // Ordinary answers may still be compressed for clients that ask.
  std::string plain =
      rawExchange(port, "GET /plain HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain;
}

TEST_F(HttpServerTest, PostWithoutLengthHasAnEmptyBody) {
  router.handle("/echo", [](const Request& req, Response& res) {
    writeJson(res, nlohmann::json{{"method", req.method()}, {"size", req.body().size()}});
  });
  start();
  std::string r = rawExchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  // A plain nlohmann::json object sorts its keys, so method comes before size, and the newline is
  // added by writeJson.
  EXPECT_NE(r.find("{\"method\":\"POST\",\"size\":0}\n"), std::string::npos) << r;
}

TEST_F(HttpServerTest, ARouteCanRaiseItsBodyLimit) {
  auto size = [](const Request& req, Response& res) { res.setContent(std::to_string(req.body().size()), "text/plain"); };
  // 4 << 20 is 4194304 bytes, twice the body posted below. The other route keeps the default
  // limit, which that body exceeds.
  router.handle("/upload", size, RouteOptions{4 << 20});
  router.handle("/small", size);
  start();
  httplib::Client c("127.0.0.1", port);
  std::string body(2 << 20, 'x');
  auto big = c.Post("/upload", body, "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, std::to_string(body.size()));
  // The transport reads up to the largest limit, but the small route still
  // refuses what is over its own, at once, and ends the connection: the
  // request sent after the refused body is not read.
  auto answers = rawConversation(
      port, {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
             "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 413", 0), 0u) << answers[0];
  EXPECT_NE(answers[0].find("Connection: close\r\n"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("request body too large\n"), std::string::npos);

  std::string chunked = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string piece(1 << 20, 'y');
  // Two chunks of 1048576 bytes, each headed by its size in hex (100000), make the same 2 MiB. No
  // total is declared, so the limit can only be met by counting as chunks come in.
  for (int i = 0; i < 2; ++i) chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  chunked += "0\r\n\r\n";
  std::string answer = rawExchange(port, chunked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("request body too large\n"), std::string::npos);
}

TEST_F(HttpServerTest, HandlerExceptionsAnswer500AndHandlersRunConcurrently) {
  router.handle("/throw", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  std::atomic<int> inside{0}, peak{0};
  router.handle("/slow", [&](const Request&, Response& res) {
    int now = ++inside;
    // Raises peak to now unless another thread has already stored more. A failed exchange reloads
    // seen, so the loop ends once peak is at least now; a plain store could overwrite a higher
    // count.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // Hold the worker until every request is inside (or give up).
    for (auto end = std::chrono::steady_clock::now() + 5s; peak.load() < 12 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    --inside;
    res.setContent("done", "text/plain");
  });
  start();
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal error: boom\n");

  // More concurrent requests than the transport's default worker count.
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([this] {
      std::string res = rawExchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(res.find("\r\n\r\ndone"), std::string::npos) << res;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(peak.load(), 12);
}

TEST_F(HttpServerTest, CloseEndsIdleConnectionsAtOnce) {
  router.handle("/x", [](const Request&, Response& res) { res.setContent("x", "text/plain"); });
  start();
  httplib::Client keep("127.0.0.1", port);
  keep.set_keep_alive(true);
  // Once answered, this connection stays open and idle, which is the state shutdown has to end.
  ASSERT_TRUE(keep.Get("/x"));
  auto before = std::chrono::steady_clock::now();
  server->shutdown();
  // Joined inside the timed section, so the second also covers serve() returning. TearDown then
  // finds the thread no longer joinable.
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(server->running());
  server->shutdown();  // a stopped server is left alone
}

}  // namespace
}  // namespace veltrano::server
