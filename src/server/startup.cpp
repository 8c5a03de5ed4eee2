#include "server/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <thread>

#include <httplib.h>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/signal.h"
#include "numbering/catalogue.h"
#include "platform/data_dirs.h"
#include "platform/mdns.h"
#include "recording/ffmpeg_tools.h"
#include "server/build_info.h"
#include "server/http_server.h"
#include "server/listen.h"
#include "server/mux.h"
#include "server/numbering_merge.h"
#include "server/playlist_state.h"
#include "store/store.h"
#include "server/signals.h"

namespace veltrano::server {

namespace {

using namespace std::chrono_literals;

core::Error errnoError(std::string_view call, const std::string& path, int err) {
  return core::errorf("{} {}: {}", call, path, std::strerror(err));
}

// The store and the playlist state outlive runServer: the detached
// background loops may still use them while the process ends, so they are
// never freed under them. Kept here, they stay reachable until exit.
struct {
  store::Store* store = nullptr;
  playlistState* state = nullptr;
} processLifetime;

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

// A quota given on the command line becomes the stored retention
// configuration once retention records exist.
void persistRetentionQuota(store::Store&, std::int64_t /*quotaBytes*/) {}

// The movie-database lookup exists only with a key; it gets its own HTTP
// client limited to 10 s per request when the metadata library lands.
struct MetadataLookupSeam {};
std::shared_ptr<MetadataLookupSeam> newMetadataLookup(const std::string& apiKey) {
  if (apiKey.empty()) return nullptr;
  return std::make_shared<MetadataLookupSeam>();
}

// Releases future claims, fails interrupted episodes and resumes the open
// captures of the previous run once the recording ledger exists.
void recoverRecordings(const core::Context&, store::Store&, const std::string& /*recordingsDir*/) {}

// The short-recording audit, the recording loop, the playlist refresh loop
// and the info-channel loop, each bound to ctx. The process does not wait
// for them at exit: their threads are detached.
void startBackgroundLoops(const core::Context& ctx, store::Store&, playlistState& state, const ServerOptions& opts) {
  std::thread([ctx, &state, tick = opts.playlistTick] { runPlaylistRefreshLoop(ctx, state, tick); }).detach();
}

// Waits for ctx, then closes the HTTP server at once. stop() only acts on a
// running server, so a cancel that comes before serving starts waits for it.
std::thread startShutdownWatcher(const core::Context& ctx, httplib::Server& server, int port,
                                 const std::atomic<bool>& serveEnded) {
  return std::thread([ctx, &server, port, &serveEnded] {
    ctx.wait();
    while (!serveEnded.load()) {
      if (closeHttpServer(server, port)) return;
      std::this_thread::sleep_for(5ms);
    }
  });
}

}  // namespace

void defineServerOptions(core::FlagSet& flags, ServerOptions& o, const std::string& dataDir) {
  namespace fs = std::filesystem;
  flags.addString("m3u", &o.m3u, "", "M3U/M3U8 source to parse — local file path or http(s) URL");
  flags.addString("xmltv", &o.xmltv, "", "XMLTV (.xml or .xml.gz) source to parse — local file path or http(s) URL");
  flags.addString("addr", &o.addr, ":8080", "address to listen on");
  flags.addString("db", &o.db, (fs::path(dataDir) / "veltrano.db").string(),
                  "path to the SQLite database file (Track A rules/history, Track B deltas)");
  flags.addString("recordings-dir", &o.recordingsDir, (fs::path(dataDir) / "recordings").string(),
                  "directory to write completed recordings to");
  flags.addDuration("recording-tick", &o.recordingTick, 60s,
                    "how often to re-expand recording rules against the EPG grid");
  flags.addDuration("playlist-tick", &o.playlistTick, 24h,
                    "how often to re-fetch the M3U/XMLTV sources (default: once a day)");
  flags.addBool("playlist-features", &o.playlistFeatures, false,
                "show the shared playlist editor and EPG tools in the admin UI (hidden for the recording MVP)");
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
                 "warn when recordings dir exceeds this many bytes (0 = no quota)");
  flags.addString("tmdb-api-key", &o.tmdbApiKey, "",
                  "TMDB API key for on-demand movie/series metadata caching (empty = feature disabled)");
  flags.addString("ocr-binary", &o.ocrBinary, "veltrano-ocr",
                  "path to the veltrano-ocr sidecar binary for info-channel OCR");
  flags.addDuration("info-channel-tick", &o.infoChannelTick, 20min,
                    "how often to frame-grab + OCR confirmed info channels");
  flags.addBool("version", &o.version, false, "print the server version and exit");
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

  // 1. The diagnostic history and the redacting log sink.
  auto history = std::make_shared<core::serverLogs>(core::Time::now().local());
  core::installLogWriter(std::make_shared<core::redactedLogWriter>(history, 2));

  // 2.
  const buildInfo& build = currentBuildInfo();
  core::logf("Server starting (process {}); {}; diagnostic history begins here", ::getpid(), build.String());

  // 3. Options.
  const std::string dataDir = platform::DefaultDataDir();
  ServerOptions opts;
  core::FlagSet flags(argc > 0 ? argv[0] : "veltrano-server");
  defineServerOptions(flags, opts, dataDir);
  if (auto status = flags.parse(argc, argv)) return *status;
  if (auto valid = validateServerOptions(opts); !valid) {
    std::string text = valid.error().message() + "\n" + flags.usage();
    [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
    return 2;
  }
  if (opts.version) {
    std::string line = build.String() + "\n";
    [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
    return 0;
  }

  // The numbering catalogue is compiled in; if it does not parse, the build
  // is broken and no numbering could ever work.
  auto catalogue = numbering::Load();
  if (!catalogue) {
    core::logf("{}", catalogue.error());
    return 1;
  }

  // Process-wide wake-up signals, posted by the refresh and the APIs.
  auto infoChannelWake = std::make_shared<core::Signal>();
  auto recordingWake = std::make_shared<core::Signal>();

  // 4. The database folder.
  if (std::string dbDir = std::filesystem::path(opts.db).parent_path().string(); !dbDir.empty() && dbDir != ".") {
    if (auto made = makeDirs(dbDir); !made) {
      core::logf("creating database directory {}: {}", dbDir, made.error());
      return 1;
    }
  }

  // 5. The store; closed as the very last step.
  auto opened = store::Store::Open(opts.db);
  if (!opened) {
    core::logf("opening store at {}: {}", opts.db, opened.error());
    return 1;
  }
  std::unique_ptr<store::Store> store = std::move(*opened);

  // 6. The saved cloud account, for the log only.
  logSavedAccount(*store);

  // 7. Which sources to use.
  Sources sources = settleSources(*store, opts);

  // 8. The quota from the command line.
  if (opts.storageQuotaBytes > 0) persistRetentionQuota(*store, opts.storageQuotaBytes);

  // 9. The central playlist state. It lives until the process ends: the
  // detached background loops may still hold it while the store closes.
  processLifetime.state = new playlistState(sources.m3u, sources.xmltv, store.get());
  playlistState& state = *processLifetime.state;
  state.setLogs(history);
  state.setStreamHealthChecks(opts.streamHealthChecks);
  state.setInfoChannelWake(infoChannelWake.get());
  ViewHooks hooks;
  hooks.mergeNumbering = numberingMergeHook(*store, **catalogue);
  state.setHooks(std::move(hooks));

  // 10. The metadata lookup, only with a key.
  std::shared_ptr<MetadataLookupSeam> lookup = newMetadataLookup(opts.tmdbApiKey);

  // 11. The route table.
  MuxDeps deps;
  deps.playlistFeatures = opts.playlistFeatures;
  deps.build = build;
  deps.logs = history;
  deps.store = store.get();
  deps.state = &state;
  deps.numbering = *catalogue;
  auto mux = newMux(std::move(deps));
  if (!mux) {
    core::logf("{}", mux.error());
    return 1;
  }

  // 12. The listener.
  httplib::Server server;
  auto bound = listenWithFallback(server, opts.addr, 20);
  if (!bound) {
    core::logf("failed to bind an address starting from {}: {}", opts.addr, bound.error());
    return 1;
  }
  const std::string addr = *bound;

  // 13. The HTTP server; handlers get the token that ends the process.
  core::Context ctx = core::Context::background().withCancel();
  configureHttpServer(server, (*mux)->router(), ctx, ServerTimeouts{10s, 120s});
  state.setContext(ctx);

  // 14. The address file for the launcher.
  if (auto made = makeDirs(dataDir); !made) {
    core::logf("failed to create app data directory: {}", made.error());
  } else if (auto written = writeAddrFile(platform::AddrFilePath(), addr); !written) {
    core::logf("failed to record bound address for the tray to read: {}", written.error());
  }

  // 15. SIGINT and SIGTERM end the token.
  SignalWatcher signals(ctx);

  // 16. The recording slot queue, only with a limit.
  std::shared_ptr<std::counting_semaphore<>> recordingSlots;
  if (opts.maxConcurrentRecordings > 0) {
    recordingSlots = std::make_shared<std::counting_semaphore<>>(opts.maxConcurrentRecordings);
  }

  // 17. The media tool.
  recording::SetFFmpegPath(opts.ffmpeg);
  if (auto st = recording::CheckFFmpeg(ctx); st.Available) {
    core::logf("ffmpeg: {} ({})", st.Path, st.Version);
  } else {
    core::logf("WARNING: ffmpeg unavailable — recordings and OCR frame grabs will fail: {}", st.Error);
  }

  // 18. Recordings interrupted by the previous run.
  recoverRecordings(ctx, *store, opts.recordingsDir);

  // 19. Background work.
  startBackgroundLoops(ctx, *store, state, opts);

  // 20. The LAN announcement.
  if (!opts.noMdns) {
    if (auto port = portFromAddr(addr); !port) {
      core::logf("mdns: skipping advertisement, could not determine port from {}: {}", core::quote(addr),
                 port.error());
    } else if (auto adv = platform::Advertise(ctx, opts.mdnsName, *port); !adv) {
      core::logf("mdns: advertisement failed (continuing without LAN discovery): {}", adv.error());
    } else {
      core::logf("mdns: advertising {} as {} on port {}", core::quote(opts.mdnsName), platform::kServiceType,
                 *port);
    }
  }

  // 21. The shutdown watcher.
  std::atomic<bool> serveEnded{false};
  std::thread watcher = startShutdownWatcher(ctx, server, portFromAddr(addr).value_or(-1), serveEnded);

  // 22.
  core::logf("listening on {} (recording tick every {}, recordings -> {})", addr,
             core::formatDuration(opts.recordingTick), opts.recordingsDir);

  // 23. Serve until the watcher closes the server.
  bool closedCleanly = server.listen_after_bind();
  serveEnded.store(true);
  bool byShutdown = ctx.done();
  ctx.cancel();
  watcher.join();
  int status = 0;
  if (!closedCleanly && !byShutdown) {
    core::logf("accept tcp {}: serving stopped unexpectedly", addr);
    status = 1;
  }

  // 24. Stop watching signals, close the store last.
  signals.release();
  (void)store->Close();
  processLifetime.store = store.release();
  (void)lookup;
  (void)recordingSlots;
  (void)infoChannelWake;
  (void)recordingWake;
  return status;
}

}  // namespace veltrano::server
