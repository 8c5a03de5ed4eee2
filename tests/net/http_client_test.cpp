/*
 * Runs perform() against a local fixture server and checks where it draws the line between a
 * response and an error. Statuses such as 404 and 304 come back as ordinary responses, so callers
 * must look at the status themselves; a timeout, a cancellation, a refused scheme or a failed
 * connection gives an error.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fixture_http_server.h"

namespace veltrano::net {
namespace {

using testing::FixtureHttpServer;

TEST(HttpClientTest, ReturnsBodyStatusAndHeaders) {
  FixtureHttpServer server;
  server.set("/a.m3u", {.body = "#EXTM3U\n", .etag = "\"v1\"", .lastModified = "Tue, 15 Dec 2026 10:00:00 GMT"});
  auto r = perform({.url = server.url("/a.m3u")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "#EXTM3U\n");
  EXPECT_EQ(r->header("etag"), "\"v1\"");
  EXPECT_EQ(r->header("Last-Modified"), "Tue, 15 Dec 2026 10:00:00 GMT");

  auto missing = perform({.url = server.url("/nope")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  // The quotes belong to the ETag and must be sent back unchanged for the server to answer 304.
  auto cond = perform({.url = server.url("/a.m3u"), .headers = {{"If-None-Match", "\"v1\""}}});
  ASSERT_TRUE(cond.has_value());
  EXPECT_EQ(cond->status, 304);
  EXPECT_EQ(server.lastIfNoneMatch("/a.m3u"), "\"v1\"");
}

TEST(HttpClientTest, TimeoutAndCancellationAreErrors) {
  FixtureHttpServer server;
  // The answer is held until the test ends, so only the timeout can end the
  // first request and only the cancellation the second.
  server.set("/slow", {.body = "x", .hold = true});
  auto slow = perform({.url = server.url("/slow"), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().message().find(server.url("/slow")), std::string::npos);

  // Already true when the request starts, so no second thread is needed to cancel it.
  std::atomic<bool> cancel{true};
  auto cancelled = perform({.url = server.url("/slow"), .cancelled = [&] { return cancel.load(); }});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos);
}

TEST(HttpClientTest, RefusesOtherSchemesAndUnreachableHosts) {
  EXPECT_FALSE(perform({.url = "file:///etc/passwd"}).has_value());
  // The timeout bounds the wait should the connection be neither accepted nor refused.
  EXPECT_FALSE(perform({.url = "http://127.0.0.1:1/x", .timeout = std::chrono::milliseconds(2000)}).has_value());
}

TEST(HttpClientTest, ReasonPhrases) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(500), "Internal Server Error");
  // A code without a standard phrase gives empty text.
  EXPECT_EQ(reasonPhrase(299), "");
}

}  // namespace
}  // namespace veltrano::net
