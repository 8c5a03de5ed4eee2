#include "platform/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace veltrano::platform {

namespace {

std::string xdgDir(const char* var, const char* fallbackUnderHome) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') {
    return (std::filesystem::path(v) / "veltrano").string();
  }
  std::string home = HomeDir();
  if (home.empty()) return ".";
  return (std::filesystem::path(home) / fallbackUnderHome / "veltrano").string();
}

}  // namespace

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_dir &&
      result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  return {};
}

std::string DefaultDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

std::string DefaultConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string AddrFilePath() { return (std::filesystem::path(DefaultDataDir()) / "server-addr.txt").string(); }

}  // namespace veltrano::platform
