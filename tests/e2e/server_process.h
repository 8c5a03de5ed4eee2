// Runs the real veltrano-server binary for process-level tests: a private
// home and data folder, output captured in files, and helpers to wait for
// log lines and the exit status.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace veltrano::e2e {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// VELTRANO_BIN_DIR when the test runner sets it, else the binary this test
// was built with.
inline std::string serverBinary() {
  if (const char* dir = std::getenv("VELTRANO_BIN_DIR"); dir != nullptr && dir[0] != '\0') {
    return (fs::path(dir) / "veltrano-server").string();
  }
  return VELTRANO_SERVER_BINARY;
}

using testing::TempDir;

// A socket holding a loopback port. Listening (the default), it keeps the
// server off the port. Only reserved (bound with SO_REUSEADDR, never
// listening), it keeps other programs and the system's own choice of free
// ports off it, yet a server that binds with SO_REUSEADDR and then listens,
// as ours does, may still take it.
class PortHolder {
 public:
  enum class Mode { Listen, Reserve };
  explicit PortHolder(int port = 0, Mode mode = Mode::Listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (mode == Mode::Reserve) {
      int yes = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        (mode == Mode::Listen && ::listen(fd_, 4) != 0)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~PortHolder() { release(); }
  PortHolder(PortHolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  PortHolder& operator=(PortHolder&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
      port_ = o.port_;
    }
    return *this;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A taken loopback port whose successor is reserved for the server: started
// with the taken port, the server must fall back to exactly the next one,
// and no other program can get there first.
struct TakenPortPair {
  PortHolder taken;
  std::optional<PortHolder> next;

  // The pair is drawn below the kernel's ephemeral range: there the odd
  // successor of a port bind() hands out is often a client connection's
  // port, or in TIME_WAIT after a busy run, and cannot be reserved.
  TakenPortPair() {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> below(20000, 32000);
    for (int i = 0; i < 200; ++i) {
      taken = PortHolder(below(pick));
      if (!taken.ok()) continue;
      next.emplace(taken.port() + 1, PortHolder::Mode::Reserve);
      if (next->ok()) return;
      next.reset();
    }
  }
  bool ok() const { return taken.ok() && next && next->ok(); }
  int port() const { return taken.port(); }
};

// The port of a "host:port" address; 0 when there is none.
inline int portOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

class ServerProcess {
 public:
  // Starts the server with `args`; HOME and XDG_DATA_HOME point into `root`.
  ServerProcess(const fs::path& root, std::vector<std::string> args, const fs::path& workDir = {}) : root_(root) {
    fs::create_directories(root / "home");
    int n = counter();
    outPath_ = root / ("stdout-" + std::to_string(n) + ".txt");
    errPath_ = root / ("stderr-" + std::to_string(n) + ".txt");
    std::vector<std::string> argv = {serverBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CONFIG_HOME=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  fs::path dataDir() const { return root_ / "data" / "veltrano"; }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }

  // Waits until standard error holds `text`; false on timeout or exit.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = testing::kGenerousDeadline) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      if (exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The address the server bound, read from the address file it writes
  // before it logs "listening on"; empty if it never got that far. Start
  // the server with port 0 and ask here instead of picking a port first.
  std::string waitForAddress(std::chrono::milliseconds timeout = testing::kGenerousDeadline) {
    if (!waitForLog("listening on ", timeout)) return {};
    return readFile(dataDir() / "server-addr.txt");
  }
  // The address in the "listening on <address> (" line, for a server that
  // could not write its address file.
  std::string loggedAddress() const {
    std::string e = err();
    auto at = e.find("listening on ");
    if (at == std::string::npos) return {};
    at += std::string_view("listening on ").size();
    auto end = e.find(' ', at);
    return e.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, once the process has ended; -1 on timeout, 128+n when
  // ended by signal n.
  int wait(std::chrono::milliseconds timeout = testing::kGenerousDeadline) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }

 private:
  static int counter() {
    static int n = 0;
    return n++;
  }
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  fs::path root_;
  fs::path outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace veltrano::e2e
