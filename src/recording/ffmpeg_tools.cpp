/*
 * Finds the ffmpeg and ffprobe binaries and reports whether ffmpeg runs. A mutex-guarded
 * configured path is combined with the environment and the executable's folder into a
 * LookupPlaces, and the search itself works only on that value. It returns the first acceptable
 * path or an error wrapping ErrFFmpegNotFound. The version check uses the same lookup, then runs
 * the binary it found.
 */
#include "recording/ffmpeg_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/subprocess.h"

namespace veltrano::recording {

namespace {

// "ffmpeg -version" answers at once; one that hangs is as unusable as a
// missing one, and start-up must not wait on it.
constexpr std::chrono::seconds kVersionCheckLimit{10};

std::shared_mutex pathMu;
std::string configuredPath;  // guarded by pathMu

// Does not look at execute permission, so a non-executable file is accepted here and fails only
// when it is run.
bool isCandidate(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Stricter test for PATH entries: one execute bit for owner, group or others is enough, so a file
// without them is passed over and the search goes on.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string besides(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

core::Error rejected(const std::string& path) {
  return core::wrapf(core::Error(ErrFFmpegNotFound), "{}: {}", ErrFFmpegNotFound.text, path);
}

// Reads Linux's /proc link to the running program. The empty result on failure makes
// resolveBinaryIn skip the bundled location.
std::string executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

void SetFFmpegPath(std::string path) {
  std::unique_lock lock(pathMu);
  configuredPath = std::move(path);
}

std::string FFmpegPath() {
  std::shared_lock lock(pathMu);
  return configuredPath;
}

core::Result<std::string> resolveBinaryIn(std::string_view name, const LookupPlaces& places) {
  if (name == "ffmpeg") {
    // A path chosen here is final: if it is missing or a folder, the lookup fails instead of
    // quietly using another ffmpeg from PATH.
    const std::string& chosen = !places.configured.empty() ? places.configured : places.envFFmpeg;
    if (!chosen.empty()) {
      if (isCandidate(chosen)) return chosen;
      return core::fail(rejected(chosen));
    }
  } else if (!places.configured.empty()) {
    // Keeps the tools from one install: with /opt/ff/bin/ffmpeg configured, ffprobe must be
    // /opt/ff/bin/ffprobe.
    std::string beside =
        besides(std::filesystem::path(places.configured).parent_path().string(), name);
    if (isCandidate(beside)) return beside;
    return core::fail(rejected(beside));
  }

  if (!places.exeDir.empty()) {
    std::string bundled = besides(places.exeDir, name);
    if (isCandidate(bundled)) return bundled;
  }
  std::string_view path = places.pathVar;
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // The rest is cut off before the checks, so that skipping an entry still advances. For
    // "/usr/bin::bin:/bin" only /usr/bin and /bin are searched.
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    // A relative entry would run whatever sits in the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = besides(std::string(dir), name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return core::fail(core::wrapf(
      core::Error(ErrFFmpegNotFound),
      "{}: {} is not bundled with this install, not on PATH, and VELTRANO_FFMPEG is unset (install ffmpeg, "
      "e.g. `apt install ffmpeg`)",
      ErrFFmpegNotFound.text, name));
}

// The configured path is copied out under its lock, so a concurrent SetFFmpegPath affects the next
// lookup and not this one.
core::Result<std::string> resolveBinary(std::string_view name) {
  LookupPlaces places;
  places.configured = FFmpegPath();
  if (const char* v = std::getenv("VELTRANO_FFMPEG")) places.envFFmpeg = v;
  places.exeDir = executableDir();
  if (const char* v = std::getenv("PATH")) places.pathVar = v;
  return resolveBinaryIn(name, places);
}

nlohmann::ordered_json FFmpegStatus::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["available"] = Available;
  if (!Path.empty()) j["path"] = Path;
  if (!Version.empty()) j["version"] = Version;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// Available becomes true only at the very end, so each early return reports ffmpeg as unusable
// together with its Error.
FFmpegStatus CheckFFmpeg(const core::Context& ctx) {
  FFmpegStatus st;
  auto path = resolveBinary("ffmpeg");
  if (!path) {
    st.Error = path.error().message();
    return st;
  }
  st.Path = *path;
  core::Command cmd;
  cmd.argv = {*path, "-version"};
  cmd.stdoutMode = core::StdoutMode::Capture;
  cmd.stderrMode = core::StderrMode::Discard;
  cmd.captureLimit = 64 * 1024;
  cmd.stopMode = core::StopMode::Kill;
  auto limited = ctx.withTimeout(kVersionCheckLimit);
  auto run = core::run(limited, std::move(cmd));
  limited.cancel();  // releases the deadline timer at once
  if (!run) {
    st.Error = fmt::format("ffmpeg found at {} but failed to run: {}", st.Path, run.error());
    return st;
  }
  if (!run->status.success()) {
    st.Error = fmt::format("ffmpeg found at {} but failed to run: {}", st.Path, run->status.text());
    return st;
  }
  std::string_view out = run->out;
  // Without a newline, find gives npos and the whole output is taken.
  st.Version = trim(out.substr(0, out.find('\n')));
  st.Available = true;
  return st;
}

}  // namespace veltrano::recording
