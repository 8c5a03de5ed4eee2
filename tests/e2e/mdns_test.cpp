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
// for this instance name and port. Another test announcing the same name at
// the same time makes the daemon rename one of them ("Veltrano Server #2"),
// so that form counts too; the port tells the instances apart.
bool announced(const std::string& output, const std::string& name, int port) {
  // The parsable output writes a space in a name as "\\032".
  std::string escaped;
  for (char ch : name) escaped += ch == ' ' ? std::string("\\032") : std::string(1, ch);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, ';');) f.push_back(part);
    if (f.size() < 10 || f[0] != "=" || f[4] != "_veltrano-server._tcp" || f[5] != "local") continue;
    if (f[3] != escaped && f[3].rfind(escaped + "\\032#", 0) != 0) continue;
    if (f[8] != std::to_string(port) || f[9].find("\"txtvers=1\"") == std::string::npos) continue;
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
  TakenPortPair ports;
  ASSERT_TRUE(ports.ok());
  int port = ports.port();
  ServerProcess p(t.path(), {"-addr", "127.0.0.1:" + std::to_string(port), "-db", (t.path() / "v.db").string()});
  int bound = port + 1;
  ASSERT_EQ(p.waitForAddress(), "127.0.0.1:" + std::to_string(bound)) << p.err();
  ASSERT_NE(p.err().find("mdns: advertising \"Veltrano Server\" as _veltrano-server._tcp on port " +
                         std::to_string(bound)),
            std::string::npos)
      << p.err();

  EXPECT_TRUE(testing::waitUntil([&] { return announced(browse().output, "Veltrano Server", bound); },
                                testing::kGenerousDeadline, 200ms))
      << browse().output;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(testing::waitUntil([&] { return !announced(browse().output, "Veltrano Server", bound); },
                                testing::kGenerousDeadline, 200ms))
      << browse().output;
}

}  // namespace
}  // namespace veltrano::e2e
