/*
 * Walks /proc for ffmpeg processes that have one of the given output paths among their arguments,
 * and ends them in two stages. stopOrphanCaptures takes one list of pids from findOrphanCaptures
 * and uses it for the interrupt, the polling and the final kill, so a capture started later is not
 * touched. Which of them still run is read from /proc each time, never remembered.
 */
#include "recording/orphans.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace veltrano::recording {

namespace {

// The kernel separates arguments with NUL bytes, so "ffmpeg\0-i\0" gives two entries. A process
// that has exited, or a kernel thread, reads as empty and gives an empty list.
std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last argument may lack its closing NUL, so the remainder is kept as an argument too.
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

// A refusal for lack of permission still means that the process exists, so only ESRCH ends the
// test early. An unreadable stat file counts as gone.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie waiting for its new parent to reap it counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may itself hold ")". In
  // "12 (a) b) S 1" the last ")" is the right one, and S stands two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

std::vector<pid_t> findOrphanCaptures(const std::vector<std::string>& outPaths) {
  std::vector<pid_t> found;
  if (outPaths.empty()) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    auto args = cmdline(pid);
    if (args.empty()) continue;
    std::string program = std::filesystem::path(args[0]).filename().string();
    if (program.find("ffmpeg") == std::string::npos) continue;
    // The empty check above makes begin() + 1 valid. An argument must equal a path in full; one
    // that merely contains it does not count.
    bool writesOne = std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) {
      return std::find(outPaths.begin(), outPaths.end(), a) != outPaths.end();
    });
    if (writesOne) found.push_back(pid);
  }
  return found;
}

std::size_t stopOrphanCaptures(const std::vector<std::string>& outPaths, std::chrono::milliseconds grace) {
  auto pids = findOrphanCaptures(outPaths);
  for (pid_t pid : pids) ::kill(pid, SIGINT);
  auto until = std::chrono::steady_clock::now() + grace;
  auto anyAlive = [&] { return std::any_of(pids.begin(), pids.end(), alive); };
  // Not our children, so there is nothing to wait on but their absence.
  while (anyAlive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : pids) {
    // Asked again just before the kill, so those that left during the wait get no second signal.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  return pids.size();
}

}  // namespace veltrano::recording
