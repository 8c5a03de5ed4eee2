/*
 * Checks how a listen address is split, how its port is read, and how listenWithFallback tries the
 * following ports when binding fails. Most fallback tests pass in a fake bind callback that opens
 * no port, so they can count and steer the attempts; the last one lets real servers compete for a
 * port. The log check installs a writer that it has to remove again before it ends.
 */
#include "http/listen.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "http/http_server.h"

namespace veltrano::server {
namespace {

// Collects log lines for the duration of a test.
class CapturedLog : public core::LogWriter {
 public:
  core::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    // Reports the whole input as written, so the logger sees no short write.
    return bytes.size();
  }
  std::string contents() {
    std::lock_guard lock(mu);
    // Returns a copy, so the caller can search it after the lock has been released.
    return text;
  }
  std::mutex mu;
  std::string text;
};

TEST(SplitHostPortTest, Table) {
  // An empty err marks a row that must split. In the other rows host and port are not compared,
  // but the message must match exactly.
  struct Case {
    std::string addr, host, port, err;
  };
  const std::vector<Case> cases = {
      {":8080", "", "8080", ""},
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"localhost:http", "localhost", "http", ""},
      {"8080", "", "", "address 8080: missing port in address"},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.addr);
    if (c.err.empty()) {
      ASSERT_TRUE(hp.has_value()) << c.addr << ": " << hp.error().message();
      EXPECT_EQ(hp->host, c.host) << c.addr;
      EXPECT_EQ(hp->port, c.port) << c.addr;
    } else {
      ASSERT_FALSE(hp.has_value()) << c.addr;
      EXPECT_EQ(hp.error().message(), c.err);
    }
  }
}

TEST(PortFromAddrTest, Table) {
  EXPECT_EQ(portFromAddr(":8081").value(), 8081);
  EXPECT_EQ(portFromAddr("[::1]:9000").value(), 9000);
  // splitHostPort lets a service name such as http through, but here the port must be a number.
  // Empty, negative and oversized ones fail as well; 99999999999 does not fit a 32-bit int.
  EXPECT_EQ(portFromAddr("127.0.0.1:x").error().message(), R"(parsing port "x": invalid syntax)");
  EXPECT_FALSE(portFromAddr("127.0.0.1:").has_value());
  EXPECT_FALSE(portFromAddr("127.0.0.1:-1").has_value());
  EXPECT_FALSE(portFromAddr("127.0.0.1:99999999999").has_value());
  EXPECT_FALSE(portFromAddr("nope").has_value());
}

TEST(ListenWithFallbackTest, MovesToTheNextFreePortAndSaysSo) {
  auto log = std::make_shared<CapturedLog>();
  core::installLogWriter(log);
  // The fake bind refuses the ports in taken, bound is the address expected back, and logged says
  // whether the move must be reported.
  struct Case {
    std::string addr;
    std::set<int> taken;
    std::string bound;
    bool logged;
  };
  const std::vector<Case> cases = {
      {":8080", {}, ":8080", false},
      {":8080", {8080}, ":8081", true},
      {"[::1]:8080", {8080, 8081}, "[::1]:8082", true},
      {"127.0.0.1:65534", {65534, 65535}, "127.0.0.1:65536", true},  // no upper bound check here
  };
  for (const auto& c : cases) {
    // Emptied for each row, so a message left by an earlier row cannot satisfy the search below.
    log->text.clear();
    std::vector<std::pair<std::string, int>> tried;
    // Records each attempt and fails for taken ports. With 8080 and 8081 taken, the third try
    // binds 8082, so tried holds three entries, one more than taken, and the result keeps its
    // brackets: [::1]:8082.
    auto bound = listenWithFallback(c.addr, 20, [&](const std::string& host, int port) -> core::Result<int> {
      tried.emplace_back(host, port);
      if (c.taken.contains(port)) return core::fail(core::Error("address already in use"));
      return port;
    });
    ASSERT_TRUE(bound.has_value()) << c.addr;
    EXPECT_EQ(*bound, c.bound);
    EXPECT_EQ(tried.size(), c.taken.size() + 1);
    bool logged = log->contents().find("requested address " + c.addr + " was unavailable, bound " + c.bound +
                                       " instead") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << log->contents();
  }
  // Removes the writer, so later tests do not log into this one.
  core::installLogWriter(nullptr);
}

TEST(ListenWithFallbackTest, ReportsTheLastErrorAfterAllAttempts) {
  int calls = 0;
  // Three attempts starting at 7000 try 7000, 7001 and 7002, so the last error names 7002. It
  // appears in the combined message and also stays reachable as the cause.
  auto bound = listenWithFallback("127.0.0.1:7000", 3, [&](const std::string&, int port) -> core::Result<int> {
    ++calls;
    return core::fail(core::errorf("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  });
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(bound.error().message(),
            "all 3 attempts starting from 127.0.0.1:7000 failed, last error: listen tcp 127.0.0.1:7002: bind: "
            "Address already in use");
  ASSERT_NE(bound.error().cause(), nullptr);
  EXPECT_EQ(bound.error().cause()->message(), "listen tcp 127.0.0.1:7002: bind: Address already in use");

  // Address errors come back as they are, with no attempt made.
  for (std::string addr : {"127.0.0.1", "127.0.0.1:http"}) {
    calls = 0;
    auto e = listenWithFallback(addr, 3, [&](const std::string&, int p) -> core::Result<int> {
      ++calls;
      return p;
    });
    EXPECT_FALSE(e.has_value()) << addr;
    EXPECT_EQ(calls, 0);
  }
}

TEST(ListenWithFallbackTest, RealServerSkipsATakenPort) {
  Router router;
  core::Context ctx = core::Context::background();
  HttpServer first(router, ctx);
  // Binding port 0 yields a port that is sure to be occupied for as long as first holds it.
  int taken = first.bind("127.0.0.1", 0).value_or(0);
  ASSERT_GT(taken, 0);
  HttpServer second(router, ctx);
  auto bound = listenWithFallback(second, "127.0.0.1:" + std::to_string(taken), 5);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  int port = portFromAddr(*bound).value();
  EXPECT_GT(port, taken);
  // Five attempts cover taken up to taken + 4, and the first of them has to fail.
  EXPECT_LE(port, taken + 4);

  HttpServer third(router, ctx);
  // A single attempt leaves no port to move on to, so the real bind error must come through.
  auto fail = listenWithFallback(third, "127.0.0.1:" + std::to_string(taken), 1);
  ASSERT_FALSE(fail.has_value());
  EXPECT_NE(fail.error().message().find("Address already in use"), std::string::npos) << fail.error().message();
}

}  // namespace
}  // namespace veltrano::server
