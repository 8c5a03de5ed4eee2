/*
 * Fetches playlist sources from a local folder and from a loopback HTTP server, and checks what
 * the caller gets back in each case. A local read ignores the validators it is given, while an
 * HTTP fetch returns them so that the next request can be conditional. Failures come back as
 * errors that name the source.
 */
#include "lineup/source_fetch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/fixture_http_server.h"

namespace veltrano::lineup {
namespace {

TEST(SourceFetchTest, LocalFilesAreReadWholeWithoutValidators) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("veltrano-fetch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "list.m3u").string();
  std::ofstream(path) << "#EXTM3U\nline\n";
  auto r = fetchSourceConditional(path, "\"etag\"", "yesterday");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "#EXTM3U\nline\n");
  EXPECT_FALSE(r->notModified);
  EXPECT_TRUE(r->etag.empty());

  auto missing = fetchSource((dir / "missing.m3u").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("missing.m3u"), std::string::npos);
  EXPECT_FALSE(fetchSource(dir.string()).has_value());  // a folder is not a source
  std::filesystem::remove_all(dir);
}

TEST(SourceFetchTest, ConditionalRequestsAndStatusErrors) {
  testing::FixtureHttpServer server;
  server.set("/p.m3u", {.body = "#EXTM3U\n", .etag = "\"v1\"", .lastModified = "Mon, 14 Dec 2026 10:00:00 GMT"});
  auto first = fetchSourceConditional(server.url("/p.m3u"), "", "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->etag, "\"v1\"");
  EXPECT_EQ(first->lastModified, "Mon, 14 Dec 2026 10:00:00 GMT");

  // Sending both validators back yields notModified with an empty body and an empty etag, so a
  // caller must hold on to the values from its earlier fetch.
  auto again = fetchSourceConditional(server.url("/p.m3u"), first->etag, first->lastModified);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->notModified);
  EXPECT_TRUE(again->body.empty());
  EXPECT_TRUE(again->etag.empty());
  EXPECT_EQ(server.lastIfModifiedSince("/p.m3u"), "Mon, 14 Dec 2026 10:00:00 GMT");

  auto missing = fetchSource(server.url("/gone.m3u"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unexpected HTTP status Not Found fetching " + server.url("/gone.m3u"));

  // 299 lies in the 2xx range but is refused all the same. It has no standard reason phrase, which
  // is why the expected message has two spaces in a row.
  server.set("/odd", {.status = 299, .body = "x"});
  auto odd = fetchSourceConditional(server.url("/odd"), "", "");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "unexpected HTTP status  fetching " + server.url("/odd"));
}

}  // namespace
}  // namespace veltrano::lineup
