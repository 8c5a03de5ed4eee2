// The launcher's command line and the arguments it hands to the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tray {

struct Options {
  std::string serverBinary;
  std::string ocrBinary;
  std::string adminURL;
  std::string serverArgs;
};

// Where the launcher's own executable lives, as an absolute path with links
// resolved; empty when the system cannot tell.
std::string executablePath();

// The programs shipped beside the launcher: "<dir>/veltrano-server" and
// "<dir>/veltrano-ocr" for the folder of exePath, or the bare names (looked
// up on PATH) when exePath is empty.
std::string defaultServerBinaryPath(std::string_view exePath);
std::string defaultOCRBinaryPath(std::string_view exePath);

// Reads the options ("-name value", "-name=value", one or two dashes). On
// -h/-help or a bad option the usage has been printed on standard error and
// the exit status is returned instead.
struct Parsed {
  Options options;
  std::optional<int> exitStatus;
};
Parsed parseOptions(const std::vector<std::string>& args, std::string_view exePath);

// server-args split at every space (U+0020 only, runs of spaces give no
// empty arguments, no quoting), then "-ocr-binary" and its path when that is
// not empty.
std::vector<std::string> serverArguments(const Options& o);

}  // namespace veltrano::tray
