/*
 * Serves the line-up as JSON, as M3U and as a sync document, reports guide coverage, and reads or
 * changes the source addresses. The read handlers take one snapshot and work from it, so a refresh
 * in the middle of a request doesn't mix two line-ups in one answer. M3U and sync answers come
 * from caches and are streamed out of the cached document, which the send callback holds on to. A
 * new source configuration is stored first and only then handed to the running state.
 */
#include "api/playlist.h"

#include <charconv>

#include "core/json.h"
#include "core/time_text.h"
#include "epg/json.h"
#include "playlist/m3u.h"
#include "playlist/overlay.h"
#include "lineup/served_playlist.h"
#include "api/guide.h"
#include "lineup/sync_document.h"

namespace veltrano::server {

using playlist::DeltaMap;
using playlist::Entry;

namespace {


// Go-style integer reading: optional sign, decimal digits, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // An empty value is refused here, and a lone sign by the same test further down.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The size is read unsigned, so the lowest value fits: 9223372036854775808 is one more than
  // INT64_MAX and passes only with a minus sign. A second sign, as in "+-5", fails because
  // from_chars takes no sign for unsigned types.
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end means trailing characters, as in "12a", so the whole value is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  // Negates in unsigned arithmetic, which wraps instead of overflowing: 5 becomes 2^64 - 5, and
  // the cast turns that into -5.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

void writeCoverageJson(core::JsonWriter& w, const epg::CoverageAnalysis& a, lineup::LoadState load,
                       const std::string& refreshWarning = {}) {
  std::string inner;
  core::JsonWriter iw(inner);
  epg::writeJson(iw, a);
  // Same object with the two loading flags appended as its last members.
  inner.pop_back();
  inner += fmt::format(",\"Loading\":{},\"LoadFailed\":{}", load.loading, load.loadFailed);
  if (!refreshWarning.empty()) {
    // Goes through a writer of its own so that the text is quoted and escaped before it is joined
    // in by hand.
    std::string warning;
    core::JsonWriter ww(warning);
    ww.value(refreshWarning);
    inner += ",\"RefreshWarning\":" + warning;
  }
  inner += '}';
  w.raw(inner);
}

}  // namespace

void playlistServer::handlePlaylist(const Request&, Response& res) const {
  writeJsonText(res, lineup::servedPlaylistJson(state_.snapshot(), lineup::storedHealth(state_.db())));
}

void playlistServer::handlePlaylistM3U(const Request& req, Response& res) const {
  auto snap = state_.snapshot();
  bool orderByNumber = false;
  if (auto* db = state_.db(); db != nullptr) {
    auto preset = db->NumberingPreset();
    orderByNumber = preset.has_value() && !preset->empty();  // a read error counts as no preset
  }
  // Players that follow x-tvg-url get this server's edited guide, at the
  // address they reached us by.
  const std::string guideURL =
      lineup::ownGuideURL(req.http.header("Host"), req.http.localAddr, req.http.localPort);
  // The guide address is passed to the cache along with the snapshot, because clients that reach
  // the server by different addresses need different text.
  auto got = m3u_.get(snap, lineup::storedHealth(state_.db()), orderByNumber, guideURL);
  if (!got) {
    writeInternalError(res, got.error());
    return;
  }
  auto document = *got;
  res.setHeader("ETag", document->etag);
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Vary", "Accept-Encoding");
  // Checked before the encoding is chosen, so a match is answered without a body whichever form
  // the client would have got.
  if (req.http.hasHeader("If-None-Match") && matchesETag(req.http.header("If-None-Match"), document->etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  // The cached bytes are shared by concurrent requests and sent from the
  // cache itself, without a copy.
  const std::string* bytes = &document->plain;
  if (acceptsGzip(req)) {
    res.setHeader("Content-Encoding", "gzip");
    bytes = &document->gz;
  }
  res.setProvider(bytes->size(), std::string(lineup::kServedM3UContentType),
                           [document, bytes](std::size_t offset, std::size_t length, DataSink& sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

void playlistServer::handleCoverage(const Request& req, Response& res) const {
  auto snap = state_.snapshot();
  auto load = state_.initialLoadState();
  std::string out;
  core::JsonWriter w(out);
  if (req.query("summary") == "1") {
    // A copy, because the lists are cleared for the short form and the snapshot's own analysis
    // must stay whole for other readers.
    epg::CoverageAnalysis summary = *snap.analysis;
    summary.Gaps.clear();
    summary.Duplicates.clear();
    // Only the short form passes on the refresh warning; the key is left out when the text is
    // empty.
    writeCoverageJson(w, summary, load, state_.refreshWarning());
  } else {
    writeCoverageJson(w, *snap.analysis, load);
  }
  writeJsonText(res, std::move(out));
}

void syncAPI::handleSyncPlaylist(const Request& req, Response& res) {
  if (!allowMethods(req, res, {"GET"})) return;
  auto snap = state_.snapshot();
  if (req.http.hasQuery("since")) {
    auto since = parseDecimal(req.query("since"));
    // Only an exact match of versions gets the short answer, such as
    // {"version":7,"unchanged":true}. An older, newer or unreadable value falls through to the
    // full document.
    if (since.has_value() && *since == snap.version) {
      std::string out;
      core::JsonWriter(out).beginObject().field("version", snap.version).field("unchanged", true).endObject();
      writeJsonText(res, std::move(out));
      return;
    }
  }
  auto hit = cache_.get(snap, lineup::storedHealth(state_.db()));
  if (!hit) {
    writeInternalError(res, hit.error());
    return;
  }
  auto document = *hit;
  res.status = 200;
  res.setHeader("Content-Encoding", "gzip");
  // The cached bytes are shared by concurrent requests and sent from the
  // cache itself, without a copy.
  res.setProvider(document->gz.size(), "application/json",
                           [document](std::size_t offset, std::size_t length, DataSink& sink) {
                             return sink.write(document->gz.data() + offset, length);
                           });
}

void sourceConfigAPI::handleSourceConfig(const Request& req, Response& res) {
  if (req.method() == "GET") {
    auto [m3u, xmltv] = state_.sourcesSnapshot();
    nlohmann::ordered_json out;
    // Both addresses are needed; one alone still counts as not configured.
    out["configured"] = !m3u.empty() && !xmltv.empty();
    out["m3uUrl"] = m3u;
    out["xmltvUrl"] = xmltv;
    // The stored addresses say nothing about whether they load; the page
    // shows this outcome rather than claiming success.
    if (auto last = state_.lastRefresh()) {
      out["lastRefresh"] = {{"ok", last->ok}, {"reason", last->reason}, {"at", core::formatRFC3339(last->at)}};
    } else {
      out["lastRefresh"] = nullptr;
    }
    writeJson(res, out);
    return;
  }
  if (req.method() != "POST") {
    writeMethodNotAllowed(res);
    return;
  }
  auto body = decodeJsonObject(req.body());
  if (!body) {
    writeBadBody(res, body.error());
    return;
  }
  auto m3u = readString(*body, "m3uUrl");
  auto xmltv = readString(*body, "xmltvUrl");
  // Reports one error at a time, m3uUrl first.
  if (!m3u || !xmltv) {
    writeBadBody(res, !m3u ? m3u.error() : xmltv.error());
    return;
  }
  // A missing field becomes an empty string, so it gets the same 400 as an empty one.
  std::string m3uURL = m3u->value_or("");
  std::string xmltvURL = xmltv->value_or("");
  if (m3uURL.empty() || xmltvURL.empty()) {
    writeError(res, 400, "m3uUrl and xmltvUrl are required");
    return;
  }
  // Stored before the running state changes, so a failed write leaves the old sources in use.
  // Without a store the new addresses live in memory only.
  if (db_ != nullptr) {
    if (auto r = db_->SetSourceConfig(m3uURL, xmltvURL, core::Time::now()); !r) {
      writeInternalError(res, r.error());
      return;
    }
  }
  state_.setSources(m3uURL, xmltvURL);
  // Called last, when the store and the state already hold the new addresses; an empty callback is
  // skipped.
  if (onStored_) onStored_(m3uURL, xmltvURL);
  writeNoContent(res);
}

// Each object is held by owners and by the lambdas of its routes. They refer to the state, and the
// source one also to the store, so these must outlive the router's use of them.
void registerPlaylistRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners, lineup::playlistState& state,
                            store::Store* db) {
  auto srv = std::make_shared<playlistServer>(state);
  auto sync = std::make_shared<syncAPI>(state);
  auto source = std::make_shared<sourceConfigAPI>(db, state);
  owners.push_back(srv);
  owners.push_back(sync);
  owners.push_back(source);
  router.handle("/api/config/source", [source](const Request& q, Response& r) { source->handleSourceConfig(q, r); });
  router.handle("/api/playlist", [srv](const Request& q, Response& r) { srv->handlePlaylist(q, r); });
  router.handle("/api/playlist.m3u", [srv](const Request& q, Response& r) { srv->handlePlaylistM3U(q, r); });
  // Both file endings lead to the same handler and give the same document.
  router.handle("/api/playlist.m3u8", [srv](const Request& q, Response& r) { srv->handlePlaylistM3U(q, r); });
  router.handle("/api/sync/playlist", [sync](const Request& q, Response& r) { sync->handleSyncPlaylist(q, r); });
  router.handle("/api/epg/coverage", [srv](const Request& q, Response& r) { srv->handleCoverage(q, r); });
  // The guide route is registered here too, so a caller needs no separate step for it.
  auto guide = std::make_shared<guideAPI>(state);
  owners.push_back(guide);
  router.handle("/api/epg.xml", [guide](const Request& q, Response& r) { guide->handleGuide(q, r); });
}

}  // namespace veltrano::server
