// Binding the listener: the requested address first, then the next ports,
// so a second server on the same machine still starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::server {

class HttpServer;

struct HostPort {
  std::string host;  // without brackets; empty means every interface
  std::string port;
};

// "host:port", "[v6]:port" or ":port". Errors say what is wrong
// ("address 8080: missing port in address").
core::Result<HostPort> splitHostPort(std::string_view addr);

// host + ":" + port, bracketing hosts that contain ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

// The numeric port of an address text.
core::Result<int> portFromAddr(std::string_view addr);

// Binds host:port, returning the port actually bound (differs only for 0).
using BindFunc = std::function<core::Result<int>(const std::string& host, int port)>;

// Tries port, port+1, ... for `attempts` ports. On success returns the bound
// address text and, when it is not the first try, logs "requested address %s
// was unavailable, bound %s instead". Errors: the split or number error as
// is, else "all %d attempts starting from %s failed, last error: %w".
core::Result<std::string> listenWithFallback(std::string_view addr, int attempts, const BindFunc& bind);

// The same on an HTTP server (bind only; serving starts later).
core::Result<std::string> listenWithFallback(HttpServer& server, std::string_view addr, int attempts);

}  // namespace veltrano::server
