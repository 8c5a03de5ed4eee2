// The transport under clients that are slow, many, malformed or hostile.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/raw_http.h"

namespace veltrano::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds a failing run only; a passing one never waits for it.
constexpr auto kGenerous = 30s;

// One raw connection with reads bounded by a deadline.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded. The tests notice it through send, which fails on a socket
    // that is not connected.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~RawConn() { ::close(fd_); }
  // A copy would close the same descriptor a second time, so copying is ruled out.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test process. A partial write counts as failure too.
  bool send(const std::string& data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }

  // Reads one answer: head plus Content-Length bytes. Empty on close or
  // deadline.
  std::string answer() {
    std::size_t searched = 0;
    while (true) {
      // Searched from where the last look ended: a large body arrives in
      // many pieces.
      auto end = pending_.find("\r\n\r\n", searched);
      // A blank line cut by a read leaves at most three of its four bytes at the end, so the next
      // search starts three bytes back: with 100 bytes pending it resumes at 97.
      searched = pending_.size() >= 3 ? pending_.size() - 3 : 0;
      if (end != std::string::npos) {
        // Goes back to the blank line just found. While the body is still arriving, later rounds
        // must find it again, and the position set above may already lie beyond it.
        searched = end;
        std::size_t length = 0;
        auto cl = pending_.find("Content-Length: ");
        // The header counts only when it stands before the blank line, since a body may contain
        // the same text. The 16 skips the name, colon and space, and copying at most 20 characters
        // avoids duplicating a large body. Without the header the length stays 0 and the answer is
        // the head alone.
        if (cl != std::string::npos && cl < end) length = std::stoul(pending_.substr(cl + 16, 20));
        if (pending_.size() >= end + 4 + length) {
          std::string out = pending_.substr(0, end + 4 + length);
          // Bytes beyond this answer belong to the next one and stay for the next call.
          pending_.erase(0, end + 4 + length);
          return out;
        }
      }
      // A partial answer is not returned but stays in pending_, where rest() shows it.
      if (!fill()) return {};
    }
  }

  // True when the server closes the connection (reading what is left).
  bool closedByServer() {
    // Drains until fill gives up. A timeout also ends the loop but leaves eof_ unset, so a
    // connection that stays open and silent yields false.
    while (fill()) {
    }
    return eof_;
  }
  const std::string& rest() const { return pending_; }

 private:
  // Waits for one piece of data and appends it. The bound of 30 seconds, 30000 ms for poll,
  // applies to each call, so an answer that arrives in several pieces may take longer in total.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous).count();
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // Both an orderly end (0) and an error such as a reset (-1) count as the server having closed.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Received bytes that answer() has not handed out yet.
  std::string pending_;
};

// Searching backwards from position 0 can only match at the start, so the rest of a long answer is
// not scanned.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

class TransportTest : public ::testing::Test {
 protected:
  // Registers the routes shared by the tests. A test that needs another adds it before calling
  // start.
  TransportTest() {
    router.handle("/healthz", [](const Request&, Response& res) { res.setContent("ok", "text/plain"); });
    router.handle("/echo", [](const Request& req, Response& res) {
      res.setContent(req.method() + ":" + req.body(), "text/plain");
    });
    router.handle("/big", [this](const Request&, Response& res) {
      // The provider below keeps its own shared pointer, so the data lives as long as the
      // transfer, which may go on after this handler has returned. A test has to fill big before
      // it requests this route.
      auto data = big;
      res.setProvider(data->size(), "application/octet-stream",
                               [data](std::size_t offset, std::size_t length, DataSink& sink) {
                                 return sink.write(data->data() + offset, length);
                               });
    });
    router.handle("/file", [](const Request&, Response& res) {
      std::string body;
      // Nine digits and a newline make ten bytes a line and 1000 in all, so byte n lies in line n
      // / 10. The expected bodies of the range test rest on this.
      for (int i = 0; i < 100; ++i) body += fmt::format("{:09}\n", i);
      res.setContent(body, "application/octet-stream");
    });
  }
  // Without a host policy the server is built with an empty optional, and the tests can then send
  // names such as "Host: x".
  void start(TransportLimits limits = {}, std::optional<HostPolicy> hosts = std::nullopt) {
    ctx = core::Context::background().withCancel();
    server = std::make_unique<HttpServer>(router, ctx, limits, std::move(hosts));
    port = server->bind("127.0.0.1", 0).value_or(0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { (void)server->serve(); });
    for (auto end = Clock::now() + kGenerous; !server->running() && Clock::now() < end;) std::this_thread::yield();
  }
  void TearDown() override {
    // Shutdown comes first because the thread leaves serve() only then. Both checks allow for a
    // test that never started the server or has already joined the thread.
    if (server) server->shutdown();
    if (thread.joinable()) thread.join();
  }

  // 32 MiB, made only by the tests that download it.
  std::shared_ptr<std::string> big;
  Router router;
  core::Context ctx;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(TransportTest, SlowClientsHoldNoWorkerAndMeetAWholeRequestDeadline) {
  TransportLimits limits;
  limits.workers = 2;
  limits.requestDeadline = 400ms;
  start(limits);
  // Far more half-sent requests than workers: others are still served.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    // The head breaks off inside a header name, so the request cannot be complete and there is
    // nothing to give a worker yet.
    ASSERT_TRUE(slow.back()->send("GET /healthz HTTP/1.1\r\nHo"));
  }
  for (int i = 0; i < 5; ++i) {
    std::string r = rawExchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 200")) << r;
  }
  // A client that keeps sending a byte at a time never completes its head
  // before the deadline, however steadily it sends: the deadline is for the
  // whole request, not per byte.
  RawConn dribble(port);
  // The head is 434 bytes long. At 20 ms a byte it would take more than 8 seconds, about twenty
  // times the deadline of 400 ms, so the timeout is sure to come first.
  std::string head = "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(400, 'p') + "\r\n\r\n";
  std::atomic<bool> stopSending{false};
  std::thread sender([&] {
    for (char ch : head) {
      // Stops on the flag or as soon as a send fails, which happens once the server has closed the
      // connection.
      if (stopSending.load() || !dribble.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(20ms);  // pacing of the slow client, not synchronisation
    }
  });
  std::string answer = dribble.answer();
  // Set before the join, which could otherwise wait for the rest of the head to be sent.
  stopSending.store(true);
  sender.join();
  EXPECT_TRUE(startsWith(answer, "HTTP/1.1 408")) << answer;
  EXPECT_NE(answer.find("request timeout\n"), std::string::npos);
  // These requests stalled even earlier, so their deadline has passed as well. Each must get a 408
  // of its own before the connection ends, not just a bare close.
  for (auto& c : slow) {
    std::string r = c->answer();
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 408")) << r;
    EXPECT_TRUE(c->closedByServer());
  }
}

TEST_F(TransportTest, UnusableLengthsAreAnsweredAtOnceAndCloseTheConnection) {
  TransportLimits limits;
  limits.requestDeadline = 120s;  // so a close can only come from the refusal
  start(limits);
  struct Case {
    std::string headers;
    std::string status;
  };
  // A length that is no single usable number, or that comes together with chunked, gives 400. The
  // row of nines has 23 digits and exceeds 64 bits, while 900000000000 is a valid number that is
  // merely too large, hence 413. A transfer coding the server does not implement gives 501.
  const Case cases[] = {
      {"Content-Length: -1\r\n", "400"},
      {"Content-Length: abc\r\n", "400"},
      {"Content-Length: 1 2\r\n", "400"},
      {"Content-Length: 99999999999999999999999\r\n", "400"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "400"},
      {"Content-Length: 5, 6\r\n", "400"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"Transfer-Encoding: gzip\r\n", "501"},
      {"Content-Length: 900000000000\r\n", "413"},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    // Only the head is sent, so the answer cannot depend on any body.
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
    std::string r = conn.answer();
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 " + c.status)) << c.headers << r;
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_TRUE(conn.closedByServer()) << c.headers;
  }
  // Repeated lengths that agree are one length.
  RawConn same(port);
  ASSERT_TRUE(same.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"));
  std::string r = same.answer();
  EXPECT_TRUE(startsWith(r, "HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("POST:hello"), std::string::npos) << r;
}

TEST_F(TransportTest, KeepAliveServesManyRequestsAndPipelinedOnesInOrder) {
  start();
  RawConn conn(port);
  for (int i = 0; i < 50; ++i) {
    // The length is the digit count of i: 1 up to 9, then 2. If the server took too few or too
    // many bytes as body, the next request on this connection would be misread.
    ASSERT_TRUE(conn.send(fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                      std::to_string(i).size(), i)));
    std::string r = conn.answer();
    ASSERT_TRUE(startsWith(r, "HTTP/1.1 200")) << i << r;
    EXPECT_TRUE(r.ends_with("POST:" + std::to_string(i))) << r;
    EXPECT_EQ(r.find("Connection: close"), std::string::npos) << r;
  }
  // Requests sent back to back (with a chunked body among them) are
  // answered one by one.
  ASSERT_TRUE(conn.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo HTTP/1.0\r\n\r\n"));
  // The chunks abc and de are joined to abcde, and the extension after the second chunk size is
  // ignored.
  EXPECT_TRUE(conn.answer().ends_with("POST:abcde"));
  EXPECT_TRUE(conn.answer().ends_with("\r\n\r\nok"));
  // This request has no Host header, which HTTP/1.0 permits, and still gets a normal answer.
  std::string last = conn.answer();
  EXPECT_TRUE(last.ends_with("GET:")) << last;
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;  // HTTP/1.0 without keep-alive
  EXPECT_TRUE(conn.closedByServer());
}

TEST_F(TransportTest, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
  start();
  // The answer comes before the body is sent, and the connection ends.
  RawConn conn(port);
  // 3 << 20 is 3145728 bytes, more than the default limit that applies to this route.
  const std::size_t size = 3 << 20;
  ASSERT_TRUE(conn.send(fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size)));
  std::string r = conn.answer();
  EXPECT_TRUE(startsWith(r, "HTTP/1.1 413")) << r;
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("request body too large\n")) << r;
  EXPECT_TRUE(conn.closedByServer());

  // 100-continue: a client waiting for the go-ahead gets it for a body in
  // bounds.
  RawConn asks(port);
  ASSERT_TRUE(asks.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The interim answer ends at its blank line, so answer() returns it alone and the final answer
  // is left for the next call.
  std::string go = asks.answer();
  EXPECT_TRUE(startsWith(go, "HTTP/1.1 100")) << go;
  ASSERT_TRUE(asks.send("hi"));
  EXPECT_TRUE(asks.answer().ends_with("POST:hi"));
}

TEST_F(TransportTest, ARouteRefusesALargerBodyFromTheHeadWithItsOwnAnswer) {
  // These options replace the usual 413 and its text for this route; the newline after the message
  // is added by the server.
  router.handle("/names", [](const Request& req, Response& res) { res.setContent(req.body(), "text/plain"); },
                RouteOptions{.bodyLimit = 10, .oversizedStatus = 400, .oversizedMessage = "names are required"});
  start();
  struct Case {
    const char* name;
    std::string request;
  };
  // In the second row the first chunk of 6 bytes fits the limit of 10. The size line of the next
  // chunk brings the total to 12, so the refusal is due before any of that chunk's data arrives.
  const Case cases[] = {
      // No body byte is sent: the answer can only come from the head.
      {"declared length", "POST /names HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n"},
      {"chunks past the limit", "POST /names HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.send(c.request));
    std::string r = conn.answer();
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 400")) << c.name << "\n" << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nnames are required\n")) << c.name << "\n" << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << c.name << "\n" << r;
    EXPECT_TRUE(conn.closedByServer()) << c.name;
  }
  // A body of exactly 10 bytes is accepted, so the limit is inclusive.
  std::string fits = rawExchange(port, "POST /names HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_TRUE(fits.ends_with("\r\n\r\n0123456789")) << fits;
}

TEST_F(TransportTest, BufferedBodiesShareOneBudget) {
  TransportLimits limits;
  // The budget covers all bodies held at one time. While 800 bytes are reserved 200 remain, so a
  // body of 300 is refused and one of 200 fits; after the 800 are released, 300 fits too.
  limits.bodyBudget = 1000;
  start(limits);
  auto post = [](std::size_t size) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", size,
                       std::string(size, 'b'));
  };
  // A body being read holds its share: the 100 Continue shows its head
  // was taken.
  RawConn holder(port);
  ASSERT_TRUE(holder.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 800\r\n\r\n"));
  ASSERT_TRUE(startsWith(holder.answer(), "HTTP/1.1 100"));

  std::string busy = rawExchange(port, post(300));
  // The status is 503 with a retry hint, not 413, because the body is within the route's limit and
  // only the shared budget is short for now.
  EXPECT_TRUE(startsWith(busy, "HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
  EXPECT_TRUE(busy.ends_with("\r\n\r\nserver busy, try again\n")) << busy;
  // A chunked body declares nothing and is refused once it grows past the
  // budget.
  std::string chunks = rawExchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" +
                                             std::string(300, 'c') + "\r\n0\r\n\r\n");
  // The chunk size 12c is hex for 300, again more than the 200 bytes left.
  EXPECT_TRUE(startsWith(chunks, "HTTP/1.1 503")) << chunks;
  // What is left of the budget is still served.
  EXPECT_TRUE(rawExchange(port, post(200)).ends_with("POST:" + std::string(200, 'b')));

  // Once the held body has been answered its share comes back.
  ASSERT_TRUE(holder.send(std::string(800, 'h')));
  // Reading this answer before the next post makes sure the held request is finished when its
  // share is asked for again.
  EXPECT_TRUE(holder.answer().ends_with("POST:" + std::string(800, 'h')));
  EXPECT_TRUE(rawExchange(port, post(300)).ends_with("POST:" + std::string(300, 'b')));
}

TEST_F(TransportTest, ALargeDownloadHoldsNoWorker) {
  // 33554432 bytes are more than socket buffers usually take, so the transfer cannot complete
  // while the client is not reading.
  big = std::make_shared<std::string>(32 << 20, 'b');
  TransportLimits limits;
  limits.workers = 1;
  start(limits);
  // A client that asks for 32 MiB and reads nothing: with the transfer on
  // a worker, the single worker would be stuck until it read.
  RawConn stalled(port);
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    std::string r = rawExchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 200")) << r;
  }
  // The whole body arrives intact once the client reads.
  std::string r = stalled.answer();
  ASSERT_TRUE(startsWith(r, "HTTP/1.1 200")) << r.substr(0, 200);
  EXPECT_EQ(r.size() - (r.find("\r\n\r\n") + 4), big->size());
  EXPECT_EQ(r.substr(r.size() - 5), "bbbbb");
}

TEST_F(TransportTest, SingleByteRangesOfBodiesAndProviders) {
  big = std::make_shared<std::string>(32 << 20, 'b');
  start();
  struct Case {
    std::string path;
    std::string range;
    std::string status;
    std::string contentRange;
    std::string body;  // empty: not checked
  };
  // The file has 1000 bytes. The range -10 means the last ten, 990 to 999; 995-5000 is cut at 999
  // and gives five bytes; 1000- starts just past the end, so only the total is reported. The last
  // row asks a provider for its final two bytes and so checks that the offset reaches it.
  const Case cases[] = {
      {"/file", "bytes=10-19", "206", "bytes 10-19/1000", "000000001\n"},
      {"/file", "bytes=-10", "206", "bytes 990-999/1000", "000000099\n"},
      {"/file", "bytes=995-5000", "206", "bytes 995-999/1000", "0099\n"},
      {"/file", "bytes=1000-", "416", "bytes */1000", ""},
      {"/file", "bytes=0-1,5-6", "200", "", ""},  // several ranges: the whole body
      {"/big", "bytes=33554430-", "206", "bytes 33554430-33554431/33554432", "bb"},
  };
  for (const auto& c : cases) {
    std::string r = rawExchange(port, "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nRange: " + c.range +
                                          "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 " + c.status)) << c.range << "\n" << r.substr(0, 300);
    if (!c.contentRange.empty()) {
      EXPECT_NE(r.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << r.substr(0, 300);
    }
    if (!c.body.empty()) {
      EXPECT_TRUE(r.ends_with("\r\n\r\n" + c.body)) << r.substr(0, 300);
    }
  }
}

TEST_F(TransportTest, ConnectionsPerAddressAreLimited) {
  TransportLimits limits;
  limits.connectionsPerAddress = 4;
  start(limits);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for each answer ensures that the connection has been accepted and counted before the
    // fifth one arrives. HTTP/1.1 then keeps it open.
    ASSERT_TRUE(startsWith(held.back()->answer(), "HTTP/1.1 200"));
  }
  RawConn extra(port);
  // The connection over the limit is closed without a single byte, not even an error status.
  EXPECT_TRUE(extra.closedByServer());
  EXPECT_EQ(extra.rest(), "");
  // A freed place is taken again.
  held.pop_back();
  bool served = false;
  // The server learns of the closed connection in its own time, so the request is repeated until
  // it is served. A refused try simply brings no 200.
  for (auto end = Clock::now() + kGenerous; !served && Clock::now() < end;) {
    served = startsWith(rawExchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                        "HTTP/1.1 200");
  }
  EXPECT_TRUE(served);
}

TEST_F(TransportTest, HostsThatCouldBeARebindingAttackAreRefused) {
  HostPolicy policy;
  policy.machineName = "den-mini";
  // Filled in directly, in the lowercase form that hostPolicy produces.
  policy.allowed = {"tv.example.org"};
  start({}, policy);
  struct Case {
    std::string host;
    std::string status;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "200"},         {"[::1]:8080", "200"},  {"localhost:8080", "200"},
      {"den-mini:8080", "200"},          {"veltrano.local", "200"}, {"tv.example.org", "200"},
      {"attacker.example.com", "403"},   {"attacker.example.com:8080", "403"},
  };
  for (const auto& c : cases) {
    // The origin repeats the Host value, as a page loaded under that name would send it. The
    // cross-origin rule therefore sees a match, and a 403 can only come from the host check.
    std::string r = rawExchange(port, "POST /echo HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: http://" + c.host +
                                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 " + c.status)) << c.host << "\n" << r;
    if (c.status == "403") {
      EXPECT_TRUE(r.ends_with("\r\n\r\nhost not allowed\n")) << r;
    }
  }
}

TEST_F(TransportTest, ShutdownEndsBusyAndIdleConnectionsAndJoinsWorkers) {
  std::atomic<bool> entered{false};
  router.handle("/wait", [&](const Request& req, Response& res) {
    entered.store(true);
    // Shutdown must cancel the request's context. Otherwise the handler would never return and
    // joining its worker would hang.
    req.ctx.wait();  // ends when the server shuts down
    res.setContent("late", "text/plain");
  });
  start();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading the answer first makes the connection truly idle at shutdown, not one with a request
    // still under way.
    ASSERT_FALSE(idle.back()->answer().empty());
  }
  RawConn busy(port);
  ASSERT_TRUE(busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Shutdown must find the handler running, so the test waits until it has been entered.
  for (auto end = Clock::now() + kGenerous; !entered.load() && Clock::now() < end;) std::this_thread::yield();
  server->shutdown();
  thread.join();
  EXPECT_FALSE(server->running());
  for (auto& c : idle) EXPECT_TRUE(c->closedByServer());
  // Whether the late answer still arrives is left open: closedByServer discards what it reads and
  // requires only that the connection ends.
  EXPECT_TRUE(busy.closedByServer());
}

}  // namespace
}  // namespace veltrano::server
