/*
 * Accepts or refuses a request by the name in its Host header. hostPolicy collects the extra
 * permitted names and hostAllowed checks a header against them; both pass names through
 * normalName, so plain equality is enough to compare them. Bracketed IPv6 hosts take a separate
 * path that ends before the name checks.
 */
#include "http/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>

#include "core/text.h"

namespace veltrano::server {

namespace {

// Lower case, without a trailing dot (an absolute name means the same).
std::string normalName(std::string_view name) {
  // Trimming comes first so that a dot before trailing blanks is still found: "NAS.lan. " becomes
  // "nas.lan".
  name = core::trimAscii(name);
  if (name.ends_with('.')) name.remove_suffix(1);
  return core::lowerAscii(name);
}

bool isIpLiteral(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

}  // namespace

HostPolicy hostPolicy(std::string_view allowedHostsOption) {
  HostPolicy policy;
  std::array<char, 256> name{};
  // The array starts zeroed and its last byte is held back, so even a truncated name ends in a
  // null. On failure machineName stays empty.
  if (::gethostname(name.data(), name.size() - 1) == 0) policy.machineName = normalName(name.data());
  while (!allowedHostsOption.empty()) {
    auto comma = allowedHostsOption.find(',');
    std::string item = normalName(allowedHostsOption.substr(0, comma));
    if (!item.empty()) policy.allowed.push_back(std::move(item));
    allowedHostsOption =
        comma == std::string_view::npos ? std::string_view{} : allowedHostsOption.substr(comma + 1);
  }
  return policy;
}

bool hostAllowed(std::string_view hostHeader, const HostPolicy& policy) {
  hostHeader = core::trimAscii(hostHeader);
  if (hostHeader.empty()) return true;
  std::string_view hostPart = hostHeader;
  if (hostPart.front() == '[') {
    auto close = hostPart.find(']');
    if (close == std::string_view::npos) return false;
    // Only a port may follow the address.
    std::string_view rest = hostPart.substr(close + 1);
    // "[::1]" and "[::1]:8080" get past this test, "[::1]x" does not.
    if (!rest.empty() && (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return false;
    }
    std::string v6(hostPart.substr(1, close - 1));
    // Only a literal may be bracketed; a zone ("fe80::1%25en0") is allowed.
    if (auto zone = v6.find('%'); zone != std::string::npos) v6.resize(zone);
    std::array<unsigned char, sizeof(in6_addr)> buf{};
    return ::inet_pton(AF_INET6, v6.c_str(), buf.data()) == 1;
  }
  if (auto colon = hostPart.rfind(':'); colon != std::string_view::npos) hostPart = hostPart.substr(0, colon);
  std::string host = normalName(hostPart);
  // Reached by a header such as ":8080", whose name is empty once the port is cut.
  if (host.empty()) return false;
  if (isIpLiteral(host)) return true;
  if (host == "localhost" || host.find('.') == std::string::npos) return true;
  // The leading dot keeps matches to whole labels: "tv.lan" passes, "tv.mylan" does not.
  for (std::string_view suffix : {".local", ".lan", ".home", ".internal", ".home.arpa"}) {
    if (host.ends_with(suffix)) return true;
  }
  if (!policy.machineName.empty() && host == policy.machineName) return true;
  for (const auto& name : policy.allowed) {
    if (host == name) return true;
  }
  return false;
}

}  // namespace veltrano::server
