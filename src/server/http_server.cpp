#include "server/http_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace veltrano::server {

namespace {

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
    return fds;
  }
  rlimit lim{};
  int max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = 0; fd < max; ++fd) fds.push_back(fd);
  return fds;
}

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// The transport keeps no list of its connections, so find them: stream
// sockets that are not listening and whose local port is ours. shutdown()
// rather than close(): the connection's own thread still owns the
// descriptor and closes it once its read fails.
void shutdownConnections(int port) {
  for (int fd : openDescriptors()) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0, listening = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    len = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) continue;
    if (localPort(fd) != port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// The transport gzips JSON and text on its own when the client accepts it;
// a handler that already wrote an encoded body (the sync document) must not
// be encoded twice. The transport decides from the request's header, so the
// header is dropped for such answers. The request object is the transport's
// own mutable one; only its const view reaches us.
void dispatch(const Router& router, const httplib::Request& req, httplib::Response& res,
              const core::Context& ctx) {
  router.serve(req, res, ctx);
  if (res.has_header("Content-Encoding")) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  }
}

}  // namespace

void configureHttpServer(httplib::Server& server, const Router& router, const core::Context& ctx,
                         ServerTimeouts timeouts) {
  // Each open connection holds a worker while it lives (keep-alive, long
  // downloads); the library's default of 8 is too few for a browser plus
  // the apps of a household.
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkers); };
  server.set_read_timeout(timeouts.read);
  server.set_write_timeout(timeouts.write);
  server.set_payload_max_length(router.maxBodyLimit());
  // A request that declares no body is served before the transport looks
  // for one: it would otherwise refuse a POST without Content-Length, which
  // HTTP allows. Requests with a body are served once it is read.
  server.set_pre_routing_handler([&router, ctx](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    dispatch(router, req, res, ctx);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The transport answers bodies over the largest limit itself, without text.
  httplib::Server::HandlerWithResponse errorText = [](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) {
      writeError(res, 413, "request body too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  };
  server.set_error_handler(errorText);
  auto handler = [&router, ctx](const httplib::Request& req, httplib::Response& res) {
    dispatch(router, req, res, ctx);
  };
  // [\s\S] rather than '.', which would not match a decoded newline.
  const std::string everything = R"([\s\S]*)";
  server.Get(everything, handler);
  server.Post(everything, handler);
  server.Put(everything, handler);
  server.Patch(everything, handler);
  server.Delete(everything, handler);
  server.Options(everything, handler);
}

bool closeHttpServer(httplib::Server& server, int port) {
  if (!server.is_running()) return false;
  server.stop();
  shutdownConnections(port);
  return true;
}

}  // namespace veltrano::server
