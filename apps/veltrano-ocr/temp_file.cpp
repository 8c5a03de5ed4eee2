#include "temp_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace veltrano::ocr {
namespace {

// The path the signal handler removes; written only outside the handler,
// with signals blocked, and read by the handler with async-signal-safe calls.
char gSignalPath[4096];

void onTerminatingSignal(int sig) {
  if (gSignalPath[0] != '\0') ::unlink(gSignalPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Blocks signals for its lifetime so a file is never created or removed
// without the handler knowing.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

void setSignalPath(const std::string& path) {
  if (path.size() < sizeof gSignalPath) {
    std::memcpy(gSignalPath, path.c_str(), path.size() + 1);
  } else {
    gSignalPath[0] = '\0';
  }
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

core::Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  int lastErr = 0;
  // Another process may hold the same random name; a few thousand tries
  // make a collision streak practically impossible.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base;
    path += prefix;
    path += std::to_string(rng());
    path += suffix;
    SignalBlock block;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      setSignalPath(path);
      return TempFile(std::move(path), fd);
    }
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  return core::fail(core::errorf("creating temporary file in {}: {}", dir, errnoText(lastErr)));
}

TempFile::TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.path_.clear();
  other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    SignalBlock block;
    ::unlink(path_.c_str());
    setSignalPath({});
    path_.clear();
  }
}

core::Result<> TempFile::writeAndClose(std::string_view bytes) {
  if (fd_ < 0) return core::fail(core::errorf("writing {}: file already closed", path_));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      return core::fail(core::errorf("writing {}: {}", path_, errnoText(err)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  int fd = fd_;
  fd_ = -1;
  // Delayed write errors (full disk on some file systems) show up here.
  if (::close(fd) != 0) {
    return core::fail(core::errorf("writing {}: {}", path_, errnoText(errno)));
  }
  return {};
}

void removeTempFileOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = onTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // A signal the parent chose to ignore stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace veltrano::ocr
