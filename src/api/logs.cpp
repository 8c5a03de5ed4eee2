/*
 * Writes the server's log history as JSON from a snapshot taken at the start, so lines logged
 * during encoding are not in the answer.
 */
#include "api/logs.h"

#include "core/json.h"
#include "core/time_text.h"

namespace veltrano::server {

void handleLogs(const core::serverLogs& logs, const Request& req, Response& res) {
  if (!allowMethods(req, res, {"GET"})) return;
  // Copy under the history's lock, encode without it.
  auto snap = logs.snapshot();
  std::string out;
  // A first guess to spare regrowth: 1000 entries reserve 128064 bytes, and the string still grows
  // if the messages are longer.
  out.reserve(64 + snap.entries.size() * 128);
  core::JsonWriter w(out);
  w.beginObject();
  w.field("capacity", static_cast<std::int64_t>(core::serverLogs::kCapacity));
  w.key("entries").beginArray();
  for (const auto& e : snap.entries) {
    w.beginObject();
    // Bare digits, so the id is a JSON number.
    w.key("id").raw(std::to_string(e.ID));
    w.field("time", core::formatRFC3339(e.Time));
    w.field("message", e.Message);
    w.endObject();
  }
  w.endArray();
  w.field("startedAt", core::formatRFC3339(snap.started));
  w.endObject();
  res.setHeader("Cache-Control", "no-store");
  writeJsonText(res, std::move(out));
}

}  // namespace veltrano::server
