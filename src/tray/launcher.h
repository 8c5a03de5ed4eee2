// The launcher's menu logic: builds the menu, starts the server, opens the
// admin page once the server answers, and handles clicks, the status timer
// and termination signals until Quit. Everything desktop-specific sits
// behind MenuKit, so this runs the same against a test double.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "tray/kit.h"
#include "tray/menu.h"
#include "tray/server_process.h"
#include "tray/termination.h"

namespace veltrano::tray {

struct LauncherConfig {
  std::string adminURL;  // the configured admin page address
  std::string addrFile;  // where the server writes its bound address
  std::string iconPath;  // empty = the kit's default icon
  std::chrono::milliseconds statusTick{2000};
  std::chrono::milliseconds readyDeadline{20000};
  std::chrono::milliseconds readyRetry{300};
};

// True when the server at baseURL ("http://127.0.0.1:8081/") is up.
using HealthProbe = std::function<bool(const core::Context&, const std::string& baseURL)>;
// Hands an address to the desktop's browser.
using BrowserOpener = std::function<core::Result<void>(const std::string& url)>;

// GET <baseURL>healthz, within 1 s, answered 200 with the text "ok": a port
// answered by another program does not count.
bool probeHealth(const core::Context& ctx, const std::string& baseURL);

class Launcher {
 public:
  Launcher(LauncherConfig config, MenuKit& kit, ServerControl& server, TerminationSource& termination,
           HealthProbe probe, BrowserOpener opener);
  // Joins the background tasks (readiness poll, browser opener).
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The kit's ready operation: returns after Quit or a termination signal,
  // with the server stopped and the kit asked to quit.
  void ready();

 private:
  void startServer(bool automatic);
  void updateStatus();
  // False when the click was Quit.
  bool handleClick(int id);
  void openBrowser(std::string url);
  void waitForServerReadyAndOpen(const core::Context& ctx);

  LauncherConfig config_;
  MenuKit& kit_;
  ServerControl& server_;
  TerminationSource& termination_;
  HealthProbe probe_;
  BrowserOpener opener_;

  std::array<int, 5> ids_{-1, -1, -1, -1, -1};  // kit item id per MenuItem
  std::optional<bool> shownRunning_;             // the state the menu shows
  core::Guarded<std::optional<std::string>> browserURL_;
  core::Signal browserWake_;
  core::TaskGroup tasks_;  // last member: stopped before the others go
};

}  // namespace veltrano::tray
