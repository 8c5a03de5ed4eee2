#include "platform/mdns.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/subprocess.h"

namespace veltrano::platform {
namespace {

using namespace std::chrono_literals;

struct Browsed {
  std::string name;
  int port = 0;
  std::string txt;
};

// avahi-browse -p writes names with "\032"-style decimal escapes and "\."
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

bool haveBrowser() { return ::access("/usr/bin/avahi-browse", X_OK) == 0; }

// Resolved services of our type, as the daemon sees them right now.
std::vector<Browsed> browse() {
  core::Command c;
  c.argv = {"avahi-browse", "-rpt", std::string(kServiceType)};
  c.stderrMode = core::StderrMode::Discard;
  auto r = core::run(core::Context::background().withTimeout(20s), c);
  std::vector<Browsed> found;
  if (!r) return found;
  std::size_t pos = 0;
  while (pos < r->out.size()) {
    auto nl = r->out.find('\n', pos);
    if (nl == std::string::npos) nl = r->out.size();
    std::string_view line(r->out.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] != '=') continue;
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      auto semi = line.find(';', start);
      f.push_back(line.substr(start, semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    // =;iface;proto;name;type;domain;host;address;port;txt
    if (f.size() < 10) continue;
    found.push_back({unescape(f[3]), std::atoi(std::string(f[8]).c_str()), std::string(f[9])});
  }
  return found;
}

std::optional<Browsed> waitForPort(int port, bool present) {
  auto until = std::chrono::steady_clock::now() + 60s;  // generous: a passing run returns early
  while (std::chrono::steady_clock::now() < until) {
    std::optional<Browsed> hit;
    for (auto& b : browse()) {
      if (b.port == port) hit = b;
    }
    if (hit.has_value() == present) return hit;
    std::this_thread::sleep_for(200ms);
  }
  return present ? std::nullopt : std::optional<Browsed>(Browsed{});
}

// Distinct per test process: ctest runs each case in its own process, maybe
// at the same time.
int testPort(int offset) { return 20000 + static_cast<int>(::getpid() % 15000) * 3 + offset; }

// Advertises or skips the test when no daemon can be reached at all.
// The announcement's owner is `owner`; the test ends it by dropping it.
#define ADVERTISE_OR_SKIP(owner, ctx, name, port)                                          \
  auto owner##Result = Advertise(ctx, name, port);                                         \
  if (!owner##Result && owner##Result.error().message().find("Daemon not running") != std::string::npos) { \
    GTEST_SKIP() << "no mDNS daemon reachable (" << owner##Result.error().message()       \
                 << "); scripts/start-avahi starts one";                                   \
  }                                                                                        \
  ASSERT_TRUE(owner##Result.has_value()) << owner##Result.error().message();               \
  auto owner = std::move(*owner##Result)

TEST(MdnsTest, AnnouncesThenWithdrawsWhenReleased) {
  if (!haveBrowser()) GTEST_SKIP() << "avahi-browse is not installed";
  auto ctx = core::Context::background().withCancel();
  int port = testPort(0);
  ADVERTISE_OR_SKIP(announcement, ctx, "Veltrano Server", port);

  auto seen = waitForPort(port, true);
  ASSERT_TRUE(seen.has_value()) << "service on port " << port << " never appeared";
  // Other test runs on this daemon may hold the plain name; then ours is
  // "Veltrano Server #n".
  EXPECT_EQ(seen->name.rfind("Veltrano Server", 0), 0u) << seen->name;
  EXPECT_EQ(seen->txt, "\"txtvers=1\"");

  announcement.reset();
  EXPECT_FALSE(waitForPort(port, false).has_value()) << "service still announced after release";
}

TEST(MdnsTest, NameCollisionTakesAnAlternativeName) {
  if (!haveBrowser()) GTEST_SKIP() << "avahi-browse is not installed";
  auto ctx = core::Context::background().withCancel();
  std::string name = "Veltrano Collision " + std::to_string(::getpid());
  ADVERTISE_OR_SKIP(first_, ctx, name, testPort(1));
  ADVERTISE_OR_SKIP(second_, ctx, name, testPort(2));
  auto first = waitForPort(testPort(1), true);
  auto second = waitForPort(testPort(2), true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, name);
  EXPECT_EQ(second->name, name + " #2");
  ctx.cancel();
}

TEST(MdnsTest, RejectsBadInputWithoutTouchingTheDaemon) {
  auto ctx = core::Context::background().withCancel();
  auto r = Advertise(ctx, "Veltrano Server", 70000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mdns: register: invalid port 70000");
}

// A missing daemon is an error at once, not a wait for one to appear (a
// wait would end only at the test's timeout).
TEST(MdnsDeathTest, MissingDaemonFailsWithRegisterError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: the bus address is read once per process.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltrano-test-bus", 1);
        auto r = Advertise(core::Context::background(), "Veltrano Server", 8080);
        if (r) std::_Exit(3);
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^mdns: register: connecting to the mDNS daemon: ");
}

}  // namespace
}  // namespace veltrano::platform
