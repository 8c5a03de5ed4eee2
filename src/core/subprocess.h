// Child processes started from an argument list (posix_spawn, never a shell)
// in their own process group, stdin from /dev/null, with every other
// descriptor closed on exec. A child is bound to a Context: when the context
// ends the group is interrupted (SIGINT) or terminated (SIGTERM) and killed
// (SIGKILL) after a grace period, or killed at once in StopMode::Kill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::core {

enum class StdoutMode {
  Capture,  // into RunResult::out
  Lines,    // each line (without "\n", a trailing "\r" removed) to onLine
  Discard,
  Inherit,  // our own standard output
};

enum class StderrMode {
  Capture,   // into RunResult::err
  Combined,  // wherever stdout goes (captured, as lines, discarded or inherited)
  Discard,
  Inherit,   // our own standard error
};

enum class StopMode {
  Interrupt,  // SIGINT to the group, SIGKILL after the grace period
  Kill,       // SIGKILL to the group at once
  Terminate,  // SIGTERM to the group, SIGKILL after the grace period
};

struct Command {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps ours.
  std::string workDir;
  // "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;

  StdoutMode stdoutMode = StdoutMode::Capture;
  StderrMode stderrMode = StderrMode::Capture;
  // Called on the waiting thread for StdoutMode::Lines; a last line without
  // "\n" is delivered too, and a line over 1 MiB is delivered in pieces.
  std::function<void(std::string_view)> onLine;
  // Upper bound for each captured text, in bytes; 0 = unlimited. Output past
  // the limit is read and dropped (RunResult::truncated is set).
  std::size_t captureLimit = 0;
  // With a limit, keep the last bytes instead of the first (error messages
  // of media tools come at the end).
  bool keepTail = false;

  StopMode stopMode = StopMode::Interrupt;
  std::chrono::nanoseconds grace = std::chrono::seconds(5);
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited, else -1
  int signal = 0;  // terminating signal, else 0

  bool exited() const noexcept { return signal == 0 && code >= 0; }
  bool success() const noexcept { return signal == 0 && code == 0; }
  // "exit status 1" or "signal: killed" / "signal: interrupt" / "signal: 15".
  std::string text() const;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool truncated = false;  // a capture limit dropped output
  bool stopped = false;    // the context ended and we stopped the child
};

// A started child. Move-only; the destructor stops the child (as its
// StopMode says, without waiting past the grace period) and reaps it.
class Child {
 public:
  // Errors name the failing call ("starting ffmpeg: posix_spawnp: No such
  // file or directory").
  static Result<Child> start(const Context& ctx, Command cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept;

  // Reads the output until the child has exited and reaps it; call once.
  // When the context ends meanwhile, stops the child and still returns its
  // status with stopped = true. Errors only for failed reads/waits.
  Result<RunResult> wait();

  // Stops the child now, as its StopMode says (does not wait; wait() or the
  // destructor reaps it).
  void stop() noexcept;
  // SIGKILL to the group now; an error when the child has already exited.
  Result<void> kill();

  // False once the child has exited (whether or not wait() has returned).
  bool running() const noexcept;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Kills (SIGKILL) the process group of every child started here that has
// not been reaped yet, and returns how many there were. For the end of a
// shutdown whose tasks did not stop in time: their children must not
// outlive the process. Children also get a parent-death signal, so they go
// when the process is killed outright.
std::size_t killRemainingChildren() noexcept;

// start() + wait().
Result<RunResult> run(const Context& ctx, Command cmd);

}  // namespace veltrano::core
