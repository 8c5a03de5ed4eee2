/*
 * Turns the text of an address file into the URL to open, falling back to the configured one when
 * the file cannot be opened or yields no valid port.
 */
#include "tray/admin_url.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace veltrano::tray {

std::optional<int> portOfAddress(std::string_view addr) {
  std::string_view port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // In "[::1]:8081" the bracket closes at index 4 and the port starts at 6. The size test comes
    // first because "[::1]" has nothing at index 5 to look at.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // An unbracketed IPv6 address cannot be told from its port.
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit without an error, so only the end test rejects "80a";
  // "-1" parses and falls to the range test.
  if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

std::string adminURLToOpen(const std::string& configured, const std::string& addrFile) {
  std::ifstream in(addrFile, std::ios::binary);
  if (!in) return configured;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto port = portOfAddress(core::trimAscii(text));
  if (!port) return configured;
  return "http://127.0.0.1:" + std::to_string(*port) + "/";
}

}  // namespace veltrano::tray
