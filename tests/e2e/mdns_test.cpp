#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/server_process.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;

struct Browse {
  int status = -1;
  std::string output;
};

// One resolved snapshot of the announced services.
Browse browse() {
  Browse b;
  FILE* f = ::popen("avahi-browse -rpt _veltrano-server._tcp 2>&1", "r");
  if (f == nullptr) return b;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.output.append(buf, n);
  int st = ::pclose(f);
  b.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return b;
}

// A resolved line ("=;iface;proto;name;type;domain;host;address;port;txt")
// for this instance name and port.
bool announced(const std::string& output, const std::string& name, int port) {
  // The parsable output writes a space in a name as "\032".
  std::string escaped;
  for (char ch : name) escaped += ch == ' ' ? std::string("\\032") : std::string(1, ch);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("=;", 0) != 0) continue;
    if (line.find(";" + escaped + ";_veltrano-server._tcp;local;") == std::string::npos) continue;
    if (line.find(";" + std::to_string(port) + ";") == std::string::npos) continue;
    if (line.find("\"txtvers=1\"") == std::string::npos) continue;
    return true;
  }
  return false;
}

TEST(ServerAnnouncementTest, AnnouncesTheBoundPortAndWithdrawsOnSigterm) {
  Browse probe = browse();
  if (probe.status != 0) {
    GTEST_SKIP() << "no Avahi daemon reachable (avahi-browse exit " << probe.status << "): " << probe.output;
  }
  TempDir t;
  // The requested port is taken, so the announcement must carry the next.
  int port = freePort(/*nextFree=*/true);
  ASSERT_GT(port, 0);
  PortHolder taken(port);
  ServerProcess p(t.path(), {"-addr", "127.0.0.1:" + std::to_string(port), "-db", (t.path() / "v.db").string()});
  ASSERT_TRUE(p.waitForLog("listening on ")) << p.err();
  int bound = port + 1;
  ASSERT_NE(p.err().find("mdns: advertising \"Veltrano Server\" as _veltrano-server._tcp on port " +
                         std::to_string(bound)),
            std::string::npos)
      << p.err();

  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    seen = announced(browse().output, "Veltrano Server", bound);
    if (!seen) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(seen) << browse().output;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !announced(browse().output, "Veltrano Server", bound);
    if (!gone) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(gone) << browse().output;
}

}  // namespace
}  // namespace veltrano::e2e
