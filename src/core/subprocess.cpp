#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/guarded.h"

extern char** environ;

namespace veltrano::core {
namespace {

using Clock = std::chrono::steady_clock;

// Longest line handed to a line callback in one piece.
constexpr std::size_t kMaxLine = 1 << 20;

Error sysError(std::string_view what, std::string_view call, int err) {
  return errorf("{}: {}: {}", what, call, std::strerror(err));
}

void closeFd(int& fd) noexcept {
  if (fd >= 0) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(fd);
    fd = -1;
  }
}

// Keeps captured text within the limit, head or tail as asked.
struct Capture {
  std::string text;
  std::size_t limit = 0;
  bool keepTail = false;
  bool truncated = false;

  void append(std::string_view chunk) {
    if (limit == 0) {
      text.append(chunk);
      return;
    }
    if (!keepTail) {
      std::size_t room = limit - std::min(limit, text.size());
      if (chunk.size() > room) truncated = true;
      text.append(chunk.substr(0, room));
      return;
    }
    text.append(chunk);
    if (text.size() > limit) {
      truncated = true;
      // Trim in bulk so a chatty child does not make this quadratic.
      if (text.size() > 2 * limit) text.erase(0, text.size() - limit);
    }
  }
  std::string finish() {
    if (keepTail && text.size() > limit && limit != 0) text.erase(0, text.size() - limit);
    return std::move(text);
  }
};

// Children are started through this so they get a parent-death signal: the
// kernel kills them when the thread that started them ends, which covers a
// server that is killed outright. Part of the base system; without it the
// children start directly.
constexpr const char* kDeathSignalHelper = "/usr/bin/setpriv";

bool haveDeathSignalHelper() {
  static const bool have = ::access(kDeathSignalHelper, X_OK) == 0;
  return have;
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as posix_spawnp would find it (PATH of this process), so the
// helper runs the same file and a missing program still fails here with
// errno rather than later with an exit status.
// Returns 0 or the errno posix_spawnp would have given.
int resolveProgram(const std::string& prog, const std::string& workDir, std::string& resolved) {
  if (prog.find('/') != std::string::npos) {
    std::string path = prog;
    if (prog.front() != '/' && !workDir.empty()) path = workDir + "/" + prog;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    resolved = prog;
    return 0;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (executableFile(path)) {
      resolved = std::move(path);
      return 0;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return ENOENT;
}

// Every child not yet reaped, for the last-resort kill at shutdown. Never
// freed: reaper threads may still use it while the process exits.
Guarded<std::set<Child::State*>>& liveChildren() {
  static auto* live = new Guarded<std::set<Child::State*>>();
  return *live;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* d = ::sigdescr_np(signal);
    if (d == nullptr) return "signal: " + std::to_string(signal);
    std::string s = d;
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "exit status " + std::to_string(code);
}

struct Child::State {
  Command cmd;
  Context ctx;
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  int wakeR = -1;
  int wakeW = -1;
  std::thread reaper;
  CancelRegistration reg;
  bool waited = false;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;                      // guarded by mu
  int rawStatus = 0;                        // guarded by mu
  std::optional<Clock::time_point> killAt;  // guarded by mu; when the interrupt escalates
  bool killSent = false;                    // guarded by mu
  bool stoppedByCtx = false;                // guarded by mu

  ~State() {
    closeFd(outFd);
    closeFd(errFd);
    closeFd(wakeR);
    closeFd(wakeW);
  }

  void wake() noexcept {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wakeW, &b, 1);  // a full pipe already means "wake"
  }

  // Signals only go out while the leader is unreaped, so its id cannot have
  // been given to an unrelated process.
  void signalGroupLocked(int sig) noexcept {
    if (exited) return;
    ::kill(-pid, sig);
    if (sig == SIGKILL) killSent = true;
  }

  // The first signal of a stop; the waiting side sends SIGKILL at killAt.
  void escalateLocked(int first) noexcept {
    if (!killAt) {
      signalGroupLocked(first);
      killAt = Clock::now() + cmd.grace;
    }
  }

  void stopLocked() noexcept {
    switch (cmd.stopMode) {
      case StopMode::Kill:
        signalGroupLocked(SIGKILL);
        return;
      case StopMode::Interrupt:
        escalateLocked(SIGINT);
        return;
      case StopMode::Terminate:
        escalateLocked(SIGTERM);
        return;
    }
  }

  void reap() {
    // Wait without reaping first, so the id stays ours while we take the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int st = 0;
    {
      std::lock_guard lk(mu);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      rawStatus = st;
    }
    liveChildren().withLock([this](auto& set) { set.erase(this); });
    cv.notify_all();
    wake();
  }

  void finishStop() noexcept {
    std::unique_lock lk(mu);
    if (exited) return;
    stopLocked();
    if (!killSent && !cv.wait_until(lk, killAt.value_or(Clock::now()), [&] { return exited; })) {
      signalGroupLocked(SIGKILL);
    }
    cv.wait(lk, [&] { return exited; });
  }
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  s_->reg.reset();
  s_->finishStop();
  if (s_->reaper.joinable()) s_->reaper.join();
}

pid_t Child::pid() const noexcept { return s_ ? s_->pid : -1; }

void Child::stop() noexcept {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->stopLocked();
  s_->wake();
}

Result<void> Child::kill() {
  if (!s_) return fail(Error("killing a process: no child"));
  std::lock_guard lk(s_->mu);
  if (s_->exited) return fail(errorf("killing {}: process already finished", s_->cmd.argv[0]));
  s_->signalGroupLocked(SIGKILL);
  return {};
}

bool Child::running() const noexcept {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return !s_->exited;
}

Result<Child> Child::start(const Context& ctx, Command cmd) {
  if (cmd.argv.empty()) return fail(Error("starting a process: empty argument list"));
  const std::string& prog = cmd.argv[0];
  const std::string what = "starting " + prog;
  if (auto e = ctx.err()) return fail(wrapf(*e, "{}: {}", what, *e));
  if (cmd.stdoutMode == StdoutMode::Lines && !cmd.onLine) {
    return fail(errorf("{}: line mode without a line callback", what));
  }

  auto s = std::make_unique<State>();
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, wakePipe[2] = {-1, -1};
  // The write ends we hand over are closed in the parent after spawning.
  struct Closer {
    int* a;
    int* b;
    ~Closer() {
      closeFd(*a);
      closeFd(*b);
    }
  } closeWriteEnds{&outPipe[1], &errPipe[1]};

  bool wantOut = cmd.stdoutMode == StdoutMode::Capture || cmd.stdoutMode == StdoutMode::Lines;
  bool wantErr = cmd.stderrMode == StderrMode::Capture;
  if (wantOut && ::pipe2(outPipe, O_CLOEXEC) < 0) return fail(sysError(what, "pipe2", errno));
  s->outFd = outPipe[0];
  if (wantErr && ::pipe2(errPipe, O_CLOEXEC) < 0) return fail(sysError(what, "pipe2", errno));
  s->errFd = errPipe[0];
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) < 0) return fail(sysError(what, "pipe2", errno));
  s->wakeR = wakePipe[0];
  s->wakeW = wakePipe[1];

  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) {
    return fail(sysError(what, "posix_spawn_file_actions_init", rc));
  }
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return fail(sysError(what, "posix_spawnattr_init", rc));
  }
  struct SpawnCleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~SpawnCleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } spawnCleanup{&fa, &attr};
  // A set-up step that fails (out of memory) would start the child with the
  // wrong descriptors or signals: the first failure is kept and refuses the
  // start.
  int setupErr = 0;
  const char* setupCall = nullptr;
  auto check = [&](int rc, const char* call) {
    if (rc != 0 && setupErr == 0) {
      setupErr = rc;
      setupCall = call;
    }
  };

  check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0), "posix_spawn_file_actions_addopen");
  switch (cmd.stdoutMode) {
    case StdoutMode::Capture:
    case StdoutMode::Lines:
      check(posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1), "posix_spawn_file_actions_adddup2");
      break;
    case StdoutMode::Discard:
      check(posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0),
            "posix_spawn_file_actions_addopen");
      break;
    case StdoutMode::Inherit:
      break;
  }
  switch (cmd.stderrMode) {
    case StderrMode::Capture:
      check(posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2), "posix_spawn_file_actions_adddup2");
      break;
    case StderrMode::Combined:
      // fd 1 is already wherever stdout goes.
      check(posix_spawn_file_actions_adddup2(&fa, 1, 2), "posix_spawn_file_actions_adddup2");
      break;
    case StderrMode::Discard:
      check(posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0),
            "posix_spawn_file_actions_addopen");
      break;
    case StderrMode::Inherit:
      break;
  }
  // Descriptors other libraries opened without close-on-exec stay with us.
  check(posix_spawn_file_actions_addclosefrom_np(&fa, 3), "posix_spawn_file_actions_addclosefrom_np");
  if (!cmd.workDir.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&fa, cmd.workDir.c_str()), "posix_spawn_file_actions_addchdir_np");
  }

  // Own process group, so a stop reaches every process the child started;
  // and a clean signal state, since our threads may block or ignore signals.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  check(posix_spawnattr_setflags(&attr, flags), "posix_spawnattr_setflags");
  check(posix_spawnattr_setpgroup(&attr, 0), "posix_spawnattr_setpgroup");
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigmask(&attr, &none), "posix_spawnattr_setsigmask");
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  check(posix_spawnattr_setsigdefault(&attr, &defaults), "posix_spawnattr_setsigdefault");

  if (setupErr != 0) return fail(sysError(what, setupCall, setupErr));

  std::string resolved;
  if (int e = resolveProgram(prog, cmd.workDir, resolved); e != 0) {
    if (!cmd.workDir.empty()) {
      return fail(errorf("{} in {}: posix_spawnp: {}", what, cmd.workDir, std::strerror(e)));
    }
    return fail(sysError(what, "posix_spawnp", e));
  }
  const bool helper = haveDeathSignalHelper();
  std::vector<char*> argv;
  if (helper) {
    for (const char* a : {kDeathSignalHelper, "--pdeathsig", "KILL", "--"}) argv.push_back(const_cast<char*>(a));
    argv.push_back(resolved.data());
  } else {
    argv.push_back(const_cast<char*>(prog.c_str()));
  }
  for (std::size_t i = 1; i < cmd.argv.size(); ++i) argv.push_back(cmd.argv[i].data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : cmd.env) {
      if (std::string_view(x).substr(0, x.find('=')) == key) replaced = true;
    }
    if (!replaced) envStore.emplace_back(entry);
  }
  for (const auto& x : cmd.env) envStore.push_back(x);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The thread that spawns is the one that reaps: the parent-death signal
  // fires when the spawning thread ends, so it must outlive the child.
  State* st = s.get();
  std::promise<int> spawned;
  auto spawnResult = spawned.get_future();
  std::thread reaper([&, st] {
    pid_t pid = -1;
    int rc = helper ? ::posix_spawn(&pid, kDeathSignalHelper, &fa, &attr, argv.data(), envp.data())
                    : ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc == 0) {
      st->pid = pid;
      liveChildren().withLock([st](auto& set) { set.insert(st); });
    }
    spawned.set_value(rc);
    if (rc == 0) st->reap();
  });
  int rc = spawnResult.get();
  if (rc != 0) {
    reaper.join();
    if (!cmd.workDir.empty()) {
      return fail(errorf("{} in {}: posix_spawnp: {}", what, cmd.workDir, std::strerror(rc)));
    }
    return fail(sysError(what, "posix_spawnp", rc));
  }
  s->reaper = std::move(reaper);
  s->cmd = std::move(cmd);
  s->ctx = ctx;
  for (int fd : {s->outFd, s->errFd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  s->reg = ctx.onCancel([st] {
    std::lock_guard lk(st->mu);
    if (!st->exited) st->stoppedByCtx = true;
    st->stopLocked();
    st->wake();
  });
  return Child(std::move(s));
}

Result<RunResult> Child::wait() {
  if (!s_) return fail(Error("waiting for a process: no child"));
  State& s = *s_;
  const std::string what = "waiting for " + s.cmd.argv[0];
  if (s.waited) return fail(errorf("{}: already waited for", what));
  s.waited = true;

  Capture out{{}, s.cmd.captureLimit, s.cmd.keepTail};
  Capture err{{}, s.cmd.captureLimit, s.cmd.keepTail};
  std::string partial;  // unfinished line in Lines mode
  const bool lines = s.cmd.stdoutMode == StdoutMode::Lines;

  auto emitLines = [&](std::string_view chunk) {
    partial.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      s.cmd.onLine(line);
    }
    partial.erase(0, start);
    // A child that never ends its line must not grow this without bound.
    if (partial.size() > kMaxLine) {
      s.cmd.onLine(partial);
      partial.clear();
    }
  };

  std::optional<Clock::time_point> drainUntil;  // after exit, leftovers holding our pipes
  char buf[65536];
  for (;;) {
    bool exited;
    bool pipesOpen = s.outFd >= 0 || s.errFd >= 0;
    std::optional<Clock::time_point> killAt;
    {
      std::lock_guard lk(s.mu);
      exited = s.exited;
      if (s.killAt && !s.killSent && Clock::now() >= *s.killAt) {
        if (!exited) {
          s.signalGroupLocked(SIGKILL);
        } else if (pipesOpen) {
          // The leader is gone but members of its group still hold our
          // pipes; the group id stays reserved while they live.
          ::kill(-s.pid, SIGKILL);
          s.killSent = true;
        }
      }
      if (!s.killSent) killAt = s.killAt;
    }
    if (exited && !pipesOpen) break;
    if (exited && !drainUntil) {
      // Leftover processes may hold the pipes open; read what they write for
      // a while (past the kill escalation, when we stopped the child).
      auto base = Clock::now();
      if (killAt && *killAt > base) base = *killAt;
      drainUntil = base + std::max<std::chrono::nanoseconds>(s.cmd.grace, std::chrono::milliseconds(100));
    }
    if (drainUntil && Clock::now() >= *drainUntil) break;

    std::optional<Clock::time_point> next = drainUntil;
    if (killAt && (!next || *killAt < *next)) next = killAt;
    int timeoutMs = -1;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
    }

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {s.wakeR, POLLIN, 0};
    int outIdx = -1, errIdx = -1;
    if (s.outFd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {s.outFd, POLLIN, 0};
    }
    if (s.errFd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {s.errFd, POLLIN, 0};
    }
    int pr = ::poll(fds, n, timeoutMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(what, "poll", errno));
    }
    if (fds[0].revents != 0) {
      while (::read(s.wakeR, buf, sizeof buf) > 0) {
      }
    }
    auto drain = [&](int idx, int& fd, bool isOut) -> Result<void> {
      if (idx < 0 || fds[idx].revents == 0) return {};
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          std::string_view chunk(buf, static_cast<std::size_t>(r));
          if (!isOut) {
            err.append(chunk);
          } else if (lines) {
            emitLines(chunk);
          } else {
            out.append(chunk);
          }
          continue;
        }
        if (r == 0) {
          closeFd(fd);
          return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        int e = errno;
        closeFd(fd);
        return fail(sysError(what, "read", e));
      }
    };
    VEL_TRY(drain(outIdx, s.outFd, true));
    VEL_TRY(drain(errIdx, s.errFd, false));
  }
  closeFd(s.outFd);
  closeFd(s.errFd);
  if (lines && !partial.empty()) {
    std::string_view line = partial;
    if (line.back() == '\r') line.remove_suffix(1);
    s.cmd.onLine(line);
  }
  if (s.reaper.joinable()) s.reaper.join();
  s.reg.reset();

  RunResult res;
  {
    std::lock_guard lk(s.mu);
    if (WIFEXITED(s.rawStatus)) {
      res.status.code = WEXITSTATUS(s.rawStatus);
    } else if (WIFSIGNALED(s.rawStatus)) {
      res.status.signal = WTERMSIG(s.rawStatus);
    }
    res.stopped = s.stoppedByCtx;
  }
  res.truncated = out.truncated || err.truncated;
  res.out = out.finish();
  res.err = err.finish();
  return res;
}

std::size_t killRemainingChildren() noexcept {
  return liveChildren().withLock([](auto& set) {
    std::size_t n = 0;
    for (Child::State* st : set) {
      std::lock_guard lk(st->mu);
      if (st->exited) continue;
      st->signalGroupLocked(SIGKILL);
      ++n;
    }
    return n;
  });
}

Result<RunResult> run(const Context& ctx, Command cmd) {
  auto child = VEL_TRY(Child::start(ctx, std::move(cmd)));
  return child.wait();
}

}  // namespace veltrano::core
