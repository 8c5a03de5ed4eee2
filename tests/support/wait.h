// Waiting in tests without guessing: poll a condition until it holds or a
// generous deadline passes. The deadline only bounds a failing run; a
// passing run never waits for it, however loaded the machine is.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace veltrano::testing {

// Long enough for a busy 2-core machine running sanitized builds.
inline constexpr std::chrono::seconds kGenerousDeadline{60};

// True once `condition()` holds, false if it still does not at the deadline.
// `every` spaces out costly checks; it is a poll interval, not a guess.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline = kGenerousDeadline,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(every);
  }
}

// The kernel's id of the calling thread, for threadIsBlocked.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread `tid` of this process sleeps in the kernel (on a
// lock, a condition variable, a timer or a read), as /proc reports it.
inline bool threadIsBlocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state == 'S' || state == 'D';
}

// Waits until another thread is blocked, so a test acts only once that
// thread is really waiting (for a wake-up, a lock, a child).
inline bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds deadline = kGenerousDeadline) {
  return waitUntil([tid] { return threadIsBlocked(tid); }, deadline);
}

}  // namespace veltrano::testing
