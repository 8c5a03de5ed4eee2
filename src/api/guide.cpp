/*
 * Serves the edited guide and lets a client that already holds it skip the download. The handler
 * checks the request, takes a snapshot of the line-up and hands it to the cache with the day
 * window and the ordering choice; what it sends afterwards comes from the document the cache
 * returns. ETag and Last-Modified are set before the 304 checks, so the short answers carry them
 * too.
 */
#include "api/guide.h"

#include "lineup/served_playlist.h"


#include "core/text.h"
#include "core/time_text.h"

namespace veltrano::server {

namespace {

// "Tue, 15 Dec 2026 10:00:00 GMT".
std::string httpDate(const core::Time& t) {
  // Starts at Thursday because day 0, 1 January 1970, was one.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down before 1970, where plain division would round towards zero: -1 gives day -1 and
  // 86399 seconds, so 23:59:59 on Wed, 31 Dec 1969.
  auto days = t.unix >= 0 ? t.unix / 86400 : (t.unix - 86399) / 86400;
  auto secs = t.unix - days * 86400;
  auto date = core::civilFromDays(days);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[((days % 7) + 7) % 7], date.day,
                     kMonths[date.month - 1], date.year, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace

void guideAPI::handleGuide(const Request& req, Response& res) {
  if (!allowMethods(req, res, {"GET", "HEAD"})) return;
  std::optional<int> days;
  if (req.http.hasQuery("days")) {
    auto n = core::parseDigits<int>(req.query("days"));
    if (!n || *n < 1 || *n > 14) {
      writeError(res, 400, "days must be a whole number from 1 to 14");
      return;
    }
    days = *n;
  }
  auto snap = state_.snapshot();
  bool orderByNumber = false;
  if (auto* db = state_.db(); db != nullptr) {
    auto preset = db->NumberingPreset();
    orderByNumber = preset.has_value() && !preset->empty();
  }
  const bool allChannels = req.query("all-channels") == "1";
  auto got =
      cache_.get(snap, lineup::storedHealth(state_.db()), orderByNumber, days, core::Time::now(), allChannels);
  if (!got) {
    writeInternalError(res, got.error());
    return;
  }
  auto document = *got;
  res.setHeader("ETag", document->etag);
  res.setHeader("Last-Modified", httpDate(document->builtAt));
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Vary", "Accept-Encoding");
  // If-None-Match decides alone when present: a tag that doesn't match leads to the full answer
  // even if the date would have matched.
  if (req.http.hasHeader("If-None-Match")) {
    if (matchesETag(req.http.header("If-None-Match"), document->etag)) {
      res.status = 304;
      return;
    }
  } else if (req.http.hasHeader("If-Modified-Since") &&
             req.http.header("If-Modified-Since") == httpDate(document->builtAt)) {
    // The date is compared as text, so only the exact Last-Modified value counts; a later date
    // still gets the full guide.
    res.status = 304;
    return;
  }
  res.status = 200;
  if (acceptsGzip(req)) {
    res.setHeader("Content-Encoding", "gzip");
    res.setProvider(document->gz.size(), "application/xml",
                             [document](std::size_t offset, std::size_t length, DataSink& sink) {
                               return sink.write(document->gz.data() + offset, length);
                             });
    return;
  }
  // One inflated copy per document, shared by every plain reader and sent
  // from where it lies.
  auto plain = document->sharedPlain();
  if (!plain) {
    writeInternalError(res, plain.error());
    return;
  }
  res.setContent(std::move(*plain), "application/xml");
}

}  // namespace veltrano::server
