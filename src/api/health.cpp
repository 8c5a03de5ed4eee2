/*
 * Turns the stream health report into JSON for one GET route. The handler asks for the whole
 * report first, so a failure becomes an error answer before any JSON is built; the text is then
 * written in one pass and sent. The route's object holds only a reference and a pointer, so the
 * state and the checks must outlive it.
 */
#include "api/health.h"

#include <chrono>

#include "core/json.h"
#include "core/time_text.h"

namespace veltrano::server {

void streamHealthAPI::handleStatus(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"GET"})) return;
  auto report = lineup::streamHealthReport(state_, checks_);
  if (!report) {
    writeInternalError(res, report.error());
    return;
  }
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  w.field("enabled", report->enabled);
  w.field("running", report->round.running);
  w.key("lastRound");
  // Written as null when the report holds no last round, so the key is present either way.
  if (const auto& last = report->round.last) {
    w.beginObject();
    w.field("groups", static_cast<std::int64_t>(last->groups));
    w.field("onBackup", static_cast<std::int64_t>(last->onBackup));
    w.field("down", static_cast<std::int64_t>(last->down));
    w.field("finishedAt", core::formatRFC3339(report->round.lastFinishedAt));
    // Fractional seconds: 1500 ms is written as 1.5.
    w.field("seconds", std::chrono::duration<double>(last->elapsed).count());
    w.endObject();
  } else {
    w.null();
  }
  w.field("groups", static_cast<std::int64_t>(report->groups));
  w.field("withBackups", static_cast<std::int64_t>(report->withBackups));
  w.key("channels").beginArray();
  for (const auto& row : report->rows) {
    w.beginObject();
    w.field("contentId", row.contentID);
    w.field("name", row.name);
    // A row has two possible states here: whatever isn't on a backup is reported as down.
    w.field("state", row.onBackup ? "backup" : "down");
    w.field("backup", row.backup);
    w.field("consecutiveFailures", row.consecutiveFailures);
    w.key("since");
    if (row.since.isZero()) {
      w.null();
    } else {
      w.value(core::formatRFC3339(row.since));
    }
    w.field("checkedAt", core::formatRFC3339(row.checkedAt));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  res.setHeader("Cache-Control", "no-store");
  writeJsonText(res, std::move(out));
}

void registerStreamHealthRoutes(Router& router, std::vector<std::shared_ptr<void>>& owners,
                                const lineup::playlistState& state, const lineup::StreamHealthChecks* checks) {
  auto api = std::make_shared<streamHealthAPI>(state, checks);
  // Both the owners list and the route's lambda hold the object.
  owners.push_back(api);
  router.handle("/api/stream-health", [api](const Request& q, Response& r) { api->handleStatus(q, r); });
}

}  // namespace veltrano::server
