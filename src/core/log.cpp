#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <re2/re2.h>

#include "core/quote.h"

namespace veltrano::core {
namespace {

struct Redactor {
  RE2 url{R"((?i)https?://[^\s<>"']+)"};
  // User information of an address in any scheme ("rtmp://u:p@host"), and of
  // an address written without one ("u:p@host/list"): provider credentials
  // travel there. The host and what follows stay readable.
  RE2 schemeUser{R"((?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#@<>"']+@)"};
  RE2 bareUser{R"([^\s/?#@:<>"'=\[\]]+:[^\s/?#<>"']+@)"};
  // Xtream-style providers put the account in the path of every stream.
  RE2 pathUser{R"((?i)(/(?:live|movie|series)/)[^\s/?#<>"']+/[^\s/?#<>"']+/)"};
  // The query of an address written without a web scheme: the text before
  // "?" names a host or path (a dot, slash or colon in it).
  RE2 query{R"(([^\s?<>"']*[/.:][^\s?<>"']*\?)([^\s#<>"']+))"};
  RE2 bearer{R"((?i)bearer\s+[^\s,;]+)"};
  RE2 named{
      R"re((?i)("?(?:custom_?token|refresh_?token|id_?token|access_?token|token|password|username|authorization|api[_-]?key)"?\s*[:=]\s*)(?:"[^"\r\n]*"|[^\s,;]+))re"};
  // A compact web token: three base64url runs joined by dots, the first
  // starting "eyJ" (the encoding of a JSON object's opening `{"`).
  RE2 jwt{R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"};
};

const Redactor& redactor() {
  static const Redactor r;
  return r;
}

// The local offset changes at most at whole seconds, and looking it up takes
// a process-wide lock inside the C library; each thread asks once a second.
std::int32_t localOffset(std::int64_t unixSeconds) {
  thread_local std::int64_t cachedSecond = Time::kZeroUnix;
  thread_local std::int32_t cachedOffset = 0;
  if (unixSeconds != cachedSecond) {
    cachedOffset = Time::fromUnix(unixSeconds).local().offset;
    cachedSecond = unixSeconds;
  }
  return cachedOffset;
}

Time localNow() {
  Time t = Time::now();
  t.offset = localOffset(t.unix);
  return t;
}

// "2026/12/15 11:25:51 " for the current second, built once per second per
// thread.
const std::string& logPrefix(const Time& now) {
  thread_local std::int64_t cachedSecond = Time::kZeroUnix;
  thread_local std::string cached;
  if (now.unix != cachedSecond) {
    cached = formatLogPrefix(now);
    cachedSecond = now.unix;
  }
  return cached;
}

// Trims white space around the whole text and hands on each non-empty line.
template <class F>
void splitLines(std::string_view t, F&& each) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (!line.empty()) each(line);
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
}

Result<void> writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write: {}", std::strerror(errno)));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::atomic<LogWriter*> installed{nullptr};

LogWriter& defaultWriter() {
  static redactedLogWriter* w = new redactedLogWriter(nullptr, 2);  // lives to the end
  return *w;
}

// Every value of a query ("a=1&b" -> "a=[redacted]&b"); names stay readable.
std::string redactQueryValues(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos || eq + 1 == part.size()) {
      out.append(part);
    } else {
      out.append(part.substr(0, eq + 1));
      out.append("[redacted]");
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string redactQueries(const RE2& re, const std::string& s) {
  std::string out;
  re2::StringPiece rest(s);
  re2::StringPiece m[3];
  while (re.Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 3)) {
    out.append(rest.data(), static_cast<std::size_t>(m[0].data() - rest.data()));
    out.append(m[1].data(), m[1].size());
    out.append(redactQueryValues(std::string_view(m[2].data(), m[2].size())));
    rest.remove_prefix(static_cast<std::size_t>(m[0].data() + m[0].size() - rest.data()));
  }
  out.append(rest.data(), rest.size());
  return out;
}

}  // namespace

std::string redactLog(std::string_view text) {
  const Redactor& r = redactor();
  std::string s(text);
  RE2::GlobalReplace(&s, r.url, "[redacted URL]");
  RE2::GlobalReplace(&s, r.schemeUser, R"(\1[redacted]@)");
  RE2::GlobalReplace(&s, r.bareUser, "[redacted]@");
  RE2::GlobalReplace(&s, r.pathUser, R"(\1[redacted]/[redacted]/)");
  s = redactQueries(r.query, s);
  RE2::GlobalReplace(&s, r.bearer, "Bearer [redacted]");
  RE2::GlobalReplace(&s, r.named, R"(\1[redacted])");
  RE2::GlobalReplace(&s, r.jwt, "[redacted token]");
  return s;
}

serverLogs::serverLogs(core::Time started) : started_(started) {}

std::size_t serverLogs::Write(std::string_view bytes) {
  splitLines(bytes, [this](std::string_view line) { add(line); });
  return bytes.size();
}

void serverLogs::writeRedacted(std::string_view bytes) {
  splitLines(bytes, [this](std::string_view line) { addRedacted(std::string(line)); });
}

void serverLogs::add(std::string_view text) { addRedacted(redactLog(text)); }

void serverLogs::addRedacted(std::string msg) {
  if (msg.size() > kMaxMessageBytes) {
    // Cut on a character boundary so the history never holds broken UTF-8.
    msg.resize(utf8PrefixLength(msg, kMaxMessageBytes));
    msg += "\u2026";
  }
  std::int32_t offset = localOffset(Time::now().unix);
  std::lock_guard lk(mu_);
  logEntry e{++next_, Time::now(), std::move(msg)};
  e.Time.offset = offset;
  entries_.push_back(std::move(e));
  if (entries_.size() > kCapacity) entries_.pop_front();
}

serverLogs::Snapshot serverLogs::snapshot() const {
  Snapshot s;
  s.started = started_;
  std::lock_guard lk(mu_);
  s.entries.assign(entries_.begin(), entries_.end());
  return s;
}

redactedLogWriter::redactedLogWriter(std::shared_ptr<serverLogs> history, int consoleFd)
    : history_(std::move(history)), console_(consoleFd) {}

Result<std::size_t> redactedLogWriter::Write(std::string_view bytes) {
  std::string red = redactLog(bytes);
  if (history_) history_->writeRedacted(red);
  VEL_TRY(writeAll(console_, red));
  return bytes.size();
}

void installLogWriter(std::shared_ptr<LogWriter> w) {
  // Leaked on purpose: other threads may log during static destruction.
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<std::shared_ptr<LogWriter>>;  // guarded by *mu
  std::lock_guard lk(*mu);
  if (w) keep->push_back(w);
  installed.store(w.get(), std::memory_order_release);
}

void logLine(std::string_view message) {
  Time now = localNow();
  const std::string& prefix = logPrefix(now);
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  line += message;
  line += '\n';
  LogWriter* w = installed.load(std::memory_order_acquire);
  // A console failure has nowhere to be reported.
  (void)(w != nullptr ? w : &defaultWriter())->Write(line);
}

}  // namespace veltrano::core
