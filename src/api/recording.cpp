#include "api/recording.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include <re2/re2.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/open.h"
#include "recording/providers.h"
#include "recording/retention.h"
#include "recording/rules.h"
#include "recording/stream_url.h"

namespace veltrano::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNumericRange = "numeric fields must be between 0 and 1000";

std::string newUUID() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

struct ParsedURL {
  std::string scheme;  // lower case; "" when none
  std::string host;
};

// Just enough of a URL reader for the checks here: the scheme and the host.
ParsedURL parseURL(std::string_view u) {
  ParsedURL p;
  auto colon = u.find(':');
  auto slash = u.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = u[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) ok = false;
    }
    if (ok) {
      p.scheme = lowerAscii(u.substr(0, colon));
      u.remove_prefix(colon + 1);
    }
  }
  if (u.starts_with("//")) {
    u.remove_prefix(2);
    auto end = u.find_first_of("/?#");
    std::string_view authority = u.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with("[")) {
      auto close = host.find(']');
      host = close == std::string_view::npos ? host : host.substr(0, close + 1);
    } else if (auto pc = host.find(':'); pc != std::string_view::npos) {
      host = host.substr(0, pc);
    }
    p.host = std::string(host);
  }
  return p;
}

bool isHTTPURL(std::string_view u) {
  auto p = parseURL(u);
  return (p.scheme == "http" || p.scheme == "https") && !p.host.empty();
}

bool inRange(const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
  return !v || (*v >= lo && *v <= hi);
}

void appendTime(core::JsonWriter& w, std::string_view key, const std::optional<core::Time>& t) {
  w.key(key);
  if (t) {
    w.value(*t);
  } else {
    w.null();
  }
}

void writeRecording(core::JsonWriter& w, const store::Recording& r) {
  w.beginObject();
  w.field("StopRequested", r.StopRequested);
  if (r.DurationSeconds != 0) w.field("durationSeconds", r.DurationSeconds);
  w.field("CaptureState", r.CaptureState);
  w.field("IsRecording", r.IsRecording);
  appendTime(w, "EndsAt", r.EndsAt);
  w.field("FileSizeBytes", r.FileSizeBytes);
  w.field("SourceID", r.SourceID);
  w.field("RuleID", r.RuleID);
  w.field("RuleName", r.RuleName);
  w.field("SeriesKey", r.SeriesKey);
  w.field("EpisodeKey", r.EpisodeKey);
  w.field("OutPath", r.OutPath);
  w.field("StartedAt", r.StartedAt);
  appendTime(w, "FinishedAt", r.FinishedAt);
  w.field("Mode", r.Mode);
  w.field("Error", r.Error);
  w.field("Status", r.Status);
  w.endObject();
}

// The file's base name as a MIME parameter: quoted when plain ASCII, else
// percent-encoded UTF-8 with a quoted ASCII fallback.
std::string contentDisposition(const std::string& base) {
  bool plain = true;
  for (unsigned char c : base) {
    if (c < 0x20 || c >= 0x7f) plain = false;
  }
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += (c < 0x20 || c >= 0x7f) ? '_' : static_cast<char>(c);
    }
    return out + "\"";
  };
  if (plain) return "attachment; filename=" + quoted(base);
  return "attachment; filename=" + quoted(base) + "; filename*=UTF-8''" + core::percentEncode(base);
}

std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  return timegm(&tm);
}

}  // namespace

std::string ruleJson(const store::Rule& r) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  w.field("ID", r.ID);
  w.field("Name", r.Name);
  w.field("Type", r.Type);
  w.field("Enabled", r.Enabled);
  w.field("SeriesKey", r.SeriesKey);
  w.field("ChannelID", r.ChannelID);
  w.field("StreamURL", r.StreamURL);
  w.field("LocalTimeMinutes", r.LocalTimeMinutes);
  w.field("TimezoneID", r.TimezoneID);
  appendTime(w, "StartAt", r.StartAt);
  appendTime(w, "EndAt", r.EndAt);
  w.field("RecordMode", r.RecordMode);
  w.field("KeepLatestN", r.KeepLatestN);
  w.field("PrePaddingMinutes", r.PrePaddingMinutes);
  w.field("PostPaddingMinutes", r.PostPaddingMinutes);
  appendTime(w, "LastExpandedAt", r.LastExpandedAt);
  w.field("CreatedAt", r.CreatedAt);
  w.field("UpdatedAt", r.UpdatedAt);
  w.field("SourceID", r.SourceID);
  w.endObject();
  return out;
}

// ---- rules ----

void rulesAPI::handleRules(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "POST"})) return;
  if (req.method() == "GET") return list(res);
  create(req, res);
}

void rulesAPI::handleRuleByID(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"PATCH", "DELETE"})) return;
  std::string id(req.pathValue("id"));
  if (id.empty()) return writeError(res, 400, "missing rule id");
  if (req.method() == "PATCH") return update(req, res, id);
  remove(res, id);
}

void rulesAPI::list(Response& res) const {
  auto rules = db_.ListRules(false);
  if (!rules) return writeInternalError(res, rules.error());
  std::string out = "[";
  for (std::size_t i = 0; i < rules->size(); ++i) {
    if (i > 0) out += ',';
    out += ruleJson((*rules)[i]);
  }
  out += ']';
  writeJsonText(res, std::move(out));
}

void rulesAPI::create(const Request& req, Response& res) const {
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  const auto& b = *body;
  auto str = [&](std::string_view key) -> core::Result<std::string> {
    return VEL_TRY(readString(b, key)).value_or("");
  };
  struct Fields {
    std::string sourceID, name, type, seriesKey, channelID, streamURL, timezoneID, recordMode;
    std::optional<bool> enabled;
    std::optional<std::int64_t> localTime, keep, pre, post;
    std::optional<std::string> startAt, endAt;
  };
  auto read = [&]() -> core::Result<Fields> {
    Fields f;
    f.sourceID = VEL_TRY(str("sourceId"));
    f.name = VEL_TRY(str("name"));
    f.type = VEL_TRY(str("type"));
    f.seriesKey = VEL_TRY(str("seriesKey"));
    f.channelID = VEL_TRY(str("channelId"));
    f.streamURL = VEL_TRY(str("streamUrl"));
    f.timezoneID = VEL_TRY(str("timezoneId"));
    f.recordMode = VEL_TRY(str("recordMode"));
    f.enabled = VEL_TRY(readBool(b, "enabled"));
    f.localTime = VEL_TRY(readInt(b, "localTimeMinutes"));
    f.keep = VEL_TRY(readInt(b, "keepLatestN"));
    f.pre = VEL_TRY(readInt(b, "prePaddingMinutes"));
    f.post = VEL_TRY(readInt(b, "postPaddingMinutes"));
    f.startAt = VEL_TRY(readString(b, "startAt"));
    f.endAt = VEL_TRY(readString(b, "endAt"));
    return f;
  };
  auto fields = read();
  if (!fields) return writeBadBody(res, fields.error());
  Fields& f = *fields;
  std::optional<core::Time> startAt, endAt;
  for (auto [text, out] : {std::pair{&f.startAt, &startAt}, std::pair{&f.endAt, &endAt}}) {
    if (!*text) continue;
    auto t = core::parseRFC3339(**text);
    if (!t) return writeBadBody(res, t.error());
    *out = *t;
  }

  if (f.name.empty() || f.type.empty()) return writeError(res, 400, "name and type are required");
  if (f.type != store::kRuleSeries && f.type != store::kRuleDailyTime && f.type != store::kRuleOnce) {
    return writeError(res, 400, "type must be SERIES, CHANNEL_DAILY_TIME or ONCE");
  }
  if (!inRange(f.keep, 0, 1000) || !inRange(f.pre, 0, 1000) || !inRange(f.post, 0, 1000)) {
    return writeError(res, 400, kNumericRange);
  }
  // Not among the checks as first written, but minutes outside a day would
  // silently never match any programme.
  if (!inRange(f.localTime, 0, 24 * 60 - 1)) {
    return writeError(res, 400, "localTimeMinutes must be between 0 and 1439");
  }
  const bool once = f.type == store::kRuleOnce;
  if (once) {
    if (trimSpace(f.channelID).empty() || !isHTTPURL(f.streamURL)) {
      return writeError(res, 400, "one-off recording requires a channelId and an HTTP(S) streamUrl");
    }
    if (!startAt || !endAt || *endAt <= *startAt || *endAt <= core::Time::now()) {
      return writeError(res, 400, "one-off recording requires startAt and a later endAt in the future");
    }
  }
  if (!once && f.sourceID.empty()) {
    auto providers = db_.ListRecordingProviders();
    if (!providers) return writeInternalError(res, providers.error());
    if (providers->size() > 1) {
      return writeError(res, 400,
                        "choose a recording provider; update the app to schedule provider-aware recurring recordings");
    }
  }
  if (f.sourceID.empty()) f.sourceID = "default";
  auto provider = recording::resolveRecordingProvider(db_, f.sourceID, state_.sourcesSnapshot().second);
  if (!provider) {
    if (provider.error().is(store::ErrNoRows)) {
      return writeError(res, 400, "recording provider is not registered; update the server and register this playlist first");
    }
    return writeInternalError(res, provider.error());
  }
  if (!once && provider->EPGURL.empty()) {
    return writeError(res, 400, "this provider needs an XMLTV guide for recurring recordings");
  }
  // The recorder hands this address to ffmpeg; only network streams pass.
  if (!f.streamURL.empty()) {
    if (auto ok = recording::ValidateStreamURL(f.streamURL); !ok) return writeError(res, 400, ok.error().message());
  }

  store::Rule rule;
  rule.ID = newUUID();
  rule.Name = f.name;
  rule.Type = f.type;
  rule.Enabled = f.enabled.value_or(true);
  rule.SeriesKey = recording::CanonicalSeriesKey(f.seriesKey);
  rule.ChannelID = f.channelID;
  rule.StreamURL = f.streamURL;
  rule.LocalTimeMinutes = static_cast<int>(f.localTime.value_or(0));
  rule.TimezoneID = f.timezoneID.empty() ? "UTC" : f.timezoneID;
  if (auto ok = recording::ValidateTimeZone(rule.TimezoneID); !ok) return writeError(res, 400, ok.error().message());
  rule.StartAt = startAt;
  rule.EndAt = endAt;
  rule.RecordMode = f.recordMode.empty() ? std::string(store::kRecordAll) : f.recordMode;
  rule.KeepLatestN = static_cast<int>(f.keep.value_or(0));
  rule.PrePaddingMinutes = static_cast<int>(f.pre.value_or(0));
  rule.PostPaddingMinutes = static_cast<int>(f.post.value_or(0));
  rule.SourceID = f.sourceID;
  if (auto r = db_.CreateRule(rule); !r) {
    if (r.error().is(store::ErrRecordingProviderMissing)) return writeError(res, 400, r.error().message());
    return writeInternalError(res, r.error());
  }
  wake();
  writeJsonText(res, ruleJson(rule), 201);
}

void rulesAPI::update(const Request& req, Response& res, const std::string& id) const {
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  store::RuleUpdate u;
  std::optional<std::int64_t> keep, pre, post;
  auto read = [&]() -> core::Result<void> {
    u.Name = VEL_TRY(readString(*body, "name"));
    u.Enabled = VEL_TRY(readBool(*body, "enabled"));
    u.RecordMode = VEL_TRY(readString(*body, "recordMode"));
    keep = VEL_TRY(readInt(*body, "keepLatestN"));
    pre = VEL_TRY(readInt(*body, "prePaddingMinutes"));
    post = VEL_TRY(readInt(*body, "postPaddingMinutes"));
    return {};
  };
  if (auto r = read(); !r) return writeBadBody(res, r.error());
  if (u.Name && u.Name->empty()) return writeError(res, 400, "name cannot be empty");
  if (!inRange(keep, 0, 1000) || !inRange(pre, 0, 1000) || !inRange(post, 0, 1000)) {
    return writeError(res, 400, kNumericRange);
  }
  if (u.RecordMode && *u.RecordMode != store::kRecordAll && *u.RecordMode != store::kRecordNewOnly) {
    return writeError(res, 400, "recordMode must be ALL or NEW_ONLY");
  }
  if (keep) u.KeepLatestN = static_cast<int>(*keep);
  if (pre) u.PrePaddingMinutes = static_cast<int>(*pre);
  if (post) u.PostPaddingMinutes = static_cast<int>(*post);
  auto rule = db_.UpdateRule(id, u);
  if (!rule) {
    if (rule.error().is(store::ErrNoRows)) return writeError(res, 404, "rule not found");
    return writeInternalError(res, rule.error());
  }
  wake();
  writeJsonText(res, ruleJson(*rule));
}

void rulesAPI::remove(Response& res, const std::string& id) const {
  if (auto r = db_.DeleteRule(id); !r) {
    if (r.error().is(store::ErrNoRows)) return writeError(res, 404, "rule not found");
    return writeInternalError(res, r.error());
  }
  wake();
  writeNoContent(res);
}

// ---- recordings ----

void deriveCaptureState(store::Recording& r, core::Time now) {
  r.FileSizeBytes = 0;
  std::optional<core::Time> modified;
  if (!r.OutPath.empty()) {
    struct stat st {};
    if (::stat(r.OutPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      r.FileSizeBytes = st.st_size;
      modified = core::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
    }
  }
  r.CaptureState = r.Status;
  r.IsRecording = false;
  if (r.Status != store::kStatusPending) return;
  if (!r.OutPath.empty()) {
    if (r.FileSizeBytes == 0) {
      r.CaptureState = now.sub(r.StartedAt) > 30s ? "stalled" : "connecting";
    } else {
      r.CaptureState = modified && now.sub(*modified) > 45s ? "stalled" : "recording";
    }
    r.IsRecording = r.CaptureState == "recording";
  }
  if (r.StopRequested) {
    r.CaptureState = "stopping";
    r.IsRecording = false;
  }
}

bool recordingsAPI::insideFolder(const std::string& path) const {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(folder_, ec), ec);
  if (ec) return false;
  fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto rel = file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

void recordingsAPI::handleRecordings(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto rows = db_.queryRecordings("");
  if (!rows) return writeInternalError(res, rows.error());
  core::Time now = core::Time::now();
  std::string out;
  out.reserve(rows->size() * 400 + 2);
  core::JsonWriter w(out);
  w.beginArray();
  for (auto& r : *rows) {
    deriveCaptureState(r, now);
    writeRecording(w, r);
  }
  w.endArray();
  writeJsonText(res, std::move(out));
}

void recordingsAPI::handleRecordingFile(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "DELETE"})) return;
  auto rec = db_.GetRecording(req.pathValue("ruleId"), req.pathValue("episodeKey"));
  if (!rec) return writeInternalError(res, rec.error());
  if (!*rec) return writeError(res, 404, "recording not found");
  const store::Recording& r = **rec;

  if (req.method() == "DELETE") {
    if (r.Status == store::kStatusPending) return writeError(res, 409, "recording is still in progress");
    // A ledger path outside the recordings folder (the database is shared
    // with other processes) is never removed; the row still goes.
    if (!r.OutPath.empty() && insideFolder(r.OutPath)) {
      std::error_code ec;
      if (!fs::remove(r.OutPath, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        return writeError(res, 500, "failed to delete recording file: " + ec.message());
      }
    }
    if (auto d = db_.DeleteRecording(r.RuleID, r.EpisodeKey); !d) return writeInternalError(res, d.error());
    return writeNoContent(res);
  }

  if (r.Status == store::kStatusPending || r.OutPath.empty()) {
    return writeError(res, 404, "recording has no output file yet");
  }
  if (!insideFolder(r.OutPath)) return writeError(res, 403, "recording file is outside the recordings folder");
  struct stat st {};
  if (::stat(r.OutPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return writeError(res, 404, "404 page not found");
  std::string lower = lowerAscii(r.OutPath);
  std::string type = lower.ends_with(".mp4") ? "video/mp4" : "video/mp2t";
  if (req.query("download") == "1") {
    res.setHeader("Content-Disposition", contentDisposition(fs::path(r.OutPath).filename().string()));
  }
  const std::string lastModified = httpDate(st.st_mtim.tv_sec);
  res.setHeader("Last-Modified", lastModified);
  res.setHeader("Accept-Ranges", "bytes");
  if (auto ims = req.http.header("If-Modified-Since"); !ims.empty() && !req.http.hasHeader("If-None-Match")) {
    if (auto t = parseHTTPDate(ims); t && st.st_mtim.tv_sec <= *t) {
      res.status = 304;
      return;
    }
  }
  if (auto ius = req.http.header("If-Unmodified-Since"); !ius.empty()) {
    if (auto t = parseHTTPDate(ius); t && st.st_mtim.tv_sec > *t) {
      res.status = 412;
      return;
    }
  }
  auto file = std::make_shared<std::ifstream>(r.OutPath, std::ios::binary);
  if (!*file) return writeError(res, 500, "could not open recording file");
  // Left unset so the transport answers 206 for a byte range.
  res.status = -1;
  res.setProvider(static_cast<std::size_t>(st.st_size), type,
                           [file](std::size_t offset, std::size_t length, DataSink& sink) {
                             std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(offset));
                             std::size_t left = length;
                             while (left > 0) {
                               file->read(buf.data(), static_cast<std::streamsize>(std::min(left, buf.size())));
                               auto n = static_cast<std::size_t>(file->gcount());
                               if (n == 0) return false;
                               if (!sink.write(buf.data(), n)) return false;
                               left -= n;
                             }
                             return true;
                           });
}

void recordingsAPI::handleRevealRecording(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  auto rec = db_.GetRecording(req.pathValue("ruleId"), req.pathValue("episodeKey"));
  if (!rec) return writeError(res, 500, "could not read recording");
  if (!*rec || (*rec)->Status == store::kStatusPending || (*rec)->OutPath.empty()) {
    return writeError(res, 404, "finished recording not found");
  }
  std::error_code ec;
  fs::path abs = fs::absolute((*rec)->OutPath, ec);
  if (ec) return writeError(res, 500, "invalid recording path");
  if (!fs::is_regular_file(abs, ec)) return writeError(res, 404, "recording file is no longer available");
  auto shown = reveal_ ? reveal_(abs.string()) : platform::RevealFile(abs.string());
  if (!shown) return writeError(res, 503, "Could not open the folder on the server. Download the file instead.");
  writeNoContent(res);
}

void recordingsAPI::handleStopRecording(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  if (auto r = db_.RequestRecordingStop(req.pathValue("ruleId"), req.pathValue("episodeKey")); !r) {
    if (r.error().is(store::ErrNoRows)) return writeError(res, 409, "recording is no longer in progress");
    return writeError(res, 500, "could not stop recording");
  }
  res.status = 202;
}

// ---- providers ----

namespace {

void writeProvider(core::JsonWriter& w, const store::RecordingProvider& p) {
  w.beginObject();
  w.field("id", p.ID);
  w.field("name", p.Name);
  w.field("epgUrl", p.EPGURL);
  w.field("maxConcurrentRecordings", p.MaxConcurrentRecordings);
  w.field("guideError", p.GuideError);
  if (p.GuideFetchedAt) w.field("guideFetchedAt", *p.GuideFetchedAt);
  w.endObject();
}

bool validProviderID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void recordingProvidersAPI::handleList(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto providers = db_.ListRecordingProviders();
  if (!providers) return writeInternalError(res, providers.error());
  std::string xmltv = state_.sourcesSnapshot().second;
  std::string out;
  core::JsonWriter w(out);
  w.beginArray();
  for (auto& p : *providers) {
    if (p.ID == "default" && p.EPGURL.empty()) {
      if (auto resolved = recording::resolveRecordingProvider(db_, p.ID, xmltv); resolved) p.EPGURL = resolved->EPGURL;
    }
    if (auto guide = db_.GetRecordingGuide(p.ID); guide && guide->URL == p.EPGURL) p.GuideFetchedAt = guide->FetchedAt;
    writeProvider(w, p);
  }
  w.endArray();
  writeJsonText(res, std::move(out));
}

void recordingProvidersAPI::handleProvider(const Request& req, Response& res) const {
  std::string id(req.pathValue("id"));
  if (!validProviderID(id)) return writeError(res, 400, "invalid provider ID");
  if (req.method() == "PUT") {
    constexpr std::string_view kBad = "invalid provider configuration";
    if (req.body().size() > 16384) return writeError(res, 400, kBad);
    auto body = decodeJsonObject(req.body());
    if (!body) return writeError(res, 400, kBad);
    std::optional<std::string> name, url;
    std::optional<std::int64_t> max, initial;
    auto read = [&]() -> core::Result<void> {
      name = VEL_TRY(readString(*body, "name"));
      url = VEL_TRY(readString(*body, "epgUrl"));
      max = VEL_TRY(readInt(*body, "maxConcurrentRecordings"));
      initial = VEL_TRY(readInt(*body, "initialMaxConcurrentRecordings"));
      return {};
    };
    if (!read()) return writeError(res, 400, kBad);
    std::string trimmedName = trimSpace(name.value_or(""));
    if (url) url = trimSpace(*url);
    if (trimmedName.empty() || trimmedName.size() > 200) {
      return writeError(res, 400, "provider name is required (maximum 200 characters)");
    }
    if (url && !url->empty() && !isHTTPURL(*url)) {
      auto p = parseURL(*url);
      bool localPath = id == "default" && p.scheme.empty() && p.host.empty();
      if (!localPath) return writeError(res, 400, "provider guide must be an HTTP(S) URL");
    }
    if (!inRange(max, 0, 1000) || !inRange(initial, 0, 1000)) {
      return writeError(res, 400, "recording limit must be between 0 and 1000");
    }
    if (id == "default" && url && *url == state_.sourcesSnapshot().second) url = "";
    store::ProviderSave save;
    save.ID = id;
    save.Name = trimmedName;
    save.EPGURL = url.value_or("");
    save.KeepGuideURL = !url.has_value();
    if (max) save.Max = static_cast<int>(*max);
    if (initial) save.InitialMax = static_cast<int>(*initial);
    auto saved = db_.SaveRecordingProvider(save);
    if (!saved) {
      if (saved.error().is(store::ErrProviderHasRecurringRules)) return writeError(res, 409, saved.error().message());
      return writeInternalError(res, saved.error());
    }
    if (wake_ != nullptr) wake_->post();
    std::string out;
    core::JsonWriter w(out);
    saved->GuideError.clear();
    saved->GuideFetchedAt.reset();
    writeProvider(w, *saved);
    return writeJsonText(res, std::move(out));
  }
  if (req.method() == "DELETE") {
    if (id == "default") {
      return writeError(res, 409, "the default provider preserves legacy recording rules and cannot be removed");
    }
    if (auto r = db_.DeleteRecordingProvider(id); !r) {
      if (r.error().is(store::ErrProviderHasRules)) return writeError(res, 409, r.error().message());
      if (r.error().is(store::ErrNoRows)) return writeError(res, 404, "provider not found");
      return writeInternalError(res, r.error());
    }
    return writeNoContent(res);
  }
  writeMethodNotAllowed(res);
}

// ---- settings ----

void recordingSettingsAPI::handleRecordingConfig(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "POST"})) return;
  if (req.method() == "GET") {
    auto cfg = db_.GetRecordingConfig();
    if (!cfg) return writeInternalError(res, cfg.error());
    return writeJson(res, nlohmann::ordered_json{
                              {"container", cfg->Container}, {"maxHeight", cfg->MaxHeight}, {"audioLanguage", cfg->AudioLanguage}});
  }
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  std::string container, language;
  std::int64_t maxHeight = 0;
  auto read = [&]() -> core::Result<void> {
    container = VEL_TRY(readString(*body, "container")).value_or("");
    maxHeight = VEL_TRY(readInt(*body, "maxHeight")).value_or(0);
    language = VEL_TRY(readString(*body, "audioLanguage")).value_or("");
    return {};
  };
  if (auto r = read(); !r) return writeBadBody(res, r.error());
  if (container.empty()) container = "ts";
  if (container != "ts" && container != "mp4") return writeError(res, 400, "container must be \"ts\" or \"mp4\"");
  if (maxHeight < 0 || maxHeight > 4320) return writeError(res, 400, "maxHeight must be between 0 (no cap) and 4320");
  static const RE2 kLanguage("[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})?");
  if (!language.empty() && !RE2::FullMatch(language, kLanguage)) {
    return writeError(res, 400, "audioLanguage must be a language tag like \"eng\" or \"en\"");
  }
  if (auto r = db_.SetRecordingConfig(container, static_cast<int>(maxHeight), language); !r) {
    return writeInternalError(res, r.error());
  }
  writeNoContent(res);
}

void recordingSettingsAPI::handleRetentionConfig(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "POST"})) return;
  if (req.method() == "GET") {
    auto cfg = db_.GetRetentionConfig();
    if (!cfg) return writeInternalError(res, cfg.error());
    std::int64_t quota = *cfg ? (*cfg)->StorageQuotaBytes : 0;
    nlohmann::ordered_json out{{"storageQuotaBytes", quota}};
    if (quota > 0) {
      auto check = recording::CheckQuota(recordingsDir_, quota);
      if (!check) return writeInternalError(res, check.error());
      out["usedBytes"] = check->used;
      out["paused"] = check->exceeded;
    }
    return writeJson(res, out);
  }
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  auto quota = readInt(*body, "storageQuotaBytes");
  if (!quota) return writeBadBody(res, quota.error());
  std::int64_t q = quota->value_or(0);
  if (q < 0) return writeError(res, 400, "storageQuotaBytes must be >= 0 (0 = no quota)");
  if (auto r = db_.SetRetentionConfig(q); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

void registerRecordingRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners,
                             const RecordingRoutesDeps& deps) {
  auto providers = std::make_shared<recordingProvidersAPI>(*deps.store, *deps.state, deps.wake);
  auto rules = std::make_shared<rulesAPI>(*deps.store, *deps.state, deps.wake);
  auto recordings = std::make_shared<recordingsAPI>(*deps.store, deps.recordingsDir, deps.reveal);
  auto settings = std::make_shared<recordingSettingsAPI>(*deps.store, deps.recordingsDir);
  owners.insert(owners.end(), {providers, rules, recordings, settings});
  auto bind = [](auto obj, auto fn) {
    return [obj, fn](const Request& req, Response& res) { ((*obj).*fn)(req, res); };
  };
  router.handle("/api/recording/providers", bind(providers, &recordingProvidersAPI::handleList));
  router.handle("/api/recording/providers/{id}", bind(providers, &recordingProvidersAPI::handleProvider));
  router.handle("/api/config/retention", bind(settings, &recordingSettingsAPI::handleRetentionConfig));
  router.handle("/api/config/recording", bind(settings, &recordingSettingsAPI::handleRecordingConfig));
  router.handle("/api/rules", bind(rules, &rulesAPI::handleRules));
  router.handle("/api/rules/{id}", bind(rules, &rulesAPI::handleRuleByID));
  router.handle("/api/recordings", bind(recordings, &recordingsAPI::handleRecordings));
  router.handle("/api/recordings/{ruleId}/{episodeKey}", bind(recordings, &recordingsAPI::handleRecordingFile));
  router.handle("/api/recordings/{ruleId}/{episodeKey}/reveal",
                bind(recordings, &recordingsAPI::handleRevealRecording));
  router.handle("/api/recordings/{ruleId}/{episodeKey}/stop", bind(recordings, &recordingsAPI::handleStopRecording));
}

}  // namespace veltrano::server
