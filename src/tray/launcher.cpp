/*
 * Runs the launcher from start to shutdown on the thread that calls ready(). That thread builds
 * the menu, starts the server, then sits in a poll loop over clicks, termination signals and a
 * status timer, and on leaving it stops the server before asking the kit to quit. Two background
 * tasks work beside it: one waits for the new server to answer, the other opens addresses. They
 * meet in a guarded one-address slot and a wake signal, which menu clicks use as well.
 */
#include "tray/launcher.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "net/http_client.h"
#include "tray/admin_url.h"

namespace veltrano::tray {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t index(MenuItem item) { return static_cast<std::size_t>(item); }

}  // namespace

bool probeHealth(const core::Context& ctx, const std::string& baseURL) {
  net::Request req;
  // The path is appended as is, so baseURL must end in a slash.
  req.url = baseURL + "healthz";
  req.timeout = std::chrono::seconds(1);
  // A redirect then stays a 3xx status and fails the test for 200, so a page elsewhere cannot
  // vouch for this port.
  req.followRedirects = false;
  req.maxBodyBytes = 1024;
  req.cancelled = [&ctx] { return ctx.done(); };
  auto res = net::perform(req);
  return res && res->status == 200 && core::trimAscii(res->body) == "ok";
}

Launcher::Launcher(LauncherConfig config, MenuKit& kit, ServerControl& server, TerminationSource& termination,
                   HealthProbe probe, BrowserOpener opener)
    : config_(std::move(config)),
      kit_(kit),
      server_(server),
      termination_(termination),
      probe_(std::move(probe)),
      opener_(std::move(opener)) {}

Launcher::~Launcher() { tasks_.stop(std::chrono::hours(1)); }

void Launcher::ready() {
  if (!config_.iconPath.empty()) kit_.setIcon(config_.iconPath);
  kit_.setTitle("");
  kit_.setTooltip(std::string(kStatusItemTooltip));
  for (const auto& e : menuLayout()) {
    if (e.separator) {
      kit_.addSeparator();
      continue;
    }
    int id = kit_.addItem(std::string(e.title), std::string(e.tooltip));
    ids_[index(e.item)] = id;
    // The layout's first look is the stopped state; the update below
    // corrects it once the start is known.
    kit_.setItemEnabled(id, itemView(e.item, false).enabled);
  }

  // One task hands addresses to the browser, so a slow desktop never holds
  // up the menu.
  tasks_.start("browser", [this](const core::Context& ctx) {
    while (browserWake_.wait(ctx)) {
      // Taking the address empties the slot, so each one is opened once. Requests made while the
      // opener is busy overwrite each other and the latest wins; a wake that finds the slot empty
      // is skipped.
      auto url = browserURL_.withLock([](auto& u) { return std::exchange(u, std::nullopt); });
      if (!url) continue;
      if (auto r = opener_(*url); !r) core::logf("tray: failed to open browser: {}", r.error());
    }
  });

  startServer(true);
  updateStatus();

  auto nextTick = Clock::now() + config_.statusTick;
  for (;;) {
    pollfd fds[2] = {{kit_.clicks().fd(), POLLIN, 0}, {termination_.fd(), POLLIN, 0}};
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once, over and over,
    // until the tick is due. An overdue tick gives a negative value, raised to 0 below since poll
    // takes a negative timeout as endless.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (n < 0 && errno != EINTR) {
      core::logf("tray: waiting for menu events: poll: {}", std::strerror(errno));
    }
    // Checked before the clicks, so when both are ready the server is stopped without first acting
    // on, say, a Start click.
    if (n > 0 && fds[1].revents != 0) {
      core::logf("tray: {} received; stopping the server", termination_.take());
      break;
    }
    if (n > 0 && fds[0].revents != 0) {
      if (auto id = kit_.clicks().take(); id && !handleClick(*id)) break;
    }
    // Tested after every wake, so a stream of clicks cannot hold off the update that notices a
    // server which ended by itself. The next tick counts from now, so late ticks do not pile up.
    if (Clock::now() >= nextTick) {
      updateStatus();
      nextTick = Clock::now() + config_.statusTick;
    }
  }
  (void)server_.stop();  // an error only says that none was running
  kit_.quit();
  tasks_.stop(std::chrono::seconds(0));
}

void Launcher::startServer(bool automatic) {
  // A copy left by an earlier run names a port another program may hold by
  // now; only the new server's own copy may lead to the browser.
  std::error_code ec;
  if (std::filesystem::remove(config_.addrFile, ec); ec) {
    core::logf("tray: removing the old address file {}: {}", config_.addrFile, ec.message());
  }
  auto r = server_.start();
  if (!r) {
    if (automatic) {
      core::logf("tray: failed to auto-start server: {}", r.error());
    } else {
      core::logf("tray: start failed: {}", r.error());
    }
    return;
  }
  // Only the automatic start opens the browser unasked; after a start from the menu the user opens
  // the page from there.
  if (automatic) {
    tasks_.start("readiness", [this](const core::Context& ctx) { waitForServerReadyAndOpen(ctx); });
  }
}

void Launcher::updateStatus() {
  bool running = server_.isRunning();
  // Before the first update shownRunning_ is empty and equals neither state, so that update always
  // goes through. Later ones reach the kit only on a change.
  if (shownRunning_ == running) return;
  for (MenuItem item : {MenuItem::Status, MenuItem::Start, MenuItem::Stop}) {
    auto view = itemView(item, running);
    kit_.setItemTitle(ids_[index(item)], std::string(view.title));
    kit_.setItemEnabled(ids_[index(item)], view.enabled);
  }
  shownRunning_ = running;
}

bool Launcher::handleClick(int id) {
  if (id == ids_[index(MenuItem::Start)]) {
    startServer(false);
    updateStatus();
  } else if (id == ids_[index(MenuItem::Stop)]) {
    if (auto r = server_.stop(); !r) core::logf("tray: stop failed: {}", r.error());
    updateStatus();
  } else if (id == ids_[index(MenuItem::OpenAdmin)]) {
    // The address file is read anew at each click, so the port follows a server that was restarted
    // on another one.
    openBrowser(adminURLToOpen(config_.adminURL, config_.addrFile));
  } else if (id == ids_[index(MenuItem::Quit)]) {
    return false;
  }
  return true;
}

void Launcher::openBrowser(std::string url) {
  browserURL_.withLock([&](auto& u) { u = std::move(url); });
  browserWake_.post();
}

void Launcher::waitForServerReadyAndOpen(const core::Context& ctx) {
  const auto deadline = Clock::now() + config_.readyDeadline;
  // The deadline is tested only before an attempt: a probe begun just before it may still succeed
  // a little later and open the page.
  while (Clock::now() < deadline) {
    // Until the new server has written its address, any answer would come
    // from some other program.
    std::error_code ec;
    if (std::filesystem::exists(config_.addrFile, ec)) {
      std::string url = adminURLToOpen(config_.adminURL, config_.addrFile);
      if (probe_(ctx, url)) {
        openBrowser(url);
        return;
      }
    }
    if (ctx.done() || ctx.waitFor(config_.readyRetry)) return;
  }
  core::logLine("tray: gave up waiting for the server to become reachable, not auto-opening the admin UI");
}

}  // namespace veltrano::tray
