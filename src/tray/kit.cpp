/*
 * Implements the click mailbox as an optional id paired with an eventfd, both changed under one
 * mutex so that the descriptor is readable just while a click waits.
 */
#include "tray/kit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <utility>

namespace veltrano::tray {

ClickInbox::ClickInbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    // Without it no click could ever reach the menu logic.
    std::perror("tray: eventfd");
    std::abort();
  }
}

ClickInbox::~ClickInbox() { ::close(fd_); }

bool ClickInbox::deliver(int item) {
  std::lock_guard lk(mu_);
  if (pending_) return false;
  pending_ = item;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  return true;
}

std::optional<int> ClickInbox::take() {
  std::lock_guard lk(mu_);
  std::uint64_t count = 0;
  // Resets the counter to 0. The descriptor is non-blocking, so with no click pending this fails
  // at once instead of hanging with the mutex held.
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  return std::exchange(pending_, std::nullopt);
}

}  // namespace veltrano::tray
