// The real server's transport against a rebinding page and at shutdown.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "e2e/server_process.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;

// The port is fixed to 0, so tests must ask the process for the real one.
std::vector<std::string> servingArgs(const TempDir& t, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-db", (t.path() / "db" / "veltrano.db").string(),
                                   "-no-mdns"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A page on another site whose name was rebound to this machine: the
// browser sends that site's name as Host and as Origin.
httplib::Result asSite(int port, const std::string& site, const std::string& method) {
  // The connection goes to loopback whatever the Host header says, which is just what a rebound
  // name achieves in a browser.
  httplib::Client c("127.0.0.1", port);
  httplib::Headers h = {{"Host", site}, {"Origin", "http://" + site}};
  // Any method other than "GET" is sent as a POST that tries to replace both sources.
  if (method == "GET") return c.Get("/api/config/source", h);
  return c.Post("/api/config/source", h, R"({"m3uUrl":"/tmp/evil.m3u","xmltvUrl":"/tmp/evil.xml"})",
                "application/json");
}

// Host and Origin agree with each other in these requests, so comparing the two cannot expose the
// page. The server has to check the Host against the names it accepts.
TEST(TransportProcessTest, ARebindingPageCanNeitherReadNorWriteTheSources) {
  TempDir t("veltrano-e2e-transport");
  std::ofstream(t.path() / "list.m3u") << "#EXTM3U\n";
  std::ofstream(t.path() / "guide.xml") << "<tv></tv>";
  const std::string m3u = (t.path() / "list.m3u").string();
  // The playlist path contains "list.m3u", which later serves as the marker for whether a response
  // reveals the configured source.
  ServerProcess p(t.path(), servingArgs(t, {"-m3u", m3u, "-xmltv", (t.path() / "guide.xml").string(),
                                            "-allowed-hosts", "tv.example.org"}));
  int port = portOf(p.waitForAddress());
  ASSERT_GT(port, 0) << p.err();
  for (const char* method : {"GET", "POST"}) {
    // The port is part of the Host value, as browsers send it for a port that is not the default.
    auto refused = asSite(port, "rebound.attacker.example:" + std::to_string(port), method);
    ASSERT_TRUE(refused) << method;
    EXPECT_EQ(refused->status, 403) << method;
    EXPECT_EQ(refused->body, "host not allowed\n");
    EXPECT_EQ(refused->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // Even the refusal must not give away the configured path.
    EXPECT_EQ(refused->body.find("list.m3u"), std::string::npos);
  }
  // The name given with -allowed-hosts, and the address itself, still work.
  auto named = asSite(port, "tv.example.org:" + std::to_string(port), "GET");
  // The allowed name was given without a port, yet the request carries one, so the port must not
  // count in the comparison.
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  // This client sets no Origin and sends the loopback address as its Host, which needs no entry in
  // -allowed-hosts.
  httplib::Client direct("127.0.0.1", port);
  auto byAddress = direct.Get("/api/config/source");
  ASSERT_TRUE(byAddress);
  EXPECT_EQ(byAddress->status, 200);
  EXPECT_NE(byAddress->body.find("list.m3u"), std::string::npos) << byAddress->body;
}

// Sixty raw sockets stay open during the stop, 30 idle after an answer and 30 with an unfinished
// request head. Waiting for either kind to finish would keep the server from exiting before the
// deadline.
TEST(TransportProcessTest, SigtermEndsServingWithIdleAndHalfSentConnectionsOpen) {
  TempDir t("veltrano-e2e-transport-stop");
  ServerProcess p(t.path(), servingArgs(t));
  int port = portOf(p.waitForAddress());
  ASSERT_GT(port, 0) << p.err();
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // Half kept alive after an answer, half in the middle of a head.
    std::string req = i % 2 == 0 ? "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "GET /healthz HTTP/1.1\r\nHo";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Reading the answer makes sure the request was served, so the connection really is idle when
    // the signal is sent.
    if (i % 2 == 0) {
      char buf[512];
      ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
    }
    fds.push_back(fd);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  // Every connection was closed by the server.
  for (int fd : fds) {
    char buf[512];
    ssize_t n = 0;
    // Discards whatever is still buffered. recv() gives 0 after an orderly close and -1 after a
    // reset, and both count as closed; a connection still open would block here.
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_LE(n, 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace veltrano::e2e
