/*
 * Turns SIGINT and SIGTERM into records on a signalfd: with both blocked beforehand, a signal
 * stays pending until take() reads it, so no handler runs.
 */
#include "tray/termination.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace veltrano::tray {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals() {
  sigset_t set = terminationSet();
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    // Without it a SIGTERM could never stop the server first.
    std::perror("tray: signalfd");
    std::abort();
  }
}

TerminationSignals::~TerminationSignals() { ::close(fd_); }

std::string TerminationSignals::take() {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so with nothing pending the read fails at once and the general
  // name is returned.
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return "a termination signal";
  return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace veltrano::tray
