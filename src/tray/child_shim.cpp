#include "tray/child_shim.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veltrano::tray {

std::vector<std::string> shimArguments(const std::string& shimPath, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {shimPath, std::string(kChildShimFlag), std::to_string(::getpid())};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::optional<int> runChildShim(int argc, char** argv) {
  if (argc < 4 || kChildShimFlag != argv[1]) return std::nullopt;
  const long parent = std::strtol(argv[2], nullptr, 10);
  // SIGTERM: the server then shuts down in order, as on Stop.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::fprintf(stderr, "tray: starting %s: prctl: %s\n", argv[3], std::strerror(errno));
    return 127;
  }
  // The launcher may have died before the signal was armed.
  if (::getppid() != static_cast<pid_t>(parent)) return 1;
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "tray: starting %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}

}  // namespace veltrano::tray
