/*
 * Starts the tray process. The child shim sees the arguments first and may end the run with its
 * own status; option parsing can end it too. Otherwise the parsed options shape the server process
 * and the launcher, and main stays in the kit's run call until that returns.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data_dirs.h"
#include "platform/open.h"
#include "tray/child_shim.h"
#include "tray/indicator_kit.h"
#include "tray/launcher.h"
#include "tray/options.h"
#include "tray/server_process.h"
#include "tray/termination.h"

using namespace veltrano;

int main(int argc, char** argv) {
  if (auto status = tray::runChildShim(argc, argv)) return *status;
  // Before any thread exists, so every thread inherits the blocked signals
  // and only the menu logic sees them.
  tray::blockTerminationSignals();

  const std::string exe = tray::executablePath();
  auto parsed = tray::parseOptions(std::vector<std::string>(argv + 1, argv + argc), exe);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const tray::Options& opts = parsed.options;

  tray::LauncherConfig config;
  config.adminURL = opts.adminURL;
  config.addrFile = platform::AddrFilePath();
  if (!exe.empty()) {
    // Two parent_path calls drop the file name and its folder: /opt/v/bin/tray looks for
    // /opt/v/share/veltrano/veltrano-tray.png. A missing icon leaves iconPath at its default.
    auto icon = std::filesystem::path(exe).parent_path().parent_path() / "share" / "veltrano" / "veltrano-tray.png";
    if (std::filesystem::exists(icon)) config.iconPath = icon.string();
  }

  // Declared before the launcher that is given it, so reverse destruction order removes the
  // launcher first.
  tray::serverProcess server({.binaryPath = opts.serverBinary,
                              .args = tray::serverArguments(opts),
                              .shimPath = exe,
                              .stopGrace = std::chrono::seconds(5)});
  tray::TerminationSignals termination;
  tray::IndicatorKit kit;
  tray::Launcher launcher(config, kit, server, termination, tray::probeHealth,
                          [](const std::string& url) { return platform::OpenURL(url); });
  kit.run([&] { launcher.ready(); }, [&] { (void)server.stop(); });
  return 0;
}
