// For benchmarks that run the real server binary: its bound port and its
// resident memory.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/server_process.h"

namespace veltrano::bench {

// The port the server bound (it was started on port 0), or 0 when it never
// wrote its address.
inline int boundPort(e2e::ServerProcess& server) {
  auto text = server.waitForAddress();
  auto colon = text.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
}

// VmRSS of the process in KiB, or -1.
inline long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace veltrano::bench
