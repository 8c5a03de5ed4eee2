/*
 * Builds the launcher's settings from its command line and the server's argument list from those
 * settings. The path of the running executable supplies the default location of both helper
 * binaries, so it is determined first and passed in.
 */
#include "tray/options.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "core/flags.h"
#include "core/quote.h"

namespace veltrano::tray {

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !p.is_absolute()) return {};
  return p.string();
}

namespace {

std::string sibling(std::string_view exePath, const char* name) {
  // With the executable's path unknown, the bare name is left for whoever starts the program to
  // resolve.
  if (exePath.empty()) return name;
  return (std::filesystem::path(exePath).parent_path() / name).string();
}

}  // namespace

std::string defaultServerBinaryPath(std::string_view exePath) { return sibling(exePath, "veltrano-server"); }

std::string defaultOCRBinaryPath(std::string_view exePath) { return sibling(exePath, "veltrano-ocr"); }

Parsed parseOptions(const std::vector<std::string>& args, std::string_view exePath) {
  Parsed p;
  Options& o = p.options;
  core::FlagSet flags("veltrano-tray");
  flags.addString("server-binary", &o.serverBinary, defaultServerBinaryPath(exePath),
                  "path to the veltrano-server binary to manage");
  flags.addString("ocr-binary", &o.ocrBinary, defaultOCRBinaryPath(exePath),
                  "path to the veltrano-ocr sidecar binary, forwarded to veltrano-server as its own -ocr-binary flag");
  flags.addString("admin-url", &o.adminURL, "http://127.0.0.1:8080/", "admin UI URL to open from the tray menu");
  flags.addString("server-args", &o.serverArgs, "", "extra arguments to pass to veltrano-server, space-separated");
  p.exitStatus = flags.parse(args);
  // Leftover words are looked at only when parsing has not already settled an exit status, which
  // must not be overwritten.
  if (!p.exitStatus && !flags.args().empty()) {
    // Server options belong in -server-args; taking them silently would
    // start a server without them.
    std::cerr << "unexpected argument " << core::quote(flags.args().front())
              << " (server options go in -server-args)\n"
              << flags.usage();
    p.exitStatus = 2;
  }
  return p;
}

std::vector<std::string> serverArguments(const Options& o) {
  // Splits at spaces only, with no quoting, so a single argument cannot contain a space. "-a  b"
  // gives "-a", an empty word that is skipped, then "b".
  std::vector<std::string> out;
  std::string_view rest = o.serverArgs;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    auto word = rest.substr(0, space);
    if (!word.empty()) out.emplace_back(word);
    // The last word must end the loop here: npos + 1 wraps to 0, so nothing would be removed and
    // the word would be appended forever.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (!o.ocrBinary.empty()) {
    out.emplace_back("-ocr-binary");
    out.push_back(o.ocrBinary);
  }
  return out;
}

}  // namespace veltrano::tray
