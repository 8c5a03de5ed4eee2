// Ties the server's life to the launcher's: the launcher starts the server
// through its own executable in a shim mode that sets the parent-death signal
// and then becomes the server, so a launcher killed outright (SIGKILL, a
// crash) still stops its server. posix_spawn offers no such attribute.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tray {

inline constexpr std::string_view kChildShimFlag = "--exec-server-as-child";

// The argument list that runs `argv` through the shim `shimPath`, on behalf
// of the calling process.
std::vector<std::string> shimArguments(const std::string& shimPath, const std::vector<std::string>& argv);

// When the program was started as the shim: sets SIGTERM as the parent-death
// signal and replaces itself with the program named after the flag; returns
// only on failure, with the exit status. Otherwise returns nothing at once.
// Call first thing in main, before any thread exists.
std::optional<int> runChildShim(int argc, char** argv);

}  // namespace veltrano::tray
