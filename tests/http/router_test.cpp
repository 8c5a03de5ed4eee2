/*
 * Checks route matching, pattern validation, body limits and the cross-origin rule without opening
 * a socket. Routes are registered on a Router, which keeps a registration fault for error() to
 * return, so a table can be filled first and checked once. match then gives the handler, pattern,
 * decoded parameters and body limit for a method and a path.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano::server {
namespace {

// The handlers are never run here. The tests only need one that is not null, so that a found route
// can be told from none.
Handler noop() {
  return [](const Request&, Response&) {};
}

// A table shaped like the real one, with braced routes registered before the
// literals they overlap, so order cannot be what makes the literal win.
Router sampleRouter() {
  Router r;
  // Other methods on this path fall through to the catch-all, as the POST and DELETE rows show;
  // they are not treated as a match of this route.
  r.handleMethods("/api/config/features", {"GET", "HEAD"}, noop());
  r.handle("/api/channels/{contentId}", noop());
  r.handle("/api/channels/{contentId}/metadata", noop());
  r.handle("/api/channels/bulk", noop());
  r.handle("/api/channels", noop());
  r.handle("/api/recordings/{ruleId}/{episodeKey}", noop());
  r.handle("/api/recordings/{ruleId}/{episodeKey}/stop", noop());
  // The path /api/epg/special fits both this pattern and the next one. The next one wins although
  // it is registered later, because its second segment is literal where this one has a brace.
  r.handle("/api/{area}/special", noop());
  r.handle("/api/epg/{kind}", noop());
  // With a catch-all set, match finds a handler even for unknown paths, so the rows tell the two
  // apart by the pattern.
  r.setCatchAll(noop());
  return r;
}

TEST(RouterTest, MatchesTheRouteTableRules) {
  struct Case {
    std::string method;
    std::string path;
    std::string pattern;  // "" = catch-all
    PathParams params;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/channels/bulk", "/api/channels/bulk", {}},
      {"POST", "/api/channels/bulk", "/api/channels/bulk", {}},
      {"PUT", "/api/channels/abc", "/api/channels/{contentId}", {{"contentId", "abc"}}},
      {"GET", "/api/channels", "/api/channels", {}},
      {"GET", "/api/channels/", "", {}},  // an empty segment matches no brace
      {"GET", "/api/channels/a%2Fb%20c", "/api/channels/{contentId}", {{"contentId", "a/b c"}}},
      {"GET", "/api/%63hannels/bulk", "/api/channels/bulk", {}},
      {"GET", "/api/channels/x/metadata", "/api/channels/{contentId}/metadata", {{"contentId", "x"}}},
      {"GET", "/api/channels/x/metadata/more", "", {}},
      {"POST", "/api/recordings/7/News%402026-01-01T10:00:00Z/stop", "/api/recordings/{ruleId}/{episodeKey}/stop",
       {{"ruleId", "7"}, {"episodeKey", "News@2026-01-01T10:00:00Z"}}},
      {"DELETE", "/api/recordings/7/k", "/api/recordings/{ruleId}/{episodeKey}", {{"ruleId", "7"}, {"episodeKey", "k"}}},
      // The earliest literal segment decides between two braced routes.
      {"GET", "/api/epg/special", "/api/epg/{kind}", {{"kind", "special"}}},
      {"GET", "/api/other/special", "/api/{area}/special", {{"area", "other"}}},
      {"GET", "/api/config/features", "/api/config/features", {}},
      {"HEAD", "/api/config/features", "/api/config/features", {}},
      {"POST", "/api/config/features", "", {}},
      {"DELETE", "/api/config/features", "", {}},
      {"GET", "/", "", {}},
      {"GET", "/nowhere", "", {}},
      {"GET", "/api/channels/bad%zzescape", "/api/channels/{contentId}", {{"contentId", "bad%zzescape"}}},
  };
  Router r = sampleRouter();
  ASSERT_FALSE(r.error().has_value()) << r.error()->message();
  for (const auto& c : cases) {
    // The path goes in still encoded. It has to be split at slashes before its segments are
    // decoded: a%2Fb%20c stays one segment and becomes "a/b c". Literal segments are compared
    // decoded too, so %63hannels matches channels, and an invalid escape such as %zz is kept as
    // written.
    auto m = r.match(c.method, c.path);
    EXPECT_NE(m.handler, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(m.pattern, c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
  }
}

TEST(RouterTest, RejectsMalformedAndConflictingPatterns) {
  const std::vector<std::vector<std::string>> tables = {
      {"api/no-slash"},
      {"/"},
      {"/api//double"},
      {"/api/{}"},
      {"/api/{a}{b}"},
      {"/api/x", "/api/x"},
      {"/api/{a}", "/api/{b}"},  // same shape, different names
  };
  for (const auto& patterns : tables) {
    Router r;
    // The rows with one pattern are faulty in themselves; the rows with two become faulty only
    // when the second is added.
    for (const auto& p : patterns) r.handle(p, noop());
    EXPECT_TRUE(r.error().has_value()) << patterns.back();
  }
  Router ok;
  ok.handleMethods("/api/x", {"GET"}, noop());
  // The same path may be registered twice as long as the methods differ.
  ok.handleMethods("/api/x", {"POST"}, noop());
  EXPECT_FALSE(ok.error().has_value());
  EXPECT_NE(ok.match("POST", "/api/x").handler, nullptr);
}

TEST(RouterTest, BodyLimitsFollowTheRoute) {
  Router r;
  r.handle("/small", noop());
  r.handle("/big", noop(), RouteOptions{8 << 20});
  EXPECT_EQ(r.match("POST", "/small").bodyLimit, kDefaultBodyLimit);
  EXPECT_EQ(r.match("POST", "/big").bodyLimit, std::size_t{8 << 20});
  // The router reports the largest limit among its routes, here 8388608 bytes from /big rather
  // than the default of /small.
  EXPECT_EQ(r.maxBodyLimit(), std::size_t{8 << 20});
}

TEST(CrossOriginTest, RefusesWritesFromOtherOrigins) {
  struct Case {
    std::string method, origin, host;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"GET", "http://evil.example", "localhost:8080", false},
      {"HEAD", "http://evil.example", "localhost:8080", false},
      {"POST", "http://localhost:8080", "localhost:8080", false},
      {"PUT", "http://LOCALHOST:8080", "localhost:8080", false},
      {"DELETE", "http://192.168.1.5:8080", "192.168.1.5:8080", false},
      {"POST", "http://[::1]:8080", "[::1]:8080", false},
      {"POST", "http://localhost", "localhost:80", false},  // default port written or not
      {"POST", "https://nas.local", "nas.local:443", false},
      {"POST", "http://evil.example", "localhost:8080", true},
      {"POST", "http://localhost:9999", "localhost:8080", true},
      {"PATCH", "http://localhost:8080.evil.example", "localhost:8080", true},
      {"POST", "null", "localhost:8080", true},
      {"POST", "", "localhost:8080", true},
      {"POST", "http://localhost:8080", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCrossOriginWrite(c.method, c.origin, c.host), c.refused)
        << c.method << " origin=" << c.origin << " host=" << c.host;
  }
}

}  // namespace
}  // namespace veltrano::server
