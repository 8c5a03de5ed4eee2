// The address the admin page is opened at: the port the server really bound,
// read from the address file it writes at start, on the IPv4 loopback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrano::tray {

// The port of an address text the way the server writes it (":8081",
// "127.0.0.1:8081", "[::1]:8081"): a host part and a decimal port 1-65535.
// Empty for anything else.
std::optional<int> portOfAddress(std::string_view addr);

// "http://127.0.0.1:<port>/" when the address file can be read and holds a
// host and port (white space around it ignored); `configured` otherwise.
// The file's host is ignored: the page is always opened on the loopback.
std::string adminURLToOpen(const std::string& configured, const std::string& addrFile);

}  // namespace veltrano::tray
