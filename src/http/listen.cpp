/*
 * Turns an address such as "localhost:8080" into a listening server, moving up to the next port
 * when a bind fails. The text is split into host and port, the port is parsed as a number, and
 * consecutive ports go to a bind callback until one succeeds. The HttpServer overload supplies
 * that callback, so the retry loop itself knows nothing of sockets. Malformed addresses fail
 * before any bind is tried.
 */
#include "http/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/quote.h"
#include "http/http_server.h"

namespace veltrano::server {

namespace {

core::Error addrError(std::string_view addr, std::string_view why) {
  return core::errorf("address {}: {}", addr, why);
}

core::Result<int> parsePort(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Syntax is checked before range, so digits too large for an int but followed by junk count as
  // invalid syntax. The end check rejects "80x", which from_chars alone would accept as 80.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size() ||
      text.front() == '-' || text.front() == '+') {
    return core::fail(core::errorf("parsing port {}: invalid syntax", core::quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return core::fail(core::errorf("parsing port {}: value out of range", core::quote(text)));
  }
  return value;
}

// Like the library's defaults but without SO_REUSEPORT, which would let a
// second server share our port instead of moving to the next one; IPv6
// sockets also accept IPv4 so ":8080" means every interface.
}  // namespace

core::Result<HostPort> splitHostPort(std::string_view addr) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return core::fail(addrError(addr, "missing port in address"));
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return core::fail(addrError(addr, "missing ']' in address"));
    // The port's colon must directly follow the bracket: in "[::1]:8080" close is 4 and colon is
    // 5. In "[::1]" the last colon lies inside the brackets, so the port is reported missing.
    if (close + 1 != colon) {
      if (close + 1 == addr.size()) return core::fail(addrError(addr, "missing port in address"));
      return core::fail(addrError(addr, "unexpected ']' in address"));
    }
    hp.host = std::string(addr.substr(1, close - 1));
  } else {
    hp.host = std::string(addr.substr(0, colon));
    // An IPv6 host must be bracketed: "::1:80" would otherwise be ambiguous.
    if (hp.host.find(':') != std::string::npos) return core::fail(addrError(addr, "too many colons in address"));
    if (hp.host.find_first_of("[]") != std::string::npos) {
      return core::fail(addrError(addr, "unexpected bracket in address"));
    }
  }
  hp.port = std::string(addr.substr(colon + 1));
  if (hp.port.find_first_of("[]") != std::string::npos) {
    return core::fail(addrError(addr, "unexpected bracket in address"));
  }
  return hp;
}

// Restores the brackets that splitHostPort strips, so the result can be split again.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

core::Result<int> portFromAddr(std::string_view addr) {
  HostPort hp = VEL_TRY(splitHostPort(addr));
  return parsePort(hp.port);
}

core::Result<std::string> listenWithFallback(std::string_view addr, int attempts, const BindFunc& bind) {
  HostPort hp = VEL_TRY(splitHostPort(addr));
  int port = VEL_TRY(parsePort(hp.port));
  std::optional<core::Error> last;
  for (int i = 0; i < attempts; ++i) {
    std::string candidate = joinHostPort(hp.host, std::to_string(port + i));
    auto bound = bind(hp.host, port + i);
    // Whatever the bind error, the next port is tried; only the last error is kept for the final
    // message.
    if (!bound) {
      last = std::move(bound).error();
      continue;
    }
    // Port 0 asks the system for a free port; report the one it gave.
    if (*bound != port + i) candidate = joinHostPort(hp.host, std::to_string(*bound));
    if (i > 0) core::logf("requested address {} was unavailable, bound {} instead", addr, candidate);
    return candidate;
  }
  // Reached with no error only when attempts is zero or negative.
  if (!last) last = core::Error("no attempts made");
  return core::fail(core::wrapf(*last, "all {} attempts starting from {} failed, last error: {}", attempts, addr,
                                *last));
}

core::Result<std::string> listenWithFallback(HttpServer& server, std::string_view addr, int attempts) {
  return listenWithFallback(addr, attempts, [&server](const std::string& host, int port) -> core::Result<int> {
    // An empty host means every interface: "::" (which also takes IPv4),
    // or 0.0.0.0 on machines without IPv6.
    if (!host.empty()) return server.bind(host, port);
    auto any = server.bind("::", port);
    if (any) return any;
    auto v4 = server.bind("0.0.0.0", port);
    if (v4) return v4;
    // Reported under the address as requested (":8080"), not the wildcard.
    std::string why = v4.error().message();
    // The marker is 8 characters long, so only the reason after it is kept; without the marker the
    // whole message stays.
    if (auto at = why.find(": bind: "); at != std::string::npos) why = why.substr(at + 8);
    return core::fail(core::errorf("listen tcp {}: bind: {}", joinHostPort(host, std::to_string(port)), why));
  });
}

}  // namespace veltrano::server
