#include "server/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/signal.h"
#include "core/subprocess.h"
#include "core/task_group.h"
#include "metadata/metadata.h"
#include "numbering/catalogue.h"
#include "platform/data_dirs.h"
#include "platform/instance_lock.h"
#include "platform/mdns.h"
#include "recording/ffmpeg_tools.h"
#include "recording/scheduler.h"
#include "lineup/source_fetch.h"
#include "core/build_info.h"
#include "http/http_server.h"
#include "http/listen.h"
#include "api/route_table.h"
#include "lineup/guide_fills.h"
#include "lineup/numbering_merge.h"
#include "lineup/playlist_state.h"
#include "lineup/stream_health.h"
#include "store/store.h"
#include "server/signals.h"

namespace veltrano::server {

namespace {

using namespace std::chrono_literals;

core::Error errnoError(std::string_view call, const std::string& path, int err) {
  return core::errorf("{} {}: {}", call, path, std::strerror(err));
}

struct Sources {
  std::string m3u;
  std::string xmltv;
};

// Logs whether a cloud account is saved; there is nothing to read until the
// account records exist.
void logSavedAccount(store::Store&) {}

// Both flags given: they become the stored configuration (and are used even
// when storing fails). Otherwise a stored pair wins over the flags.
Sources settleSources(store::Store& db, const ServerOptions& opts) {
  Sources s{opts.m3u, opts.xmltv};
  if (!opts.m3u.empty() && !opts.xmltv.empty()) {
    if (auto r = db.SetSourceConfig(opts.m3u, opts.xmltv, core::Time::now()); !r) {
      core::logf("failed to persist source config from flags: {}", r.error());
    }
    return s;
  }
  auto stored = db.GetSourceConfig();
  if (!stored) {
    core::logf("failed to load persisted source config: {}", stored.error());
    return s;
  }
  if (stored->has_value()) return {(*stored)->M3UURL, (*stored)->XMLTVURL};
  return s;
}

// A quota given on the command line overwrites the stored one at every
// start.
void persistRetentionQuota(store::Store& db, std::int64_t quotaBytes) {
  if (auto r = db.SetRetentionConfig(quotaBytes); !r) {
    core::logf("failed to persist retention config from flags: {}", r.error());
  }
}

// Waits for ctx, then closes the HTTP server at once (listener and every
// connection; shutdown() works whether or not serving has started).
std::thread startShutdownWatcher(const core::Context& ctx, HttpServer& server) {
  return std::thread([ctx, &server] {
    ctx.wait();
    server.shutdown();
  });
}

// How long stopping may take before the process exits without the late tasks.
constexpr auto kStopDeadline = 3s;

// What the start-up phases hand to serving and stopping. Members are
// declared in the order they are built, so they are released in reverse.
struct Running {
  std::shared_ptr<core::serverLogs> history;
  ServerOptions opts;
  const numbering::Catalogue* catalogue = nullptr;  // compiled in, never freed
  // Held until the store is closed: a second server on this database would
  // take our captures for orphans.
  std::optional<platform::InstanceLock> instanceLock;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<core::Signal> infoChannelWake = std::make_shared<core::Signal>();
  std::shared_ptr<core::Signal> recordingWake = std::make_shared<core::Signal>();
  std::shared_ptr<core::Signal> healthChecksWake = std::make_shared<core::Signal>();
  std::unique_ptr<lineup::playlistState> state;
  // Only with -stream-health-checks; its task runs in `tasks`.
  std::unique_ptr<lineup::StreamHealthChecks> healthChecks;
  std::shared_ptr<metadata::Lookup> lookup;  // null without a key
  std::unique_ptr<Mux> mux;
  core::Context ctx = core::Context::background().withCancel();
  // Outlives the tasks that run it (declared before them).
  std::unique_ptr<recording::Scheduler> scheduler;
  std::unique_ptr<core::TaskGroup> tasks;
  std::unique_ptr<platform::Announcement> announcement;
};

// Phase "data": the catalogue and the database folder.
core::Result<void> startData(Running& run) {
  // The numbering catalogue is compiled in; if it does not parse, the build
  // is broken and no numbering could ever work.
  run.catalogue = VEL_TRY(numbering::Load());
  if (std::string dbDir = std::filesystem::path(run.opts.db).parent_path().string(); !dbDir.empty() && dbDir != ".") {
    // New folders are private; the default data folder is tightened too.
    const bool ours = dbDir == std::filesystem::path(platform::DefaultDataDir()).string();
    if (auto made = platform::MakePrivateDir(dbDir, ours); !made) {
      return core::fail(core::wrapf(made.error(), "creating database directory {}: {}", dbDir, made.error()));
    }
  }
  run.instanceLock.emplace(VEL_TRY(platform::InstanceLock::acquire(run.opts.db)));
  return {};
}

// Phase "store": opened here, closed as the very last step of stopping.
core::Result<void> startStore(Running& run) {
  auto opened = store::Store::Open(run.opts.db);
  if (!opened) {
    return core::fail(core::wrapf(opened.error(), "opening store at {}: {}", run.opts.db, opened.error()));
  }
  run.store = std::move(*opened);
  logSavedAccount(*run.store);
  if (run.opts.storageQuotaBytes > 0) persistRetentionQuota(*run.store, run.opts.storageQuotaBytes);
  return {};
}

// Phase "state": the sources, the central playlist state and its view hooks.
core::Result<void> startState(Running& run) {
  Sources sources = settleSources(*run.store, run.opts);
  lineup::ViewHooks hooks;
  hooks.mergeNumbering = lineup::numberingMergeHook(*run.store, *run.catalogue);
  const lineup::SourceLimits limits{.maxPlaylistBytes = static_cast<std::uint64_t>(run.opts.maxPlaylistBytes),
                                    .maxGuideBytes = static_cast<std::uint64_t>(run.opts.maxGuideBytes)};
  lineup::installGuideFillHooks(hooks, *run.store, limits);
  auto state = lineup::playlistState::create({
      .m3uSource = sources.m3u,
      .xmltvSource = sources.xmltv,
      .db = run.store.get(),
      .logs = run.history,
      .streamHealthChecks = run.opts.streamHealthChecks,
      .healthChecksWake = run.healthChecksWake.get(),
      .infoChannelWake = run.infoChannelWake.get(),
      // The recorder schedules from each guide the refresh installs, at once.
      .guideInstalledWake = run.recordingWake.get(),
      .hooks = std::move(hooks),
      .ctx = run.ctx,
      .limits = limits,
      // Beside the database, so a restart during a provider outage still serves.
      .savedSourcesPath = run.opts.db + "-saved-sources",
  });
  if (!state) return core::fail(core::wrapf(state.error(), "building the playlist state: {}", state.error()));
  run.state = std::move(*state);
  if (run.opts.streamHealthChecks) {
    run.healthChecks = std::make_unique<lineup::StreamHealthChecks>(*run.state, *run.store, *run.healthChecksWake,
                                                                    health::FailoverOptions{});
  }
  run.lookup = metadata::newLookup(run.opts.tmdbApiKey);
  return {};
}

// Phase "routes": the route table over the store and the state.
core::Result<void> startRoutes(Running& run, const core::buildInfo& build) {
  MuxDeps deps;
  deps.playlistFeatures = run.opts.playlistFeatures;
  deps.build = build;
  deps.logs = run.history;
  deps.store = run.store.get();
  deps.state = run.state.get();
  deps.streamHealth = run.healthChecks.get();
  deps.numbering = run.catalogue;
  deps.metadataLookup = run.lookup;
  deps.recordingWake = run.recordingWake.get();
  deps.recordingsDir = run.opts.recordingsDir;
  deps.maxGuideBytes = static_cast<std::uint64_t>(run.opts.maxGuideBytes);
  run.mux = VEL_TRY(newMux(std::move(deps)));
  return {};
}

// Phase "tasks": the media tool, recovery, the background loops and the LAN
// announcement, each owned by run.tasks or run.announcement.
void startTasks(Running& run, const std::string& addr) {
  recording::SchedulerOptions schedOpts;
  schedOpts.recordingsDir = run.opts.recordingsDir;
  schedOpts.maxConcurrentRecordings = run.opts.maxConcurrentRecordings;
  schedOpts.playlistXMLTV = [state = run.state.get()] { return state->sourcesSnapshot().second; };
  // One guide: a provider whose address is the playlist's records from the
  // guide the last refresh installed, the one the page and apps show.
  schedOpts.playlistGuide = [state = run.state.get()] {
    auto g = state->primaryGuide();
    return recording::PlaylistGuide{std::move(g.address), g.readAt, std::move(g.programmes), g.count};
  };
  // Provider guides are read under the same limits as the playlist's guide,
  // so an endless address cannot fill the memory.
  const lineup::SourceLimits guideLimits{.maxGuideBytes = static_cast<std::uint64_t>(run.opts.maxGuideBytes)};
  schedOpts.maxGuideBytes = guideLimits.maxGuideBytes;
  schedOpts.fetch = [ctx = run.ctx, cap = guideLimits.maxFetchedGuideBytes()](const std::string& address) {
    return lineup::fetchSource(address, [ctx] { return ctx.done(); }, cap);
  };
  schedOpts.wake = run.recordingWake.get();
  run.scheduler = std::make_unique<recording::Scheduler>(*run.store, std::move(schedOpts));
  recording::SetFFmpegPath(run.opts.ffmpeg);
  if (auto st = recording::CheckFFmpeg(run.ctx); st.Available) {
    core::logf("ffmpeg: {} ({})", st.Path, st.Version);
  } else {
    core::logf("WARNING: ffmpeg unavailable — recordings and OCR frame grabs will fail: {}", st.Error);
  }
  run.tasks = std::make_unique<core::TaskGroup>(run.ctx);
  // Resumed captures are tasks of the scheduler, which the recording loop
  // task joins when it ends.
  run.scheduler->recoverAndResume(run.tasks->context());
  run.tasks->start("recording audit", [sched = run.scheduler.get()](const core::Context& ctx) {
    sched->auditShortRecordings(ctx);
  });
  run.tasks->start("recording loop", [sched = run.scheduler.get(), tick = run.opts.recordingTick](
                                         const core::Context& ctx) { sched->runRecordingLoop(ctx, tick); });
  run.tasks->start("playlist refresh loop", [state = run.state.get(), tick = run.opts.playlistTick](
                                                 const core::Context& ctx) { lineup::runPlaylistRefreshLoop(ctx, *state, tick); });
  if (run.healthChecks) {
    run.tasks->start("stream health checks",
                     [checks = run.healthChecks.get()](const core::Context& ctx) { checks->run(ctx); });
  }

  if (run.opts.noMdns) return;
  if (auto port = portFromAddr(addr); !port) {
    core::logf("mdns: skipping advertisement, could not determine port from {}: {}", core::quote(addr), port.error());
  } else if (auto adv = platform::Advertise(run.ctx, run.opts.mdnsName, *port); !adv) {
    core::logf("mdns: advertisement failed (continuing without LAN discovery): {}", adv.error());
  } else {
    run.announcement = std::move(*adv);
    core::logf("mdns: advertising {} as {} on port {}", core::quote(run.opts.mdnsName), platform::kServiceType, *port);
  }
}

// Whatever a late task left running must not outlive the process.
void killLeftoverChildren() {
  if (std::size_t n = core::killRemainingChildren(); n > 0) {
    core::logf("shutdown: killed {} remaining child process groups", n);
  }
}

// Phase "stop": the reverse of the start. Tasks are cancelled and joined
// within the deadline; past it the late ones are named and the process ends
// without freeing what they may still use.
void stopAll(Running& run, int status) {
  run.ctx.cancel();
  if (run.tasks) {
    auto late = run.tasks->stop(kStopDeadline);
    if (!late.empty()) {
      for (const auto& name : late) {
        core::logf("shutdown: {} did not stop within {}; exiting without it", name, core::formatDuration(kStopDeadline));
      }
      killLeftoverChildren();
      std::_Exit(status);
    }
  }
  run.announcement.reset();
  run.tasks.reset();
  run.scheduler.reset();
  run.mux.reset();
  run.healthChecks.reset();
  run.state.reset();
  if (run.store) {
    if (auto r = run.store->Close(); !r) core::logf("shutdown: closing the store: {}", r.error());
  }
  killLeftoverChildren();
}

}  // namespace

void defineServerOptions(core::FlagSet& flags, ServerOptions& o, const std::string& dataDir) {
  namespace fs = std::filesystem;
  flags.addString("m3u", &o.m3u, "", "M3U/M3U8 source to parse — local file path or http(s) URL");
  flags.addString("xmltv", &o.xmltv, "", "XMLTV (.xml or .xml.gz) source to parse — local file path or http(s) URL");
  flags.addString("addr", &o.addr, ":8080", "address to listen on");
  flags.addString("db", &o.db, (fs::path(dataDir) / "veltrano.db").string(),
                  "path to the SQLite database file (recording rules and history, playlist edits)");
  flags.addString("recordings-dir", &o.recordingsDir, (fs::path(dataDir) / "recordings").string(),
                  "directory to write completed recordings to");
  flags.addDuration("recording-tick", &o.recordingTick, 60s,
                    "how often to re-expand recording rules against the EPG grid");
  flags.addDuration("playlist-tick", &o.playlistTick, 24h,
                    "how often to re-fetch the M3U/XMLTV sources (default: once a day)");
  flags.addBool("playlist-features", &o.playlistFeatures, false,
                "show the playlist editor and guide tools in the admin page (hidden by default)");
  flags.addBool("stream-health-checks", &o.streamHealthChecks, false,
                "enable live stream health probes and automatic backup failover (uses provider connections; "
                "disabled by default)");
  flags.addString("mdns-name", &o.mdnsName, "Veltrano Server",
                  "instance name advertised via mDNS/Bonjour for LAN discovery");
  flags.addBool("no-mdns", &o.noMdns, false, "disable mDNS/Bonjour LAN advertisement");
  flags.addString("ffmpeg", &o.ffmpeg, "",
                  "path to the ffmpeg binary (default: one bundled next to this executable, else ffmpeg on PATH; "
                  "also settable via VELTRANO_FFMPEG)");
  flags.addInt("max-concurrent-recordings", &o.maxConcurrentRecordings, 0,
               "max simultaneous recordings, e.g. to stay under an IPTV provider's connection limit "
               "(0 = unlimited); excess jobs are skipped and marked failed");
  flags.addInt64("storage-quota-bytes", &o.storageQuotaBytes, 0,
                 "start no new recordings while the recordings directory holds more than this many bytes (0 = no quota)");
  flags.addString("tmdb-api-key", &o.tmdbApiKey, "",
                  "TMDB API key for on-demand movie/series metadata caching (empty = feature disabled)");
  flags.addString("ocr-binary", &o.ocrBinary, "veltrano-ocr",
                  "path to the veltrano-ocr sidecar binary for info-channel OCR");
  flags.addDuration("info-channel-tick", &o.infoChannelTick, 20min,
                    "how often to frame-grab + OCR confirmed info channels");
  flags.addBool("version", &o.version, false, "print the server version and exit");
  flags.addInt64("max-playlist-bytes", &o.maxPlaylistBytes,
                 static_cast<std::int64_t>(lineup::kDefaultMaxPlaylistBytes),
                 "largest M3U source a refresh reads; a larger one fails the refresh and the last good line-up stays");
  flags.addInt64("max-guide-bytes", &o.maxGuideBytes, static_cast<std::int64_t>(lineup::kDefaultMaxGuideBytes),
                 "largest decompressed XMLTV guide a refresh reads (the guide as downloaded may be half of it); a "
                 "larger one fails the refresh and the last good guide stays");
  flags.addString("allowed-hosts", &o.allowedHosts, "",
                  "extra host names the server answers to, comma-separated (IP addresses, localhost, "
                  "single-label and .local/.lan/.home/.internal/.home.arpa names and this machine's name always work)");
}

std::vector<std::string> unavailableOptionNotices(const core::FlagSet& flags) {
  // Parsed so the tray launcher's command line keeps working; each leaves
  // this list when its feature lands.
  static constexpr std::string_view kNotYet[] = {"ocr-binary", "info-channel-tick"};
  std::vector<std::string> out;
  for (std::string_view name : kNotYet) {
    if (flags.wasSet(name)) out.push_back(fmt::format("-{}: not available yet; ignored\n", name));
  }
  return out;
}

core::Result<void> validateServerOptions(const ServerOptions& o) {
  const std::pair<const char*, std::chrono::nanoseconds> ticks[] = {
      {"recording-tick", o.recordingTick},
      {"playlist-tick", o.playlistTick},
      {"info-channel-tick", o.infoChannelTick},
  };
  for (const auto& [name, value] : ticks) {
    if (value <= std::chrono::nanoseconds::zero()) {
      return core::fail(core::errorf("invalid value {} for flag -{}: must be positive",
                                     core::quote(core::formatDuration(value)), name));
    }
  }
  const std::pair<const char*, std::int64_t> limits[] = {
      {"max-playlist-bytes", o.maxPlaylistBytes},
      {"max-guide-bytes", o.maxGuideBytes},
  };
  for (const auto& [name, value] : limits) {
    if (value <= 0) {
      return core::fail(
          core::errorf("invalid value {} for flag -{}: must be positive", core::quote(std::to_string(value)), name));
    }
  }
  return {};
}

core::Result<void> makeDirs(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path p(dir);
  fs::path built;
  for (const auto& part : p) {
    built /= part;
    if (part == p.root_path() || part.empty()) continue;
    if (::mkdir(built.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return core::fail(core::errorf("mkdir {}: not a directory", built.string()));
    return core::fail(errnoError("mkdir", built.string(), err));
  }
  return {};
}

core::Result<void> writeAddrFile(const std::string& path, const std::string& addr) {
  // Per process, so two servers starting together do not share a temp file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(errnoError("open", tmp, errno));
  // Exactly 0644 whatever the umask: the launcher may run as another user.
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < addr.size()) {
    ssize_t n = ::write(fd, addr.data() + done, addr.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::fail(errnoError("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::fail(errnoError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::fail(errnoError("rename", path, err));
  }
  return {};
}

int runServer(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and the
  // signals are only ever taken by the watcher.
  blockTerminationSignals();

  // Phase "logging": the diagnostic history and the redacting log sink.
  Running run;
  run.history = std::make_shared<core::serverLogs>(core::Time::now().local());
  core::installLogWriter(std::make_shared<core::redactedLogWriter>(run.history, 2));
  const core::buildInfo& build = core::currentBuildInfo();

  // Phase "options".
  const std::string dataDir = platform::DefaultDataDir();
  core::FlagSet flags(argc > 0 ? argv[0] : "veltrano-server");
  defineServerOptions(flags, run.opts, dataDir);
  if (auto status = flags.parse(argc, argv)) return *status;
  if (auto valid = validateServerOptions(run.opts); !valid) {
    std::string text = valid.error().message() + "\n" + flags.usage();
    [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
    return 2;
  }
  for (const auto& notice : unavailableOptionNotices(flags)) {
    [[maybe_unused]] auto n = ::write(2, notice.data(), notice.size());
  }
  if (run.opts.version) {
    std::string line = build.String() + "\n";
    [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
    return 0;
  }
  // Only a run that goes on to serve announces itself; -h and -version are
  // answers, not starts.
  core::logf("Server starting (process {}); {}; diagnostic history begins here", ::getpid(), build.String());

  // Phases "data", "store", "state" and "routes".
  if (auto r = startData(run); !r) {
    core::logf("{}", r.error());
    return 1;
  }
  if (auto r = startStore(run); !r) {
    core::logf("{}", r.error());
    return 1;
  }
  if (auto r = startState(run); !r) {
    core::logf("{}", r.error());
    stopAll(run, 1);
    return 1;
  }
  if (auto r = startRoutes(run, build); !r) {
    core::logf("{}", r.error());
    stopAll(run, 1);
    return 1;
  }

  // Phase "listener": the socket, the HTTP server and the address file.
  HttpServer server(run.mux->router(), run.ctx, TransportLimits{}, hostPolicy(run.opts.allowedHosts));
  auto bound = listenWithFallback(server, run.opts.addr, 20);
  if (!bound) {
    core::logf("failed to bind an address starting from {}: {}", run.opts.addr, bound.error());
    stopAll(run, 1);
    return 1;
  }
  const std::string addr = *bound;
  // Without a home folder the data folder is the current one: not ours to tighten.
  if (auto made = platform::MakePrivateDir(dataDir, /*tightenExisting=*/dataDir != "."); !made) {
    core::logf("failed to create app data directory: {}", made.error());
  } else if (auto written = writeAddrFile(platform::AddrFilePath(), addr); !written) {
    core::logf("failed to record bound address for the tray to read: {}", written.error());
  }
  // SIGINT and SIGTERM end run.ctx from here on.
  SignalWatcher signals(run.ctx);

  // Phase "tasks".
  startTasks(run, addr);

  // Phase "serve": until the watcher closes the server.
  std::thread watcher = startShutdownWatcher(run.ctx, server);
  core::logf("listening on {} (recording tick every {}, recordings -> {})", addr,
             core::formatDuration(run.opts.recordingTick), run.opts.recordingsDir);
  auto served = server.serve();
  bool byShutdown = run.ctx.done();
  run.ctx.cancel();
  watcher.join();
  int status = 0;
  if (!served && !byShutdown) {
    core::logf("accept tcp {}: {}", addr, served.error());
    status = 1;
  }

  // Phase "stop".
  signals.release();
  stopAll(run, status);
  return status;
}

}  // namespace veltrano::server
