/*
 * Drives a real Launcher against a fake menu kit, server and termination source, with the probe
 * and the browser replaced by recording lambdas. Harness::start() builds the launcher and runs the
 * kit's loop on a runner thread, and the loop gives the menu logic a thread of its own. The test
 * thread clicks items and polls the fakes through getters that lock. Settings in config and the
 * fake server are changed before start(). The loop ends once the kit's quit() has been called,
 * after a Quit click or a raised termination.
 */
#include "tray/launcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veltrano::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the launcher asks of the kit; run() plays the event loop.
class FakeKit final : public MenuKit {
 public:
  struct Item {
    std::string title, tooltip;
    bool enabled = true;
  };

  // The menu logic gets a second thread while this one blocks until quit() is called. The exit
  // callback runs before the join.
  void run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread logic(std::move(ready));
    {
      std::unique_lock lk(mu_);
      // Waits on a count, not on the notification, so a quit() that comes before this wait is not
      // lost.
      cv_.wait(lk, [&] { return quits_ > 0; });
    }
    exit();
    logic.join();
  }
  void setIcon(const std::string& p) override { with([&] { icon_ = p; }); }
  void setTitle(const std::string& t) override { with([&] { title_ = t; }); }
  void setTooltip(const std::string& t) override { with([&] { tooltip_ = t; }); }
  // The returned id is the index in items_. Separators go into layout_ alone and use up no id, so
  // "Quit" is the seventh row but item 4.
  int addItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lk(mu_);
    layout_.push_back(title);
    items_.push_back({title, tooltip, true});
    return static_cast<int>(items_.size()) - 1;
  }
  void addSeparator() override { with([&] { layout_.push_back("-"); }); }
  void setItemTitle(int i, const std::string& t) override { with([&] { items_.at(i).title = t; }); }
  void setItemEnabled(int i, bool e) override { with([&] { items_.at(i).enabled = e; }); }
  // Counts the calls, so a test can tell one quit from two.
  void quit() override {
    with([&] { ++quits_; });
    cv_.notify_all();
  }

  // The item showing `title` now; waits for it to exist.
  std::optional<Item> item(int i) {
    // Returns at once, with nullopt for an item not added yet, so a poll may ask before the menu
    // is built.
    std::lock_guard lk(mu_);
    if (i >= static_cast<int>(items_.size())) return std::nullopt;
    return items_[i];
  }
  std::vector<std::string> layout() {
    std::lock_guard lk(mu_);
    return layout_;
  }
  std::string tooltip() {
    std::lock_guard lk(mu_);
    return tooltip_;
  }
  std::string title() {
    std::lock_guard lk(mu_);
    return title_;
  }
  int quits() {
    std::lock_guard lk(mu_);
    return quits_;
  }
  // Clicks like a user: again until the menu logic has taken it.
  void click(int i) {
    ASSERT_TRUE(testing::waitUntil([&] { return clicks().deliver(i); }));
  }
  // "Status: running/stopped", Start enabled, Stop enabled.
  bool shows(const std::string& status, bool start, bool stop) {
    // The three items are read under separate locks and may come from different moments of an
    // update, so callers poll this. The status line must itself be disabled.
    auto s = item(0), a = item(1), b = item(2);
    return s && a && b && s->title == status && !s->enabled && a->enabled == start && b->enabled == stop;
  }

 private:
  // Runs `f` with mu_ held. `f` must not call another locking member: the mutex is not recursive
  // and would deadlock.
  template <class F>
  void with(F f) {
    std::lock_guard lk(mu_);
    f();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::vector<std::string> layout_;
  // title_ starts as "unset" so that a test can tell setTitle("") from no call at all.
  std::string icon_, title_ = "unset", tooltip_;
  int quits_ = 0;
};

// The managed server as the menu logic sees it. Starting "writes" the
// address file the way the real server does, once allowed.
class FakeServer final : public ServerControl {
 public:
  explicit FakeServer(fs::path addrFile) : addrFile_(std::move(addrFile)) {}
  core::Result<void> start() override {
    std::lock_guard lk(mu_);
    // Counted before the checks, so refused attempts are included.
    ++starts;
    // The set error wins over "already running", and no address file is written.
    if (!startError.empty()) return core::fail(core::Error(startError));
    if (running_) return core::fail(core::Error("already running"));
    running_ = true;
    // An empty `addr` means a server that starts but writes no file. Otherwise the file is there
    // before start() returns.
    if (!addr.empty()) std::ofstream(addrFile_) << addr;
    return {};
  }
  core::Result<void> stop() override {
    std::lock_guard lk(mu_);
    ++stops;
    if (!running_) return core::fail(core::Error("not running"));
    running_ = false;
    return {};
  }
  bool isRunning() const override {
    std::lock_guard lk(mu_);
    return running_;
  }
  void exitOnItsOwn() {
    std::lock_guard lk(mu_);
    running_ = false;
  }

  // Atomic because tests read them without the lock while the launcher's threads count.
  std::atomic<int> starts{0}, stops{0};
  std::string startError;  // set before the launcher runs
  std::string addr = ":8081";

 private:
  fs::path addrFile_;
  mutable std::mutex mu_;
  bool running_ = false;
};

// An eventfd stands in for a signal: raise() makes the descriptor readable, as a poll loop would
// see it, and take() clears it again.
class FakeTermination final : public TerminationSource {
 public:
  // Non-blocking, so a take() without a raise() returns instead of hanging the menu logic.
  FakeTermination() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeTermination() override { ::close(fd_); }
  int fd() const override { return fd_; }
  std::string take() override {
    std::uint64_t n;
    // Reading resets the counter to zero. Left unread, the descriptor would stay readable and keep
    // waking whoever polls it.
    [[maybe_unused]] auto r = ::read(fd_, &n, sizeof n);
    return "SIGTERM";
  }
  void raise() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Items in the order the launcher adds them.
enum { kStatus, kStart, kStop, kOpen, kQuit };

// Member order matters. addrFile needs dir, and server and config need addrFile. The launcher
// comes after the kit, server and termination source it is given, so it is destroyed before them.
struct Harness {
  testing::LogCapture logs;
  testing::TempDir dir;
  fs::path addrFile = dir.path() / "server-addr.txt";
  FakeKit kit;
  FakeServer server{addrFile};
  FakeTermination termination;
  std::mutex mu;
  std::vector<std::string> probed, opened;  // guarded by mu
  std::atomic<bool> healthy{true};
  // The 60s readyDeadline bounds a failing run. Tests that expect the launcher to give up shorten
  // it before start().
  LauncherConfig config{.adminURL = "http://127.0.0.1:8080/",
                        .addrFile = addrFile.string(),
                        .iconPath = "/icons/veltrano-tray.png",
                        .statusTick = 20ms,
                        .readyDeadline = 60s,
                        .readyRetry = 5ms};
  std::optional<Launcher> launcher;
  std::thread runner;

  void start() {
    // The probe records the URL and answers with `healthy`; the opener records it and fails when
    // the URL contains "fail". Both take mu because they run outside the test thread.
    launcher.emplace(
        config, kit, server, termination,
        [this](const core::Context&, const std::string& url) {
          std::lock_guard lk(mu);
          probed.push_back(url);
          return healthy.load();
        },
        [this](const std::string& url) -> core::Result<void> {
          std::lock_guard lk(mu);
          opened.push_back(url);
          if (url.find("fail") != std::string::npos) return core::fail(core::Error("xdg-open: exit status 4"));
          return {};
        });
    // The exit callback also stops the server. Its result is dropped since an already stopped
    // server answers "not running".
    runner = std::thread([this] { kit.run([this] { launcher->ready(); }, [this] { (void)server.stop(); }); });
  }
  // Joins the kit's loop (Quit or termination must come first).
  void join() {
    if (runner.joinable()) runner.join();
  }
  ~Harness() {
    // Covers tests that end without Quit, also after a failed assertion: destroying a joinable
    // thread would terminate the whole program.
    if (runner.joinable()) {
      termination.raise();
      runner.join();
    }
  }
  std::vector<std::string> openedCopy() {
    std::lock_guard lk(mu);
    return opened;
  }
  std::vector<std::string> probedCopy() {
    std::lock_guard lk(mu);
    return probed;
  }
};

TEST(LauncherTest, LaunchBuildsTheMenuStartsTheServerAndOpensThePageOnce) {
  Harness h;
  // Left by an earlier run: its port must never be tried.
  std::ofstream(h.addrFile) << ":1111";
  h.start();
  ASSERT_TRUE(testing::waitUntil([&] { return h.openedCopy().size() == 1; }));
  EXPECT_EQ(h.openedCopy()[0], "http://127.0.0.1:8081/");
  // Checks the whole probe history, so one try at the old port 1111 would fail here even though
  // the right page opened later.
  for (const auto& url : h.probedCopy()) EXPECT_EQ(url, "http://127.0.0.1:8081/");

  EXPECT_EQ(h.kit.layout(), (std::vector<std::string>{"Status: stopped", "-", "Start Server", "Stop Server",
                                                      "Open Admin UI", "-", "Quit"}));
  EXPECT_EQ(h.kit.title(), "");
  EXPECT_EQ(h.kit.tooltip(), "Veltrano Server");
  const std::pair<int, std::string> tooltips[] = {
      {kStatus, ""},
      {kStart, "Start the Veltrano companion server"},
      {kStop, "Stop the Veltrano companion server"},
      {kOpen, "Open the household admin page in your browser"},
      {kQuit, "Stop the server and quit"},
  };
  for (const auto& [i, tip] : tooltips) EXPECT_EQ(h.kit.item(i)->tooltip, tip) << i;
  // Polled because the menu logic updates the items on its own thread.
  EXPECT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: running", false, true); }));

  h.kit.click(kQuit);
  h.join();
  EXPECT_FALSE(h.server.isRunning());
  EXPECT_EQ(h.kit.quits(), 1);
  // Read again after the join, when a second opening would have been recorded.
  EXPECT_EQ(h.openedCopy().size(), 1u);
}

TEST(LauncherTest, MenuFollowsTheServer) {
  Harness h;
  h.start();
  ASSERT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: running", false, true); }));

  h.kit.click(kStop);
  EXPECT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: stopped", true, false); }));
  EXPECT_FALSE(h.server.isRunning());

  h.kit.click(kStart);
  EXPECT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: running", false, true); }));

  // Stopped from outside: the timer notices.
  h.server.exitOnItsOwn();
  EXPECT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: stopped", true, false); }));

  // Started from outside the menu's knowledge, then Start clicked before
  // the timer caught up.
  ASSERT_TRUE(h.server.start());
  // The fake is already running, so this click ends in its "already running" error. The menu must
  // still settle on running.
  h.kit.click(kStart);
  EXPECT_TRUE(testing::waitUntil([&] { return h.logs.has("tray: start failed: already running"); }));
  EXPECT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: running", false, true); }));

  // Open Admin UI uses the address file of the running server.
  std::ofstream(h.addrFile) << "127.0.0.1:8099";
  h.kit.click(kOpen);
  EXPECT_TRUE(testing::waitUntil([&] { return h.openedCopy().back() == "http://127.0.0.1:8099/"; }));
}

TEST(LauncherTest, TerminationStopsTheServerBeforeTheKitQuits) {
  Harness h;
  h.start();
  ASSERT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: running", false, true); }));
  h.termination.raise();
  h.join();
  EXPECT_FALSE(h.server.isRunning());
  // At least one, not exactly one: the harness's exit callback calls stop() as well.
  EXPECT_GE(h.server.stops.load(), 1);
  EXPECT_EQ(h.kit.quits(), 1);
  EXPECT_TRUE(h.logs.has("tray: SIGTERM received; stopping the server"));
}

TEST(LauncherTest, FailedAutoStartLeavesAStoppedMenu) {
  Harness h;
  h.server.startError = "starting /nowhere/veltrano-server: No such file or directory";
  h.start();
  EXPECT_TRUE(testing::waitUntil([&] {
    return h.logs.has("tray: failed to auto-start server: starting /nowhere/veltrano-server: No such file or directory");
  }));
  EXPECT_TRUE(testing::waitUntil([&] { return h.kit.shows("Status: stopped", true, false); }));
  h.kit.click(kStart);
  EXPECT_TRUE(testing::waitUntil([&] {
    return h.logs.has("tray: start failed: starting /nowhere/veltrano-server: No such file or directory");
  }));
  // Without a server the page falls back to the configured address.
  h.kit.click(kOpen);
  EXPECT_TRUE(testing::waitUntil([&] { return h.openedCopy() == std::vector<std::string>{"http://127.0.0.1:8080/"}; }));
  // Opening the page by hand falls back to the configured address without a probe.
  EXPECT_TRUE(h.probedCopy().empty());
  h.kit.click(kQuit);
  h.join();
}

TEST(LauncherTest, UnreachableServerGivesUpWithOneLine) {
  Harness h;
  h.healthy = false;
  // With the default 60s the give-up line would come only after a minute.
  h.config.readyDeadline = 200ms;
  h.start();
  EXPECT_TRUE(testing::waitUntil([&] {
    return h.logs.has("tray: gave up waiting for the server to become reachable, not auto-opening the admin UI");
  }));
  // The server wrote its address, so probes were made and answered false. This tells the case from
  // the one with no address file.
  EXPECT_FALSE(h.probedCopy().empty());
  EXPECT_TRUE(h.openedCopy().empty());
}

TEST(LauncherTest, NoAddressFileMeansNoProbe) {
  // Until the server writes its address, the configured one may belong to
  // some other program.
  Harness h;
  // The fake now starts without writing a file, so there is no address to probe.
  h.server.addr.clear();
  h.config.readyDeadline = 200ms;
  h.start();
  EXPECT_TRUE(testing::waitUntil([&] { return h.logs.has("tray: gave up waiting"); }));
  EXPECT_TRUE(h.probedCopy().empty());
}

TEST(LauncherTest, BrowserFailureIsLogged) {
  Harness h;
  // The failed start leaves no address file, so Open uses this URL, and its "fail" makes the
  // harness's opener return an error.
  h.config.adminURL = "http://fail.invalid/";
  h.server.startError = "no server";
  h.start();
  h.kit.click(kOpen);
  EXPECT_TRUE(testing::waitUntil([&] { return h.logs.has("tray: failed to open browser: xdg-open: exit status 4"); }));
}

}  // namespace
}  // namespace veltrano::tray
