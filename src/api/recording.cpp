/*
 * Turns requests about recording rules, recordings, guide providers and settings into calls on the
 * store and the recording library, and their results into JSON, file bytes or a bare status. A
 * typical write passes the method check, the body's decoding, the library's own checks and then
 * the store, returning at the first failure so that a half-valid request stores nothing. Known
 * error kinds get their own status, and the rest fall through to an internal error. The handler
 * objects hold the store and the playlist state by reference, so both must outlive the routes
 * registered at the end.
 */
#include "api/recording.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <re2/re2.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/open.h"
#include "lineup/source_fetch.h"
#include "recording/library.h"
#include "recording/paths.h"
#include "recording/providers.h"
#include "recording/retention.h"
#include "recording/rule_input.h"

namespace veltrano::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Download and reveal refuse a ledger path outside the recordings folder
// with the same words.
constexpr std::string_view kOutsideFolder = "recording file is outside the recordings folder";

// A refusal of the recording library is the household's to correct (400);
// anything else is the server's own failure.
void writeRefusal(Response& res, const core::Error& err) {
  // The library's own message goes to the client here, so the text of an ErrRefused error must
  // stay fit for users to read.
  if (err.is(recording::ErrRefused)) return writeError(res, 400, err.message());
  writeInternalError(res, err);
}

// Writes the key even when there is no time, with null as its value, so that clients find the same
// keys in every object. A zero time would be taken for a real date.
void appendTime(core::JsonWriter& w, std::string_view key, const std::optional<core::Time>& t) {
  w.key(key);
  if (t) {
    w.value(*t);
  } else {
    w.null();
  }
}

// The key spelling is part of the API: durationSeconds is the one key in lower camel case, and the
// one left out when its value is 0. Call describeRecording on the row first, as handleRecordings
// does, or the live fields show what the query returned.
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
  // One control or non-ASCII byte is enough to need the second, encoded parameter. Quotes and
  // backslashes do not count, since quoting can carry them.
  bool plain = true;
  for (unsigned char c : base) {
    if (c < 0x20 || c >= 0x7f) plain = false;
  }
  // Quotes and backslashes are escaped so that they cannot end the parameter early, and other
  // bytes outside printable ASCII become one underscore each. A name of é.ts in UTF-8 has two
  // bytes for the é, so its fallback is "__.ts".
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += (c < 0x20 || c >= 0x7f) ? '_' : static_cast<char>(c);
    }
    return out + "\"";
  };
  if (plain) return "attachment; filename=" + quoted(base);
  // Clients that understand filename* prefer it over filename, so the underscored name is seen
  // just by those that do not.
  return "attachment; filename=" + quoted(base) + "; filename*=UTF-8''" + core::percentEncode(base);
}

// Formats whole seconds in UTC, the form HTTP dates need: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
// That is 29 characters, well within the buffer. gmtime_r fills the caller's struct, so concurrent
// requests do not share a result.
std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Reads the one form that httpDate writes. Any text that does not match gives nullopt, and the
// caller then acts as if the header had not been sent.
std::optional<std::time_t> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  // timegm reads the fields as UTC. mktime would apply the server's time zone and shift each
  // comparison with a file time by that offset.
  return timegm(&tm);
}

}  // namespace

// The one JSON form of a rule, shared by list, create and update, so a field added here shows up
// in all three answers. Unset times are written as null.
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
  // Refused before any store call, so an empty id never reaches UpdateRule or DeleteRule.
  if (id.empty()) return writeError(res, 400, "missing rule id");
  if (req.method() == "PATCH") return update(req, res, id);
  remove(res, id);
}

void rulesAPI::list(Response& res) const {
  auto rules = db_.ListRules(false);
  if (!rules) return writeInternalError(res, rules.error());
  std::string out = "[";
  // ruleJson returns finished text, so the array is joined by hand, with a comma before every
  // element but the first. With no rules the answer is "[]".
  for (std::size_t i = 0; i < rules->size(); ++i) {
    if (i > 0) out += ',';
    out += ruleJson((*rules)[i]);
  }
  out += ']';
  writeJsonText(res, std::move(out));
}

// Reads the body into a RuleInput, lets recording::newRule check it and build the rule, then
// stores it. Only after the store succeeds is the recorder woken and the new rule answered with
// 201.
void rulesAPI::create(const Request& req, Response& res) const {
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  const auto& b = *body;
  // VEL_TRY leaves this lambda with the first field that cannot be read, so one check after the
  // call covers all fields and a half-filled input is never used.
  auto read = [&]() -> core::Result<recording::RuleInput> {
    auto str = [&](std::string_view key) -> core::Result<std::string> {
      // A missing string becomes "", so newRule cannot tell a missing name from an empty one. The
      // flags, numbers and times below are passed on without a default.
      return VEL_TRY(readString(b, key)).value_or("");
    };
    recording::RuleInput in;
    in.SourceID = VEL_TRY(str("sourceId"));
    in.Name = VEL_TRY(str("name"));
    in.Type = VEL_TRY(str("type"));
    in.SeriesKey = VEL_TRY(str("seriesKey"));
    in.ChannelID = VEL_TRY(str("channelId"));
    in.StreamURL = VEL_TRY(str("streamUrl"));
    in.TimezoneID = VEL_TRY(str("timezoneId"));
    in.RecordMode = VEL_TRY(str("recordMode"));
    in.Enabled = VEL_TRY(readBool(b, "enabled"));
    in.LocalTimeMinutes = VEL_TRY(readInt(b, "localTimeMinutes"));
    in.KeepLatestN = VEL_TRY(readInt(b, "keepLatestN"));
    in.PrePaddingMinutes = VEL_TRY(readInt(b, "prePaddingMinutes"));
    in.PostPaddingMinutes = VEL_TRY(readInt(b, "postPaddingMinutes"));
    in.StartAt = VEL_TRY(readString(b, "startAt"));
    in.EndAt = VEL_TRY(readString(b, "endAt"));
    return in;
  };
  auto in = read();
  if (!in) return writeBadBody(res, in.error());
  recording::RuleEnv env;
  env.now = core::Time::now();
  // The count and the provider lookup are handed over as callbacks, so newRule can ask for them
  // without being given the store itself.
  env.providerCount = [this]() -> core::Result<std::size_t> {
    return VEL_TRY(db_.ListRecordingProviders()).size();
  };
  // The source snapshot is taken once, when the lambda is made, so every lookup during this
  // request sees the same XMLTV sources even if the configuration changes meanwhile.
  env.resolveProvider = [this, xmltv = state_.sourcesSnapshot().second](std::string_view id) {
    return recording::resolveRecordingProvider(db_, id, xmltv);
  };
  auto rule = recording::newRule(*in, env);
  if (!rule) return writeRefusal(res, rule.error());
  if (auto r = db_.CreateRule(*rule); !r) {
    // The provider can disappear between newRule's checks and the insert. That is answered as a
    // 400 with the store's words, not as a server failure.
    if (r.error().is(store::ErrRecordingProviderMissing)) return writeError(res, 400, r.error().message());
    return writeInternalError(res, r.error());
  }
  // Must follow the store call: a recorder woken earlier could read the rules before the new one
  // is there.
  wake();
  writeJsonText(res, ruleJson(*rule), 201);
}

void rulesAPI::update(const Request& req, Response& res, const std::string& id) const {
  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  // These six fields are the ones a PATCH can change. Others in the body, such as type or startAt,
  // are not read and so have no effect. No defaults are filled in here, which lets ruleUpdate see
  // which fields were sent.
  auto read = [&]() -> core::Result<recording::RuleChanges> {
    recording::RuleChanges in;
    in.Name = VEL_TRY(readString(*body, "name"));
    in.Enabled = VEL_TRY(readBool(*body, "enabled"));
    in.RecordMode = VEL_TRY(readString(*body, "recordMode"));
    in.KeepLatestN = VEL_TRY(readInt(*body, "keepLatestN"));
    in.PrePaddingMinutes = VEL_TRY(readInt(*body, "prePaddingMinutes"));
    in.PostPaddingMinutes = VEL_TRY(readInt(*body, "postPaddingMinutes"));
    return in;
  };
  auto in = read();
  if (!in) return writeBadBody(res, in.error());
  auto u = recording::ruleUpdate(*in);
  if (!u) return writeRefusal(res, u.error());
  // The answer is built from the rule the store returns, not from the request, so it also shows
  // the fields that were not sent.
  auto rule = db_.UpdateRule(id, *u);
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

void recordingsAPI::handleRecordings(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto rows = db_.queryRecordings("");
  if (!rows) return writeInternalError(res, rows.error());
  // One clock reading serves all rows, so their live states are worked out for the same moment.
  core::Time now = core::Time::now();
  std::string out;
  // A size estimate that saves regrowing the string: 3 rows reserve 1202 bytes. Longer rows still
  // fit, since the string grows as needed.
  out.reserve(rows->size() * 400 + 2);
  core::JsonWriter w(out);
  w.beginArray();
  for (auto& r : *rows) {
    // Works on the row in place, so it has to come before the row is written.
    recording::describeRecording(r, folder_, now);
    writeRecording(w, r);
  }
  w.endArray();
  writeJsonText(res, std::move(out));
}

// GET serves the output file, with conditional requests and byte ranges, and DELETE removes the
// files and then the ledger row. A failed lookup is a 500, while a lookup that finds no row is a
// 404.
void recordingsAPI::handleRecordingFile(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET", "DELETE"})) return;
  auto rec = db_.GetRecording(req.pathValue("ruleId"), req.pathValue("episodeKey"));
  if (!rec) return writeInternalError(res, rec.error());
  if (!*rec) return writeError(res, 404, "recording not found");
  const store::Recording& r = **rec;

  if (req.method() == "DELETE") {
    // A pending recording may still be written to. It has to be stopped through its own route and
    // finish before it can be deleted.
    if (r.Status == store::kStatusPending) return writeError(res, 409, "recording is still in progress");
    // Every part of a resumed recording goes with it; a ledger path outside
    // the recordings folder is never removed, but the row still goes.
    if (auto removed = recording::removeRecordingFiles(folder_, r.OutPath, r.Parts); !removed) {
      return writeError(res, 500, "failed to delete recording file: " + removed.error().message());
    }
    // The row goes last. If removing the files fails, the row is still there to name them, and the
    // delete can be tried again.
    if (auto d = db_.DeleteRecording(r.RuleID, r.EpisodeKey); !d) return writeInternalError(res, d.error());
    return writeNoContent(res);
  }

  if (r.Status == store::kStatusPending || r.OutPath.empty()) {
    return writeError(res, 404, "recording has no output file yet");
  }
  // From here on the file is reached through the checked path. OutPath itself is used just for the
  // extension and the download name.
  auto path = recording::insideRecordingsFolder(folder_, r.OutPath);
  if (!path) return writeError(res, 403, kOutsideFolder);
  struct stat st {};
  // A missing file and anything that is not a regular file, such as a directory, get the same 404.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return writeError(res, 404, "404 page not found");
  std::string lower = core::lowerAscii(r.OutPath);
  std::string type = lower.ends_with(".mp4") ? "video/mp4" : "video/mp2t";
  if (req.query("download") == "1") {
    res.setHeader("Content-Disposition", contentDisposition(fs::path(r.OutPath).filename().string()));
  }
  // HTTP dates carry whole seconds, so the fraction of the file time is dropped here and in both
  // comparisons below. A file changed at second 100.7 is announced as 100, and a client sending
  // 100 back gets a 304 because 100 <= 100.
  const std::string lastModified = httpDate(st.st_mtim.tv_sec);
  res.setHeader("Last-Modified", lastModified);
  res.setHeader("Accept-Ranges", "bytes");
  // If-None-Match takes precedence over the date in HTTP, so when a client sends both, the date is
  // ignored and the file is served.
  if (auto ims = req.http.header("If-Modified-Since"); !ims.empty() && !req.http.hasHeader("If-None-Match")) {
    if (auto t = parseHTTPDate(ims); t && st.st_mtim.tv_sec <= *t) {
      res.status = 304;
      return;
    }
  }
  // Lets a client that resumes a download insist on the same file: when it has changed since the
  // given date, the answer is 412 instead of bytes from a different version.
  if (auto ius = req.http.header("If-Unmodified-Since"); !ius.empty()) {
    if (auto t = parseHTTPDate(ius); t && st.st_mtim.tv_sec > *t) {
      res.status = 412;
      return;
    }
  }
  // The callback below holds a share of the stream, which keeps the file open after this handler
  // returns and closes it when the last copy of the callback is gone.
  auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
  if (!*file) return writeError(res, 500, "could not open recording file");
  // Left unset so the transport answers 206 for a byte range.
  res.status = -1;
  res.setProvider(static_cast<std::size_t>(st.st_size), type,
                           [file](std::size_t offset, std::size_t length, DataSink& sink) {
                             // The buffer is capped at 256 KiB, so memory use does not grow with
                             // the recording. A range of 600000 bytes is sent as 262144, 262144
                             // and 75712.
                             std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                             // A read that hit the end of the file leaves error flags on the
                             // stream, and seekg would fail while they are set. Clearing them lets
                             // the stream serve another range.
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(offset));
                             std::size_t left = length;
                             while (left > 0) {
                               file->read(buf.data(), static_cast<std::streamsize>(std::min(left, buf.size())));
                               auto n = static_cast<std::size_t>(file->gcount());
                               // The promised length comes from the earlier stat. If the file has
                               // become shorter since, no bytes come back, and returning false
                               // ends the transfer instead of looping forever.
                               if (n == 0) return false;
                               if (!sink.write(buf.data(), n)) return false;
                               left -= n;
                             }
                             return true;
                           });
}

// Opens the finished file's place on the server's own desktop, not on the client's. Pending
// recordings, those with no path and unknown ones share one 404.
void recordingsAPI::handleRevealRecording(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  auto rec = db_.GetRecording(req.pathValue("ruleId"), req.pathValue("episodeKey"));
  if (!rec) return writeError(res, 500, "could not read recording");
  if (!*rec || (*rec)->Status == store::kStatusPending || (*rec)->OutPath.empty()) {
    return writeError(res, 404, "finished recording not found");
  }
  std::error_code ec;
  // Makes a relative ledger path absolute against the working directory, so the folder check and
  // the reveal function get the same full path.
  fs::path abs = fs::absolute((*rec)->OutPath, ec);
  if (ec) return writeError(res, 500, "invalid recording path");
  // Nothing outside the folder is shown on the desktop (the ledger may name
  // any file), whether or not it exists.
  if (!recording::insideRecordingsFolder(folder_, abs.string())) return writeError(res, 403, kOutsideFolder);
  if (!fs::is_regular_file(abs, ec)) return writeError(res, 404, "recording file is no longer available");
  // A function given at construction replaces the platform's file manager. Its failure is a 503
  // that points the user to the download.
  auto shown = reveal_ ? reveal_(abs.string()) : platform::RevealFile(abs.string());
  if (!shown) return writeError(res, 503, "Could not open the folder on the server. Download the file instead.");
  writeNoContent(res);
}

// Records the wish to stop and answers 202, because the capture ends later. When the store finds
// no matching row, the answer is 409 and not 404, as a recording that has just finished is the
// expected cause.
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
  // Left out when the guide has no read time, unlike the times of rules and recordings, which are
  // written as null.
  if (p.GuideFetchedAt) w.field("guideFetchedAt", *p.GuideFetchedAt);
  w.endObject();
}

recording::PlaylistGuide playlistGuide(const lineup::playlistState& state) {
  // g is this function's own object, so its parts can be moved into the result instead of copied.
  auto g = state.primaryGuide();
  return recording::PlaylistGuide{std::move(g.address), g.readAt, std::move(g.programmes), g.count};
}

}  // namespace

void recordingProvidersAPI::handleList(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto providers = recording::listRecordingProviders(db_, state_.sourcesSnapshot().second, playlistGuide(state_));
  if (!providers) return writeInternalError(res, providers.error());
  std::string out;
  core::JsonWriter w(out);
  w.beginArray();
  for (const auto& p : *providers) writeProvider(w, p);
  w.endArray();
  writeJsonText(res, std::move(out));
}

// PUT saves a provider and DELETE removes it. The ID is checked before the method, so a bad ID
// gets a 400 even with a method that would otherwise be refused.
void recordingProvidersAPI::handleProvider(const Request& req, Response& res) const {
  std::string id(req.pathValue("id"));
  if (!recording::validProviderID(id)) return writeError(res, 400, "invalid provider ID");
  if (req.method() == "PUT") {
    constexpr std::string_view kBad = "invalid provider configuration";
    // The size is checked before parsing, so a large body costs no parsing work. Exactly 16384
    // bytes is still accepted.
    if (req.body().size() > 16384) return writeError(res, 400, kBad);
    auto body = decodeJsonObject(req.body());
    if (!body) return writeError(res, 400, kBad);
    auto read = [&]() -> core::Result<recording::ProviderInput> {
      recording::ProviderInput in;
      in.Name = VEL_TRY(readString(*body, "name"));
      in.EPGURL = VEL_TRY(readString(*body, "epgUrl"));
      in.Max = VEL_TRY(readInt(*body, "maxConcurrentRecordings"));
      in.InitialMax = VEL_TRY(readInt(*body, "initialMaxConcurrentRecordings"));
      return in;
    };
    auto in = read();
    // Oversized, malformed and wrongly typed bodies all get the same text. More specific words
    // come from providerSave, once the fields have been read.
    if (!in) return writeError(res, 400, kBad);
    auto save = recording::providerSave(id, *in, state_.sourcesSnapshot().second);
    if (!save) return writeRefusal(res, save.error());
    auto saved = db_.SaveRecordingProvider(*save);
    if (!saved) {
      if (saved.error().is(store::ErrProviderHasRecurringRules)) return writeError(res, 409, saved.error().message());
      return writeInternalError(res, saved.error());
    }
    if (wake_ != nullptr) wake_->post();
    std::string out;
    core::JsonWriter w(out);
    // The save does not read the guide, so the answer claims nothing about it: guideError is empty
    // and guideFetchedAt is left out. The list reports the guide's state.
    saved->GuideError.clear();
    saved->GuideFetchedAt.reset();
    writeProvider(w, *saved);
    return writeJsonText(res, std::move(out));
  }
  if (req.method() == "DELETE") {
    // Refused here, before the store is asked, so this holds even when no rule uses the default
    // provider.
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

void recordingProvidersAPI::handleRefresh(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  std::string id(req.pathValue("id"));
  if (!recording::validProviderID(id)) return writeError(res, 400, "invalid provider ID");
  // The playlist's refresh reads a followed guide; its outcome is the answer.
  auto refreshPlaylist = [this]() -> core::Result<void> {
    state_.refresh();
    // A refresh with no recorded outcome counts as success. A failed one is wrapped as
    // ErrGuideUnavailable, which the mapping further down turns into a 502 with the reason.
    if (auto last = state_.lastRefresh(); last && !last->ok) {
      return core::fail(core::wrapf(core::Error(recording::ErrGuideUnavailable), "{}", last->reason));
    }
    return {};
  };
  // Under the same limit as the recorder's own downloads; a client that
  // leaves or a shutdown ends the download.
  const lineup::SourceLimits limits{.maxGuideBytes = maxGuideBytes_};
  // The context is captured by value and asked during the download, which is how a departing
  // client stops it. The cap on fetched bytes is derived from maxGuideBytes_, which is also passed
  // on its own to refreshRecordingGuide.
  recording::GuideFetcher fetch = [ctx = req.ctx, cap = limits.maxFetchedGuideBytes()](const std::string& address) {
    return lineup::fetchSource(address, [ctx] { return ctx.done(); }, cap);
  };
  auto refreshed = recording::refreshRecordingGuide(db_, id, state_.sourcesSnapshot().second, core::Time::now(),
                                                    fetch, maxGuideBytes_, refreshPlaylist);
  if (!refreshed) {
    const auto& err = refreshed.error();
    if (err.is(store::ErrNoRows)) return writeError(res, 404, "provider not found");
    if (err.is(recording::ErrNoRecordingGuide)) return writeError(res, 409, err.message());
    if (err.is(recording::ErrGuideUnavailable)) return writeError(res, 502, err.message());
    return writeInternalError(res, err);
  }
  // The recorder reads the new copy at once.
  if (wake_ != nullptr) wake_->post();
  // The snapshot and the playlist's guide are taken again, because the refresh may have replaced
  // what was read before it.
  auto providers = recording::listRecordingProviders(db_, state_.sourcesSnapshot().second, playlistGuide(state_));
  if (!providers) return writeInternalError(res, providers.error());
  for (const auto& p : *providers) {
    if (p.ID != id) continue;
    std::string out;
    core::JsonWriter w(out);
    writeProvider(w, p);
    return writeJsonText(res, std::move(out));
  }
  // Reached when the provider is no longer listed, for example when it was deleted while its guide
  // was being read.
  writeError(res, 404, "provider not found");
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
  // The range check also makes the later cast to int lossless, so it has to stay ahead of the
  // store call.
  if (maxHeight < 0 || maxHeight > 4320) return writeError(res, 400, "maxHeight must be between 0 (no cap) and 4320");
  // Compiled once, on first use. FullMatch needs the whole text to fit: "en", "eng" and "pt-BR"
  // pass, while "english" and "zh-Hant-TW" fail, since one subtag at most is allowed.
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
    // No stored configuration reads the same as a quota of 0, which means no limit.
    std::int64_t quota = *cfg ? (*cfg)->StorageQuotaBytes : 0;
    nlohmann::ordered_json out{{"storageQuotaBytes", quota}};
    // Without a quota there is nothing to compare with, so the usage check is skipped and
    // usedBytes and paused are missing from the answer. Clients must not expect them.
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
  // A body without the field counts as 0, so posting {} removes the quota.
  std::int64_t q = quota->value_or(0);
  if (q < 0) return writeError(res, 400, "storageQuotaBytes must be >= 0 (0 = no quota)");
  if (auto r = db_.SetRetentionConfig(q); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

// Builds the four handler objects and binds their methods to paths. deps.store and deps.state are
// dereferenced at once and must not be null, while wake may be null and reveal may be empty.
void registerRecordingRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners,
                             const RecordingRoutesDeps& deps) {
  auto providers = std::make_shared<recordingProvidersAPI>(*deps.store, *deps.state, deps.wake, deps.maxGuideBytes);
  auto rules = std::make_shared<rulesAPI>(*deps.store, *deps.state, deps.wake);
  auto recordings = std::make_shared<recordingsAPI>(*deps.store, deps.recordingsDir, deps.reveal);
  auto settings = std::make_shared<recordingSettingsAPI>(*deps.store, deps.recordingsDir);
  owners.insert(owners.end(), {providers, rules, recordings, settings});
  // Each route's closure holds its own share of the handler object, so the object lives at least
  // as long as the route. Methods are checked inside the handlers, which is why a path is
  // registered once for all of them.
  auto bind = [](auto obj, auto fn) {
    return [obj, fn](const Request& req, Response& res) { ((*obj).*fn)(req, res); };
  };
  router.handle("/api/recording/providers", bind(providers, &recordingProvidersAPI::handleList));
  router.handle("/api/recording/providers/{id}", bind(providers, &recordingProvidersAPI::handleProvider));
  router.handle("/api/recording/providers/{id}/refresh", bind(providers, &recordingProvidersAPI::handleRefresh));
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
