/*
 * Derives per-user folders from the environment and creates folders with owner-only access. Both
 * lookups share one helper that falls back to the home folder. Nothing is cached, and looking up a
 * path creates nothing; that takes a separate call.
 */
#include "platform/data_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace veltrano::platform {

namespace {

std::string xdgDir(const char* var, const char* fallbackUnderHome) {
  // A relative value counts as unset: /srv/d gives /srv/d/veltrano, while srv/d falls through to
  // the home folder.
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

core::Result<void> MakePrivateDir(const std::string& dir, bool tightenExisting) {
  std::filesystem::path p(dir);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    // For /a/b/ the parts are /, a, b and an empty one, so only /a and /a/b reach mkdir.
    if (part == p.root_path() || part.empty() || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    // Saved because the stat below can overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as one.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return core::fail(core::errorf("mkdir {}: not a directory", built.string()));
    return core::fail(core::errorf("mkdir {}: {}", built.string(), std::strerror(err)));
  }
  if (tightenExisting) {
    struct stat st {};
    // 0755 & 077 is 055, so chmod runs; 0700 gives 0 and skips it.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
      return core::fail(core::errorf("chmod {}: {}", dir, std::strerror(errno)));
    }
  }
  return {};
}

std::string AddrFilePath() { return (std::filesystem::path(DefaultDataDir()) / "server-addr.txt").string(); }

}  // namespace veltrano::platform
