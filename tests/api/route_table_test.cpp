/*
 * Runs the whole route table behind a real HTTP server on a loopback port and checks what a client
 * sees: status, headers and body. SetUp() builds the mux from a fixed start time and an ffmpeg
 * check that counts its calls, then hands its router to a RouterServer. Tests send requests
 * through client(), or through rawConversation() where the exact bytes on one connection matter.
 * They share two things with the server side: logs, which one test adds to directly, and the
 * checks counter. Many bodies are compared byte for byte, so a changed key order or a lost final
 * newline fails here.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/http_server.h"
#include "http/raw_http.h"
#include "support/router_server.h"

namespace veltrano::server {
namespace {

// The route table behind a real HTTP server on a loopback port.
class MuxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start time is fixed because LogsListTheHistory compares it as text: 1'800'000'000 is
    // 08:00 UTC on 2027-01-15, and the offset of 3600 seconds makes it 09:00:00+01:00.
    logs = std::make_shared<core::serverLogs>(core::Time::fromUnix(1'800'000'000, 0, 3600));
    MuxDeps deps;
    deps.playlistFeatures = true;
    deps.logs = logs;
    deps.checkFFmpeg = [this](const core::Context&) {
      ++checks;
      recording::FFmpegStatus st;
      st.Available = true;
      st.Path = "/opt/ffmpeg";
      st.Version = "ffmpeg version 9";
      return st;
    };
    auto m = newMux(std::move(deps));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    mux = std::move(*m);
    // The server works on a router owned by mux, so mux has to outlive it; TearDown() therefore
    // stops the server before the other members go.
    served = std::make_unique<testing::RouterServer>(mux->router());
    port = served->port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override { served.reset(); }
  httplib::Client client() { return served->client(); }

  std::shared_ptr<core::serverLogs> logs;
  int checks = 0;
  std::unique_ptr<Mux> mux;
  std::unique_ptr<testing::RouterServer> served;
  int port = 0;
};

// A failed ASSERT here returns from this helper alone, so the calling test carries on with its
// next check.
void expectPlainError(const httplib::Result& r, int status, const std::string& body) {
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(MuxServerTest, HealthzAnswersOkToAnyMethod) {
  auto c = client();
  std::vector<httplib::Result> results;
  results.push_back(c.Get("/healthz"));
  results.push_back(c.Post("/healthz", "x", "text/plain"));
  results.push_back(c.Put("/healthz", "", "text/plain"));
  results.push_back(c.Delete("/healthz"));
  results.push_back(c.Patch("/healthz", "", "text/plain"));
  results.push_back(c.Options("/healthz"));
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
}

// The route answers GET and HEAD itself. Other methods get the catch-all's 404, unlike /api/logs
// and /api/system/ffmpeg, which answer 405.
TEST_F(MuxServerTest, FeaturesRouteIsGetAndHeadOnly) {
  auto c = client();
  auto r = c.Get("/api/config/features");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"playlistFeatures\":true}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  auto head = c.Head("/api/config/features");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Other methods fall through to the catch-all's not-found answer.
  expectPlainError(c.Post("/api/config/features", "{}", "application/json"), 404, "404 page not found\n");
  expectPlainError(c.Delete("/api/config/features"), 404, "404 page not found\n");
}

TEST_F(MuxServerTest, VersionCarriesTheBuildRecord) {
  auto r = client().Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto j = nlohmann::json::parse(r->body);
  // The version and date are literals that must change together with the build's own stamp;
  // build_info_test.cpp repeats them.
  EXPECT_EQ(j["version"], "0.1.0-rc2");
  EXPECT_EQ(j["buildDate"], "2026-10-29");
  EXPECT_TRUE(j.contains("toolchain"));
  EXPECT_TRUE(j.contains("platform"));
  EXPECT_EQ(r->body.back(), '\n');
}

TEST_F(MuxServerTest, LogsListTheHistory) {
  auto c = client();
  auto empty = c.Get("/api/logs");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(empty->body, "{\"capacity\":1000,\"entries\":[],\"startedAt\":\"2027-01-15T09:00:00+01:00\"}\n");

  logs->add("first line");
  logs->add("token=abc second");
  auto r = c.Get("/api/logs");
  ASSERT_TRUE(r);
  // ordered_json keeps the keys in the order the server sent them. Plain nlohmann::json sorts
  // them, and the check of id, time, message below would then fail whatever was sent.
  auto j = nlohmann::ordered_json::parse(r->body);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["id"], 1);
  EXPECT_EQ(j["entries"][1]["id"], 2);
  // The secret's value is replaced up to the next space: "token=abc second" becomes
  // "token=[redacted] second".
  EXPECT_EQ(j["entries"][1]["message"], "token=[redacted] second");
  std::vector<std::string> keys;
  for (auto it = j["entries"][0].begin(); it != j["entries"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "message"}));
  // The entry's time is not compared with a fixed value, only required to parse as RFC 3339.
  EXPECT_TRUE(core::parseRFC3339(j["entries"][0]["time"].get<std::string>()).has_value());

  expectPlainError(c.Post("/api/logs", "", "text/plain"), 405, "method not allowed\n");
  // An answer to HEAD carries no body, so the text is empty while the status and headers are still
  // those of the 405.
  expectPlainError(c.Head("/api/logs"), 405, "");
}

TEST_F(MuxServerTest, FFmpegStatusIsCachedAndGetOnly) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/api/system/ffmpeg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"available\":true,\"path\":\"/opt/ffmpeg\",\"version\":\"ffmpeg version 9\"}\n");
  }
  // Three requests ran the check once, so the second and third were answered from the stored
  // status.
  EXPECT_EQ(checks, 1);
  expectPlainError(c.Post("/api/system/ffmpeg", "", "text/plain"), 405, "method not allowed\n");
}

TEST_F(MuxServerTest, CatchAllServesTheEmbeddedFiles) {
  auto c = client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Veltrano Server</title>"), std::string::npos);
  // Nothing but this server may supply the page's scripts, styles or images.
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  auto script = c.Get("/admin-main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  auto logo = c.Get("/admin-logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/png");
  // These eight bytes are the PNG signature; comparing them shows that binary data passes through
  // unchanged, including the carriage return and line feeds.
  EXPECT_EQ(logo->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Unknown paths under /api/ get the same plain 404 as other unknown paths, and a trailing slash
  // after a file's name does not find the file.
  for (std::string path : {"/nope", "/api/unknown", "/api/channels/x/y/z", "/admin-logo.png/"}) {
    expectPlainError(c.Get(path), 404, "404 page not found\n");
  }
}

TEST_F(MuxServerTest, RefusesCrossOriginWrites) {
  auto c = client();
  httplib::Headers evil = {{"Origin", "http://evil.example"}};
  expectPlainError(c.Post("/healthz", evil, "", "text/plain"), 403, "cross-origin request refused\n");
  // The answer is 403 and not the 405 this path gives to POST, so the origin is judged before the
  // route looks at the method.
  expectPlainError(c.Delete("/api/logs", evil), 403, "cross-origin request refused\n");
  // Reads are not refused, and a page served by this server may write.
  auto read = c.Get("/healthz", evil);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  // An origin is scheme, host and port together, so the port picked for this run has to be part of
  // it.
  httplib::Headers same = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  auto write = c.Post("/healthz", same, "", "text/plain");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 200);
}

TEST_F(MuxServerTest, RefusesBodiesOverTheLimitAndClosesTheConnection) {
  // Refused from the head alone; what the client sends after it is not read.
  std::string body(kDefaultBodyLimit + 1, 'x');
  auto answers = rawConversation(
      port, {"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body,
             "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"});
  // Two requests went out and one answer came back. Were the connection kept open, the unread body
  // bytes would be taken for the start of the next request.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 413", 0), 0u) << answers[0];
  EXPECT_NE(answers[0].find("Connection: close\r\n"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("\r\n\r\nrequest body too large\n"), std::string::npos) << answers[0];

  // The limit is inclusive: a body of exactly kDefaultBodyLimit bytes is accepted, one byte more
  // is refused.
  std::string fits(kDefaultBodyLimit, 'x');
  auto ok = client().Post("/healthz", fits, "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace veltrano::server
