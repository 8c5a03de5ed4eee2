/*
 * Runs one child process at a time, with a thread per run that waits for its end. start() resolves
 * the program, launches it and hands the child to that thread; stop() cancels the run's context
 * and sleeps until the thread has marked the run exited. Callers and thread meet in the Run record
 * under mu_, and exited_ announces the change.
 */
#include "tray/server_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "tray/child_shim.h"

namespace veltrano::tray {

struct serverProcess::Run {
  core::Context ctx;  // cancelled to stop the server
  int pid = -1;
  std::thread waiter;
  // guarded by serverProcess::mu_:
  bool exited = false;
  bool stopRequested = false;
};

namespace {

// The program as it will be run: a path is checked, a bare name is looked up
// on PATH. The error texts follow errno's.
core::Result<std::string> resolveProgram(const std::string& name) {
  // Gives 0 for a regular file we may execute, else an errno value. A folder counts as EACCES,
  // because X_OK on a folder means search permission and would pass.
  auto check = [](const std::string& path) -> int {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
  };
  if (name.empty()) return core::fail(core::Error("starting the server: no program given"));
  if (name.find('/') != std::string::npos) {
    if (int err = check(name); err != 0) return core::fail(core::errorf("starting {}: {}", name, std::strerror(err)));
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    // An empty entry means the working folder: with PATH "/a::/b" and the name "srv" the
    // candidates are "/a/srv", "./srv" and "/b/srv".
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
    if (check(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::fail(core::errorf("starting {}: executable file not found in $PATH", name));
}

}  // namespace

serverProcess::serverProcess(Config config) : config_(std::move(config)) {}

serverProcess::~serverProcess() {
  if (isRunning()) (void)stop();
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    run = current_;
  }
  if (run && run->waiter.joinable()) run->waiter.join();
}

core::Result<void> serverProcess::start() {
  std::unique_lock lk(mu_);
  // mu_ stays held from this check until current_ is set, so two callers cannot both launch a
  // child. Joining the old thread under the lock cannot deadlock: exited is set in that thread's
  // one locked section, so it no longer needs mu_.
  if (current_ && !current_->exited) return core::fail(core::Error("already running"));
  // The last run has exited; its thread only has its log line left.
  if (current_ && current_->waiter.joinable()) current_->waiter.join();

  std::string program = VEL_TRY(resolveProgram(config_.binaryPath));
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());

  core::Command cmd;
  cmd.argv = config_.shimPath.empty() ? std::move(argv) : shimArguments(config_.shimPath, argv);
  cmd.stdoutMode = core::StdoutMode::Inherit;
  cmd.stderrMode = core::StderrMode::Inherit;
  cmd.stopMode = core::StopMode::Terminate;
  cmd.grace = config_.stopGrace;

  auto run = std::make_shared<Run>();
  run->ctx = core::Context::background().withCancel();
  auto child = core::Child::start(run->ctx, std::move(cmd));
  if (!child) return core::fail(core::wrapf(child.error(), "starting {}: {}", program, child.error()));
  run->pid = child->pid();
  current_ = run;

  const std::string grace = core::formatDuration(config_.stopGrace);
  // The thread gets a raw pointer because a shared one could make it the last owner, and a Run
  // destroyed on its own thread would destroy a joinable std::thread, which terminates the
  // program. The Run outlives the thread, as start() and the destructor join it before giving the
  // record up.
  run->waiter = std::thread([this, run = run.get(), child = std::move(*child), grace]() mutable {
    auto result = child.wait();
    bool stopRequested;
    {
      std::lock_guard lk(mu_);
      run->exited = true;
      stopRequested = run->stopRequested;
    }
    exited_.notify_all();
    if (!result) {
      core::logf("tray: waiting for the server: {}", result.error());
      return;
    }
    const auto& st = result->status;
    if (!stopRequested) {
      core::logf("tray: server exited ({})", st.text());
    } else if (st.signal == SIGKILL) {
      core::logf("tray: server did not end within {} of SIGTERM; stopped it with SIGKILL", grace);
    } else {
      core::logf("tray: server stopped by SIGTERM ({})", st.text());
    }
  });
  return {};
}

core::Result<void> serverProcess::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    run = current_;
    if (!run) return core::fail(core::Error("not running: never started"));
    if (run->exited) return core::fail(core::Error("not running: the server has already exited"));
    run->stopRequested = true;
  }
  // SIGTERM now; the waiting thread sends SIGKILL when the grace runs out.
  run->ctx.cancel();
  // mu_ was released above since the waiter needs it to set exited. The predicate covers an exit
  // that came before this wait, and the local shared_ptr keeps the Run alive if another start()
  // replaces current_ meanwhile.
  std::unique_lock lk(mu_);
  exited_.wait(lk, [&] { return run->exited; });
  return {};
}

bool serverProcess::isRunning() const {
  std::lock_guard lk(mu_);
  return current_ && !current_->exited;
}

int serverProcess::pid() const {
  std::lock_guard lk(mu_);
  return current_ ? current_->pid : -1;
}

}  // namespace veltrano::tray
