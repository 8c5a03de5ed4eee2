// The Host check against DNS rebinding: a web page on any site can make a
// browser on the LAN send requests whose Host and Origin both name the
// page's own domain, which the cross-origin guard cannot tell apart from the
// admin page. The API has no login, so requests are accepted only for names
// that can only mean this machine or the home network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::server {

struct HostPolicy {
  std::string machineName;            // this machine's host name, lower case
  std::vector<std::string> allowed;   // extra names, lower case, without a trailing dot
};

// The machine's host name and the names of the -allowed-hosts option
// (comma-separated; blanks ignored).
HostPolicy hostPolicy(std::string_view allowedHostsOption);

// True when a request with this Host header may be served: an IP literal,
// localhost, a single-label name, a name under .local, .lan, .home,
// .internal or .home.arpa, the machine's own name or an allowed one. A
// request without Host (HTTP/1.0 tools) carries no name a page could choose,
// so it passes.
bool hostAllowed(std::string_view hostHeader, const HostPolicy& policy);

}  // namespace veltrano::server
