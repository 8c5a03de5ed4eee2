// veltrano-server from start to end: logging, options, store, route table,
// listener, address file, background work, serving until SIGINT/SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/flags.h"

namespace veltrano::server {

struct ServerOptions {
  std::string m3u;
  std::string xmltv;
  std::string addr;
  std::string db;
  std::string recordingsDir;
  std::chrono::nanoseconds recordingTick{};
  std::chrono::nanoseconds playlistTick{};
  bool playlistFeatures = false;
  bool streamHealthChecks = false;
  std::string mdnsName;
  bool noMdns = false;
  std::string ffmpeg;
  int maxConcurrentRecordings = 0;
  std::int64_t storageQuotaBytes = 0;
  std::string tmdbApiKey;
  std::string ocrBinary;
  std::chrono::nanoseconds infoChannelTick{};
  bool version = false;
  std::int64_t maxPlaylistBytes = 0;
  std::int64_t maxGuideBytes = 0;
  std::string allowedHosts;
};

// Defines every option with its default (below `dataDir`) and help text.
void defineServerOptions(core::FlagSet& flags, ServerOptions& opts, const std::string& dataDir);

// The ticks drive loops that need a positive period, and the read limits
// must let something through. Error text:
// `invalid value "0s" for flag -recording-tick: must be positive`.
core::Result<void> validateServerOptions(const ServerOptions& opts);

// One line ("-NAME: not available yet; ignored\n") for each option given
// that is accepted but does nothing yet; start-up prints them and goes on.
std::vector<std::string> unavailableOptionNotices(const core::FlagSet& flags);

// Writes the bound address (no line break, mode 0644) to `path`, replacing
// the file in one step so a reader never sees half of it.
core::Result<void> writeAddrFile(const std::string& path, const std::string& addr);

// Creates `dir` and its missing parents with mode 0755.
core::Result<void> makeDirs(const std::string& dir);

// The whole program; returns the exit status: 0 after -version, -h or a
// shutdown by signal, 1 after a fatal start-up or serving error, 2 for bad
// options.
int runServer(int argc, char** argv);

}  // namespace veltrano::server
