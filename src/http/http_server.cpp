#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "core/gzip.h"
#include "core/log.h"
#include "http/wire.h"

namespace veltrano::server {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes one connection may read or write per wake-up, so one fast
// download does not delay every other connection.
constexpr std::size_t kTurnBudget = 256 * 1024;
constexpr std::size_t kProviderChunk = 128 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long, so the close does not reset the answer
// away before the client reads it.
constexpr auto kLingerTime = 2s;
constexpr auto kTick = 100ms;
// Smaller answers gain little from compression.
constexpr std::size_t kCompressMin = 1024;
// When the body budget is spent, clients are asked to come back this soon.
constexpr std::chrono::seconds kBusyRetryAfter{5};

std::string errnoText(int err) { return std::strerror(err); }

// A worker's finished answer: the head, the part of an in-memory body to
// send (the handler's own buffer, not a copy), or the response itself when
// the body comes from a provider.
struct Prepared {
  std::string bytes;
  std::shared_ptr<const std::string> body;
  std::size_t bodyFrom = 0;
  std::size_t bodyTo = 0;
  std::unique_ptr<Response> provided;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool chunked = false;     // provider framed as chunks
  bool untilClose = false;  // provider without length: the close ends it
  bool close = false;
};

struct Job {
  std::uint64_t id = 0;
  std::unique_ptr<HttpRequest> req;
  bool keepAlive = true;
  std::size_t bodyReserved = 0;  // of the body budget, returned when done
};

struct Done {
  std::uint64_t id = 0;
  Prepared out;
  std::size_t bodyReserved = 0;
};

enum class Reading { None, Head, Body, Linger };

struct Conn {
  int fd = -1;
  std::uint64_t id = 0;
  std::string peer;
  int peerPort = 0;
  std::string local;
  int localPort = 0;

  Reading reading = Reading::Head;
  bool idle = true;  // no byte of the next request yet
  bool processing = false;
  std::string in;
  std::size_t scanned = 0;
  Clock::time_point deadline;

  std::unique_ptr<HttpRequest> req = std::make_unique<HttpRequest>();
  bool chunked = false;
  wire::ChunkedDecoder chunks;
  std::uint64_t remaining = 0;  // body bytes still to come
  std::size_t bodyLimit = 0;
  int oversizedStatus = 413;
  std::string oversizedMessage;
  std::size_t bodyReserved = 0;  // of the body budget, for the body being read
  bool keepAlive = true;
  bool closeAfterWrite = false;

  // What is queued goes first, then the shared body's range.
  std::string out;
  std::size_t outOff = 0;
  std::shared_ptr<const std::string> body;
  std::size_t bodyAt = 0;
  std::size_t bodyEnd = 0;
  std::unique_ptr<Response> provided;
  std::uint64_t provAt = 0;
  std::uint64_t provTo = 0;
  bool provChunked = false;
  bool provUntilClose = false;
  bool provDone = true;
  bool provWaiting = false;  // the provider had nothing yet; retried on the tick

  std::uint32_t interest = 0;
  // epoll no longer watches it as it should; closed on the next tick.
  bool broken = false;

  bool queued() const { return outOff < out.size() || bodyAt < bodyEnd; }
  bool writing() const { return queued() || !provDone; }
};

std::string addressText(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf));
    port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(sa->sin6_port);
    // A v4 client on a dual-stack socket is counted by its v4 address.
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      ::inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], buf, sizeof(buf));
    } else {
      ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf));
    }
  }
  return buf;
}

bool headerSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// Serialises the head of `res` and decides how its body travels.
Prepared prepare(const HttpRequest& req, std::unique_ptr<Response> res, bool keepAlive) {
  Prepared p;
  p.close = !keepAlive;
  bool statusUnset = res->status == -1;
  if (statusUnset) res->status = 200;
  const int status = res->status;
  const bool isHead = req.method == "HEAD";
  const bool noBody = status < 200 || status == 204 || status == 304;

  bool sized = false;
  const bool fromProvider = !noBody && res->provided();
  std::uint64_t total = 0;
  if (!noBody) {
    if (fromProvider) {
      if (res->chunkedProvider()) {
        p.chunked = true;
      } else if (res->providedLength() > 0) {
        sized = true;
        total = res->providedLength();
      } else {
        p.untilClose = true;
        p.close = true;
      }
    } else {
      sized = true;
      total = res->body().size();
    }
  }

  // A single byte range of a whole answer (recording downloads resume).
  bool ranged = false;
  wire::ByteRange range{0, total};
  if (sized && (statusUnset || status == 200) && !res->hasHeader("Content-Range") && req.hasHeader("Range")) {
    if (auto r = wire::singleRange(req.header("Range"), total)) {
      if (r->unsatisfiable) {
        auto refused = std::make_unique<Response>();
        writeError(*refused, 416, "requested range not satisfiable");
        refused->setHeader("Content-Range", fmt::format("bytes */{}", total));
        return prepare(req, std::move(refused), keepAlive);
      }
      ranged = true;
      range = r->range;
      res->status = 206;
      res->setHeader("Content-Range",
                     fmt::format("bytes {}-{}/{}", range.offset, range.offset + range.length - 1, total));
    }
  }

  std::shared_ptr<const std::string> body;
  if (sized && !fromProvider) {
    body = res->sharedBody();
    if (!ranged && total >= kCompressMin && !res->hasHeader("Content-Encoding") &&
        wire::compressibleType(res->header("Content-Type")) && wire::acceptsGzip(req)) {
      if (auto gz = core::gzipCompress(*body)) {
        body = std::make_shared<const std::string>(std::move(*gz));
        res->setHeader("Content-Encoding", "gzip");
        if (!res->hasHeader("Vary")) res->setHeader("Vary", "Accept-Encoding");
        range = {0, body->size()};
      }
    }
  }

  std::string& h = p.bytes;
  h.reserve(256);
  h += fmt::format("HTTP/1.1 {} {}\r\n", res->status, wire::reasonPhrase(res->status));
  for (const auto& [name, value] : res->headers) {
    if (core::equalFoldAscii(name, "Content-Length") || core::equalFoldAscii(name, "Connection") ||
        core::equalFoldAscii(name, "Transfer-Encoding") || !headerSafe(name) || !headerSafe(value)) {
      continue;
    }
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  if (sized) h += fmt::format("Content-Length: {}\r\n", range.length);
  if (p.chunked) h += "Transfer-Encoding: chunked\r\n";
  if (p.close) {
    h += "Connection: close\r\n";
  } else if (req.version == "HTTP/1.0") {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  if (isHead || noBody) return p;
  if (fromProvider && (p.chunked || p.untilClose || range.length > 0)) {
    p.from = range.offset;
    p.to = range.offset + range.length;
    p.provided = std::move(res);
  } else if (body && range.length > 0) {
    p.body = std::move(body);
    p.bodyFrom = range.offset;
    p.bodyTo = range.offset + range.length;
  }
  return p;
}

Prepared refusalAnswer(const HttpRequest& req, int status, const std::string& message, bool keepAlive,
                       std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
  auto res = std::make_unique<Response>();
  writeError(*res, status, message);
  if (retryAfter) res->setHeader("Retry-After", std::to_string(retryAfter->count()));
  return prepare(req, std::move(res), keepAlive);
}

}  // namespace

struct HttpServer::Loop {
  Loop(const Router& r, const core::Context& parent, TransportLimits l, std::optional<HostPolicy> h)
      : router(r), ctx(parent.withCancel()), limits(l), hosts(std::move(h)) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Loop() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  const Router& router;
  core::Context ctx;
  TransportLimits limits;
  std::optional<HostPolicy> hosts;

  int listenFd = -1;
  int wakeFd = -1;
  int epollFd = -1;
  std::atomic<bool> stop{false};
  bool acceptPaused = false;

  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::uint64_t nextId = 2;

  std::mutex jobsMu;
  std::condition_variable jobsCv;
  std::deque<Job> jobs;  // guarded by jobsMu
  bool workersStop = false;  // guarded by jobsMu
  std::vector<std::thread> workers;

  std::mutex doneMu;
  std::vector<Done> done;  // guarded by doneMu

  void wake() {
    std::uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof(one));
  }

  // ---- workers ----

  void workerMain() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(jobsMu);
        jobsCv.wait(lock, [&] { return workersStop || !jobs.empty(); });
        if (workersStop) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      Done d{job.id, run(job), job.bodyReserved};
      {
        std::lock_guard lock(doneMu);
        done.push_back(std::move(d));
      }
      wake();
    }
  }

  Prepared run(const Job& job) {
    const HttpRequest& req = *job.req;
    try {
      auto res = std::make_unique<Response>();
      if (hosts && !hostAllowed(req.header("Host"), *hosts)) {
        writeError(*res, 403, "host not allowed");
      } else {
        router.serve(req, *res, ctx);
      }
      return prepare(req, std::move(res), job.keepAlive);
    } catch (const std::exception& e) {
      return refusalAnswer(req, 500, std::string("internal error: ") + e.what(), false);
    }
  }

  // ---- connections ----

  void setInterest(Conn& c) {
    std::uint32_t want = 0;
    if (c.reading != Reading::None) want |= EPOLLIN;
    if (c.queued() || (!c.provDone && !c.provWaiting)) want |= EPOLLOUT;
    if (want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
      // The caller still holds the connection: it is closed on the tick.
      core::logf("http: epoll_ctl(EPOLL_CTL_MOD) for a connection: {}", errnoText(errno));
      c.broken = true;
      return;
    }
    c.interest = want;
  }

  // Bodies being read or handled, against limits.bodyBudget; the loop
  // thread alone reserves and returns, so no lock.
  std::size_t bodyBytes = 0;

  bool reserveBody(Conn& c, std::size_t total) {
    if (total <= c.bodyReserved) return true;
    std::size_t more = total - c.bodyReserved;
    if (bodyBytes + more > limits.bodyBudget) return false;
    bodyBytes += more;
    c.bodyReserved = total;
    return true;
  }
  void releaseBody(std::size_t& reserved) {
    bodyBytes -= std::min(bodyBytes, reserved);
    reserved = 0;
  }

  void closeConn(Conn& c) {
    releaseBody(c.bodyReserved);
    ::close(c.fd);
    if (auto it = perAddress.find(c.peer); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    conns.erase(c.id);  // c is gone from here on
  }

  void acceptAll() {
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop taking connections until the next tick
          // rather than spin on a listener that stays readable.
          if (::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr) == 0) {
            acceptPaused = true;
          } else {
            core::logf("http: epoll_ctl(EPOLL_CTL_DEL) for the listener: {}", errnoText(errno));
          }
        }
        return;
      }
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->peer = addressText(ss, c->peerPort);
      std::size_t& count = perAddress[c->peer];
      if (conns.size() >= limits.maxConnections || count >= limits.connectionsPerAddress) {
        if (count == 0) perAddress.erase(c->peer);
        ::close(fd);
        continue;
      }
      ++count;
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      sockaddr_storage ls{};
      socklen_t llen = sizeof(ls);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &llen) == 0) c->local = addressText(ls, c->localPort);
      c->id = nextId++;
      // A new connection gets the request deadline for its first request.
      c->deadline = Clock::now() + limits.requestDeadline;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id;
      c->interest = EPOLLIN;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        core::logf("http: epoll_ctl(EPOLL_CTL_ADD) for a connection: {}", errnoText(errno));
        if (--count == 0) perAddress.erase(c->peer);
        ::close(fd);
        continue;
      }
      conns.emplace(c->id, std::move(c));
    }
  }

  // Sends what is queued and pulls more from a provider, within this
  // turn's budget. Returns false when the connection was closed.
  bool flush(Conn& c) {
    std::size_t budget = kTurnBudget;
    bool progressed = false;
    while (budget > 0) {
      if (c.queued()) {
        // The queued bytes and the body's range in one call, each from
        // where it lies.
        iovec iov[2];
        int parts = 0;
        std::size_t left = budget;
        if (c.outOff < c.out.size()) {
          std::size_t n = std::min(c.out.size() - c.outOff, left);
          iov[parts++] = {c.out.data() + c.outOff, n};
          left -= n;
        }
        if (left > 0 && c.bodyAt < c.bodyEnd) {
          std::size_t n = std::min(c.bodyEnd - c.bodyAt, left);
          iov[parts++] = {const_cast<char*>(c.body->data()) + c.bodyAt, n};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(parts);
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          closeConn(c);
          return false;
        }
        auto sent = static_cast<std::size_t>(n);
        budget -= std::min(budget, sent);
        progressed = true;
        std::size_t fromOut = std::min(sent, c.out.size() - c.outOff);
        c.outOff += fromOut;
        c.bodyAt += sent - fromOut;
        if (c.outOff == c.out.size()) {
          c.out.clear();
          c.outOff = 0;
        }
        if (c.bodyAt >= c.bodyEnd && c.body) {
          c.body.reset();
          c.bodyAt = c.bodyEnd = 0;
        }
        continue;
      }
      if (c.provDone) break;
      int pulled = pull(c, budget);
      if (pulled < 0) {
        closeConn(c);
        return false;
      }
      if (pulled == 0) break;
      progressed = true;
    }
    if (progressed && c.writing()) c.deadline = Clock::now() + limits.writeStall;
    // Only a final answer moves the connection on; an interim one (100
    // Continue) leaves the request being read.
    if (c.writing() || c.processing || c.reading == Reading::Head || c.reading == Reading::Body) {
      setInterest(c);
      return true;
    }
    return answered(c);
  }

  // One call of the answer's provider; its bytes go straight to the socket
  // while it takes them and are queued otherwise. Returns the bytes
  // produced, or -1 when the provider failed.
  int pull(Conn& c, std::size_t& budget) {
    Response& res = *c.provided;
    std::size_t produced = 0;
    bool failed = false;
    DataSink sink;
    auto emit = [&](const char* data, std::size_t len) {
      std::size_t sent = 0;
      if (!c.queued()) {
        while (sent < len) {
          ssize_t n = ::send(c.fd, data + sent, len - sent, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n < 0) {
            failed = true;
            return;
          }
          sent += static_cast<std::size_t>(n);
        }
      }
      c.out.append(data + sent, len - sent);
    };
    if (c.provChunked) {
      sink.write = [&](const char* data, std::size_t len) {
        if (len == 0) return true;
        std::string size = fmt::format("{:x}\r\n", len);
        emit(size.data(), size.size());
        emit(data, len);
        emit("\r\n", 2);
        produced += len;
        return !failed;
      };
      sink.done = [&] {
        emit("0\r\n\r\n", 5);
        c.provDone = true;
      };
      bool ok = res.chunkedProvider()(c.provAt, sink);
      c.provAt += produced;
      if (!ok || failed) return -1;
    } else {
      std::uint64_t want = c.provUntilClose ? kProviderChunk : std::min<std::uint64_t>(c.provTo - c.provAt, kProviderChunk);
      sink.write = [&](const char* data, std::size_t len) {
        if (!c.provUntilClose) len = std::min<std::uint64_t>(len, c.provTo - c.provAt - produced);
        emit(data, len);
        produced += len;
        return !failed;
      };
      sink.done = [&] { c.provDone = true; };
      bool ok = res.provider()(c.provAt, want, sink);
      c.provAt += produced;
      if (!ok || failed) return -1;
      if (!c.provUntilClose && c.provAt >= c.provTo) c.provDone = true;
    }
    if (c.provDone) c.provided.reset();
    budget -= std::min(budget, produced);
    // Nothing yet from a streaming provider: ask again on the next tick
    // instead of spinning on a writable socket.
    c.provWaiting = produced == 0 && !c.provDone;
    return produced == 0 && !c.provDone ? 0 : static_cast<int>(std::max<std::size_t>(produced, 1));
  }

  // The whole answer is out: close, or start on the next request.
  bool answered(Conn& c) {
    if (c.closeAfterWrite) return linger(c);
    return nextRequest(c);
  }

  bool linger(Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.reading = Reading::Linger;
    c.in.clear();
    c.deadline = Clock::now() + kLingerTime;
    setInterest(c);
    return true;
  }

  bool nextRequest(Conn& c) {
    c.reading = Reading::Head;
    c.req = std::make_unique<HttpRequest>();
    c.scanned = 0;
    c.chunked = false;
    c.chunks = {};
    c.remaining = 0;
    c.idle = c.in.empty();
    c.deadline = Clock::now() + (c.idle ? limits.idleTimeout : limits.requestDeadline);
    setInterest(c);
    if (!c.in.empty()) return consume(c);
    return true;
  }

  // Answers from the transport itself, ending the connection.
  bool refuse(Conn& c, int status, const std::string& message,
              std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
    Prepared p = refusalAnswer(*c.req, status, message, false, retryAfter);
    std::string().swap(c.req->body);
    releaseBody(c.bodyReserved);
    c.out.erase(0, c.outOff);
    c.outOff = 0;
    c.out += p.bytes;
    c.body = std::move(p.body);
    c.bodyAt = p.bodyFrom;
    c.bodyEnd = p.bodyTo;
    c.reading = Reading::None;
    c.closeAfterWrite = true;
    c.in.clear();
    return flush(c);
  }

  bool dispatch(Conn& c) {
    c.reading = Reading::None;
    c.processing = true;
    HttpRequest& req = *c.req;
    req.remoteAddr = c.peer;
    req.remotePort = c.peerPort;
    req.localAddr = c.local;
    req.localPort = c.localPort;
    {
      std::lock_guard lock(jobsMu);
      jobs.push_back(Job{c.id, std::move(c.req), c.keepAlive, c.bodyReserved});
      c.bodyReserved = 0;
    }
    jobsCv.notify_one();
    setInterest(c);
    return true;
  }

  // Advances the request being read over what has arrived.
  bool consume(Conn& c) {
    if (c.reading == Reading::Head) {
      if (c.in.empty()) return true;
      if (c.idle) {
        c.idle = false;
        c.deadline = Clock::now() + limits.requestDeadline;
      }
      // Empty lines before a request line are skipped (some clients send
      // one after a body); they are not a request of their own.
      if (c.scanned == 0) {
        std::size_t skip = 0;
        while (c.in.compare(skip, 2, "\r\n") == 0) skip += 2;
        if (skip > 0) c.in.erase(0, skip);
        if (c.in.empty() || c.in == "\r") return true;
      }
      // Lines end in CRLF only: a bare LF splits the head differently for
      // a lenient peer.
      auto end = c.in.find("\r\n\r\n", c.scanned > 3 ? c.scanned - 3 : 0);
      const std::size_t headEnd = end == std::string::npos ? c.in.size() : end + 4;
      for (std::size_t at = c.in.find('\n', c.scanned); at < headEnd; at = c.in.find('\n', at + 1)) {
        if (at == 0 || c.in[at - 1] != '\r') return refuse(c, 400, "malformed header line");
      }
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() > limits.maxHeadBytes) return refuse(c, 431, "request header fields too large");
        return true;
      }
      if (end + 4 > limits.maxHeadBytes) return refuse(c, 431, "request header fields too large");
      if (auto bad = wire::parseHead(std::string_view(c.in).substr(0, end), *c.req)) {
        return refuse(c, bad->status, bad->message);
      }
      c.in.erase(0, end + 4);
      if (c.req->headerCount("Host") > 1) return refuse(c, 400, "more than one Host header");
      const bool http10 = c.req->version == "HTTP/1.0";
      if (!http10 && !c.req->hasHeader("Host")) return refuse(c, 400, "missing Host header");
      auto framing = wire::bodyFraming(*c.req);
      if (auto* bad = std::get_if<wire::Refusal>(&framing)) return refuse(c, bad->status, bad->message);
      const auto& body = std::get<wire::BodyFraming>(framing);
      // An HTTP/1.0 peer may not know chunked framing, so what follows such
      // a body is not trusted to be the next request.
      c.keepAlive = wire::wantsKeepAlive(*c.req) && !(http10 && body.chunked);
      c.closeAfterWrite = !c.keepAlive;
      auto route = router.match(c.req->method, rawRequestPath(*c.req));
      c.bodyLimit = route.bodyLimit;
      c.oversizedStatus = route.oversizedStatus;
      c.oversizedMessage = std::move(route.oversizedMessage);
      // Refused before the body is read, and the connection ends: a client
      // that sends what it was told not to is not kept in step.
      if (!body.chunked && body.length > c.bodyLimit) return refuse(c, c.oversizedStatus, c.oversizedMessage);
      if (!body.chunked && !reserveBody(c, body.length)) {
        return refuse(c, 503, "server busy, try again", kBusyRetryAfter);
      }
      bool expectsBody = body.chunked || body.length > 0;
      if (expectsBody && !http10 && core::equalFoldAscii(c.req->header("Expect"), "100-continue")) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      if (body.chunked) {
        c.chunked = true;
        c.reading = Reading::Body;
      } else if (body.length > 0) {
        c.remaining = body.length;
        c.req->body.reserve(body.length);
        c.reading = Reading::Body;
      } else {
        return dispatch(c);
      }
      if (!c.out.empty() && !flush(c)) return false;
    }
    if (c.reading == Reading::Body) {
      if (c.chunked) {
        auto status = c.chunks.feed(c.in, c.req->body, c.bodyLimit);
        if (status == wire::ChunkedDecoder::Status::Refused) {
          const auto& why = c.chunks.refusal();
          if (why.status == 413) return refuse(c, c.oversizedStatus, c.oversizedMessage);
          return refuse(c, why.status, why.message);
        }
        // A chunked body declares no size: it takes from the budget as it
        // grows.
        if (!reserveBody(c, c.req->body.size())) return refuse(c, 503, "server busy, try again", kBusyRetryAfter);
        if (status == wire::ChunkedDecoder::Status::Done) return dispatch(c);
        return true;
      }
      std::size_t take = std::min<std::uint64_t>(c.remaining, c.in.size());
      c.req->body.append(c.in, 0, take);
      c.in.erase(0, take);
      c.remaining -= take;
      if (c.remaining == 0) return dispatch(c);
      return true;
    }
    return true;
  }

  bool readable(Conn& c) {
    char buf[kReadChunk];
    std::size_t budget = kTurnBudget;
    while (budget > 0 && c.reading != Reading::None) {
      // A request head is bounded; do not buffer past it before parsing.
      ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
      if (n == 0) {
        closeConn(c);
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closeConn(c);
        return false;
      }
      budget -= static_cast<std::size_t>(n);
      if (c.reading == Reading::Linger) continue;
      c.in.append(buf, static_cast<std::size_t>(n));
      if (!consume(c)) return false;
    }
    return true;
  }

  void completions() {
    std::vector<Done> ready;
    {
      std::lock_guard lock(doneMu);
      ready.swap(done);
    }
    for (Done& d : ready) {
      releaseBody(d.bodyReserved);
      auto it = conns.find(d.id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      c.processing = false;
      c.out.erase(0, c.outOff);
      c.outOff = 0;
      c.out += d.out.bytes;
      if (d.out.body) {
        c.body = std::move(d.out.body);
        c.bodyAt = d.out.bodyFrom;
        c.bodyEnd = d.out.bodyTo;
      }
      c.closeAfterWrite = c.closeAfterWrite || d.out.close;
      if (d.out.provided) {
        c.provided = std::move(d.out.provided);
        c.provAt = d.out.from;
        c.provTo = d.out.to;
        c.provChunked = d.out.chunked;
        c.provUntilClose = d.out.untilClose;
        c.provDone = false;
        c.provWaiting = false;
      }
      c.deadline = Clock::now() + limits.writeStall;
      flush(c);
    }
  }

  void tick() {
    auto now = Clock::now();
    if (acceptPaused) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev) == 0) acceptPaused = false;
    }
    std::vector<std::uint64_t> ids;
    ids.reserve(conns.size());
    for (const auto& [id, c] : conns) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.broken && !c.processing) {
        closeConn(c);
        continue;
      }
      if (c.processing) continue;
      if (c.provWaiting && !c.provDone) {
        c.provWaiting = false;
        if (!flush(c)) continue;
      }
      if (now < c.deadline) continue;
      bool partial = (c.reading == Reading::Head && !c.idle) || c.reading == Reading::Body;
      if (partial && !c.writing()) {
        refuse(c, 408, "request timeout");
      } else {
        closeConn(c);
      }
    }
  }

  void event(std::uint64_t id, std::uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    if (events & EPOLLERR) {
      closeConn(c);
      return;
    }
    if ((events & (EPOLLIN | EPOLLHUP)) && c.reading != Reading::None) {
      if (!readable(c)) return;
    } else if (events & EPOLLHUP) {
      // Both directions are gone; a pending answer has nowhere to go.
      closeConn(c);
      return;
    }
    if ((events & EPOLLOUT) && c.writing()) flush(c);
  }

  core::Result<void> serve(const std::atomic<bool>& stopFlag) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return core::fail(core::errorf("epoll_create1: {}", errnoText(errno)));
    if (wakeFd < 0) return core::fail(core::Error("eventfd: cannot create"));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
      int err = errno;
      ::close(epollFd);
      return core::fail(core::errorf("epoll_ctl for the wake-up: {}", errnoText(err)));
    }
    ev.data.u64 = kListenId;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev) != 0) {
      int err = errno;
      ::close(epollFd);
      return core::fail(core::errorf("accept: {}", errnoText(err)));
    }
    workers.reserve(limits.workers);
    for (std::size_t i = 0; i < std::max<std::size_t>(limits.workers, 1); ++i) {
      workers.emplace_back([this] { workerMain(); });
    }

    std::vector<epoll_event> events(256);
    std::optional<core::Error> failure;
    auto lastTick = Clock::now();
    while (!stopFlag.load() && !stop.load()) {
      int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                           static_cast<int>(std::chrono::milliseconds(kTick).count()));
      if (n < 0 && errno != EINTR) {
        failure = core::errorf("epoll_wait: {}", errnoText(errno));
        break;
      }
      // New requests and finished answers first, then the bulk transfers:
      // a small request does not wait behind a round of large writes.
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if (id == kListenId) {
          acceptAll();
        } else if (id == kWakeId) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof(count));
        } else {
          event(id, what & ~static_cast<std::uint32_t>(EPOLLOUT));
        }
      }
      completions();
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if (id != kListenId && id != kWakeId && (what & EPOLLOUT)) event(id, EPOLLOUT);
      }
      if (auto now = Clock::now(); now - lastTick >= kTick) {
        lastTick = now;
        tick();
      }
    }

    // Closing: the listener and every connection at once, then the workers
    // (their handlers see the context end) are joined.
    ctx.cancel();
    ::close(listenFd);
    listenFd = -1;
    for (auto& [id, c] : conns) ::close(c->fd);
    conns.clear();
    perAddress.clear();
    {
      std::lock_guard lock(jobsMu);
      workersStop = true;
      jobs.clear();
    }
    jobsCv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
    {
      std::lock_guard lock(doneMu);
      done.clear();
    }
    ::close(epollFd);
    epollFd = -1;
    if (failure) return core::fail(std::move(*failure));
    return {};
  }
};

HttpServer::HttpServer(const Router& router, const core::Context& ctx, TransportLimits limits,
                       std::optional<HostPolicy> hosts)
    : loop_(std::make_unique<Loop>(router, ctx, limits, std::move(hosts))) {}

HttpServer::~HttpServer() = default;

core::Result<int> HttpServer::bind(const std::string& host, int port) {
  std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) return core::fail(core::errorf("listen tcp {}: invalid port", shown));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return core::fail(core::errorf("listen tcp {}: lookup: {}", shown, ::gai_strerror(rc)));
  }
  int lastErr = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // No SO_REUSEPORT: a second server must move to the next port rather
    // than share ours. A v6 socket also takes v4, so "::" is every interface.
    int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return core::fail(core::errorf("listen tcp {}: bind: {}", shown, errnoText(lastErr)));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int bound = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressText(ss, bound);
  if (loop_->listenFd >= 0) ::close(loop_->listenFd);
  loop_->listenFd = fd;
  return bound;
}

core::Result<void> HttpServer::serve() {
  if (loop_->listenFd < 0) return core::fail(core::Error("serve: not bound"));
  running_.store(true);
  auto result = loop_->serve(loop_->stop);
  running_.store(false);
  return result;
}

void HttpServer::shutdown() {
  loop_->stop.store(true);
  loop_->wake();
}

}  // namespace veltrano::server
