// Route matching cost on a table the size of the full API.
#include <benchmark/benchmark.h>

#include "http/router.h"

namespace veltrano::server {
namespace {

// Times Router::match alone on a table of realistic size; no handler is run, so they are empty.
// fullTable() registers the patterns, one route limited to GET and HEAD, and a catch-all, and
// BM_MatchPath looks up one fixed method and path per case. The cases at the end take different
// ways through the table.
Router fullTable() {
  static const char* const patterns[] = {
      "/api/version", "/api/logs", "/api/recording/providers", "/api/recording/providers/{id}",
      "/api/config/source", "/api/config/retention", "/api/config/recording", "/api/config/hidden-categories",
      "/api/config/available-categories", "/api/config/firebase-link", "/api/config/firebase-client",
      "/api/config/firebase-link/pull", "/api/playlist", "/api/playlist.m3u", "/api/sync/playlist",
      "/api/epg/coverage", "/api/channels", "/api/channels/bulk-visibility", "/api/channels/filters",
      "/api/channels/reset-numbers", "/api/channels/bulk", "/api/channels/patch", "/api/editor/categories",
      "/api/editor/categories/{type}", "/api/numbering", "/api/numbering/presets", "/api/numbering/preview",
      "/api/channels/{contentId}", "/api/channels/{contentId}/metadata", "/api/favorites", "/api/reminders",
      "/api/epg/sources", "/api/epg/sources/remove", "/api/epg/info-channel-candidates", "/api/epg/info-channels",
      "/api/epg/info-channel-configs", "/api/epg/info-channel-configs/{contentId}", "/api/epg/ocr-fills",
      "/api/system/ffmpeg", "/api/rules", "/api/rules/{id}", "/api/recordings",
      "/api/recordings/{ruleId}/{episodeKey}", "/api/recordings/{ruleId}/{episodeKey}/reveal",
      "/api/recordings/{ruleId}/{episodeKey}/stop", "/healthz"};
  Router r;
  for (const char* p : patterns) r.handle(p, [](const Request&, Response&) {});
  r.handleMethods("/api/config/features", {"GET", "HEAD"}, [](const Request&, Response&) {});
  r.setCatchAll([](const Request&, Response&) {});
  return r;
}

void BM_MatchPath(benchmark::State& state, const char* method, const char* path) {
  // Built once before the loop, so registration is not timed.
  Router r = fullTable();
  for (auto _ : state) {
    auto m = r.match(method, path);
    benchmark::DoNotOptimize(m);
  }
}

// A path registered word for word, without wildcards.
BENCHMARK_CAPTURE(BM_MatchPath, literal, "GET", "/api/sync/playlist");
// The last segment fits {contentId}, in the same place where literals such as bulk and filters are
// registered, so those must be ruled out.
BENCHMARK_CAPTURE(BM_MatchPath, one_wildcard, "PUT", "/api/channels/0123456789abcdef0123456789abcdef");
// Two wildcards followed by a literal. The second value has percent escapes: decoded it reads
// "Evening News@2026-12-15T18:00:00Z".
BENCHMARK_CAPTURE(BM_MatchPath, escaped_wildcards, "POST",
                  "/api/recordings/42/Evening%20News%402026-12-15T18%3A00%3A00Z/stop");
// Fits none of the registered patterns, so the lookup ends at the catch-all.
BENCHMARK_CAPTURE(BM_MatchPath, catch_all, "GET", "/admin-logo.png");

}  // namespace
}  // namespace veltrano::server

BENCHMARK_MAIN();
