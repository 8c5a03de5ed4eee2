/*
 * Takes a non-blocking flock on a file beside the database and ties it to the object owning the
 * descriptor. The kernel lock alone decides who holds the database; the process id in the file
 * only feeds the error given to a refused caller.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace veltrano::platform {

namespace {

std::string readHolder(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

core::Result<InstanceLock> InstanceLock::acquire(const std::string& db) {
  const std::string path = db + ".lock";
  // Without O_CLOEXEC, a child that kept this descriptor across exec would keep the lock held
  // after we exit.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::errorf("opening {}: {}", path, std::strerror(errno)));
  // Owns the descriptor from here on, so every failing return below closes it.
  InstanceLock lock(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) return core::fail(core::errorf("locking {}: {}", path, std::strerror(err)));
    std::string holder = readHolder(fd);
    if (holder.empty()) return core::fail(core::errorf("another veltrano-server is using {}", db));
    return core::fail(core::errorf("another veltrano-server is using {} (process {})", db, holder));
  }
  // The id is a courtesy for the message above; the lock is what counts.
  std::string id = std::to_string(::getpid()) + "\n";
  // Truncating first matters: 99 written over 12345 would leave stray digits behind, and
  // readHolder would reject the text.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    return core::fail(core::errorf("writing {}: {}", path, std::strerror(errno)));
  }
  return lock;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // Closing our old descriptor releases its lock before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veltrano::platform
