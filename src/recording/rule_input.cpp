/*
 * Turns requests for rules and providers into the records to store, or into an ErrRefused error
 * carrying the text to show. newRule checks plain fields first, then times, then asks the
 * environment about the provider, and fills in defaults only once nearly all checks have passed.
 * ruleUpdate and providerSave do the same for changes, where an absent field must stay distinct
 * from an empty or zero one. The numeric range checks come before the casts to int, which rely on
 * them. Nothing is written to the store here.
 */
#include "recording/rule_input.h"

#include <date/date.h>

#include <random>

#include "core/text.h"
#include "recording/rules.h"
#include "recording/stream_url.h"

namespace veltrano::recording {

namespace {

// Wraps ErrRefused so that callers can tell a refusal from a server failure by the error's
// identity, whatever the text.
core::Error refused(std::string_view text) { return core::wrapf(core::Error(ErrRefused), "{}", text); }

// An absent value passes, since the caller's default or the stored value applies; both bounds are
// inclusive.
bool inRange(const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
  return !v || (*v >= lo && *v <= hi);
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
  // A colon counts as the end of a scheme only before the first slash, so "/guide/a:b.xml" has no
  // scheme while "C:/guide.xml" has the scheme "c".
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = u[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) ok = false;
    }
    if (ok) {
      p.scheme = core::lowerAscii(u.substr(0, colon));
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
      // An unterminated IPv6 host is no host: readers disagree on where it ends.
      auto close = host.find(']');
      host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
    } else if (auto pc = host.find(':'); pc != std::string_view::npos) {
      host = host.substr(0, pc);
    }
    p.host = std::string(host);
  }
  return p;
}

// Absent text gives an empty optional rather than an error; whether a time is required is left to
// newRule.
core::Result<std::optional<core::Time>> ruleTime(const std::optional<std::string>& text, core::Time now) {
  if (!text) return std::nullopt;
  auto t = core::parseRFC3339(*text);
  if (!t) return core::fail(refused("invalid request body: " + t.error().message()));
  if (!ruleTimeInRange(*t, now)) return core::fail(refused(kRuleTimeRange));
  return *t;
}

}  // namespace

bool ruleTimeInRange(core::Time t, core::Time now) {
  using namespace date;
  // Computed once, as the lower limit does not depend on now.
  static const core::Time kEarliest = core::Time::fromUnix(sys_seconds(sys_days(2000_y / January / 1)).time_since_epoch().count());
  auto day = floor<days>(sys_seconds(std::chrono::seconds(now.unix)));
  year_month_day ymd(day);
  // Adding calendar years keeps month and day, so 29 February 2024 becomes the invalid 29 February
  // 2034 and is pulled back to the 28th. The time of day and nanoseconds of now are then put back,
  // and both limits are inclusive.
  ymd += years(10);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / last;  // 29 February
  core::Time latest = core::Time::fromUnix((sys_days(ymd) + (sys_seconds(std::chrono::seconds(now.unix)) - day))
                                               .time_since_epoch()
                                               .count(),
                                           now.nanos);
  return !(t < kEarliest) && !(latest < t);
}

bool isHTTPURL(std::string_view u) {
  auto p = parseURL(u);
  return (p.scheme == "http" || p.scheme == "https") && !p.host.empty();
}

std::string newUUID() {
  std::random_device rd;
  unsigned char b[16];
  // One draw from the random device per byte, of which the low eight bits are kept.
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  // The top four bits become the version, 4, and below the top two bits of byte 8 become the
  // variant, binary 10: 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

core::Result<store::Rule> newRule(const RuleInput& f, const RuleEnv& env) {
  if (f.Name.empty() || f.Type.empty()) return core::fail(refused("name and type are required"));
  if (f.Type != store::kRuleSeries && f.Type != store::kRuleDailyTime && f.Type != store::kRuleOnce) {
    return core::fail(refused("type must be SERIES, CHANNEL_DAILY_TIME or ONCE"));
  }
  if (!inRange(f.KeepLatestN, 0, 1000) || !inRange(f.PrePaddingMinutes, 0, 1000) ||
      !inRange(f.PostPaddingMinutes, 0, 1000)) {
    return core::fail(refused(kNumericRange));
  }
  // Minutes outside a day would silently never match any programme.
  if (!inRange(f.LocalTimeMinutes, 0, 24 * 60 - 1)) {
    return core::fail(refused("localTimeMinutes must be between 0 and 1439"));
  }
  // Times far from now overflow the recorder's duration arithmetic.
  auto startAt = VEL_TRY(ruleTime(f.StartAt, env.now));
  auto endAt = VEL_TRY(ruleTime(f.EndAt, env.now));
  const bool once = f.Type == store::kRuleOnce;
  if (once) {
    if (core::trimAscii(f.ChannelID).empty() || !isHTTPURL(f.StreamURL)) {
      return core::fail(refused("one-off recording requires a channelId and an HTTP(S) streamUrl"));
    }
    // The start may already have passed as long as the end is still ahead of now, so a programme
    // in progress can be recorded. Both times must be present before they are dereferenced.
    if (!startAt || !endAt || *endAt <= *startAt || *endAt <= env.now) {
      return core::fail(refused("one-off recording requires startAt and a later endAt in the future"));
    }
  }
  std::string sourceID = f.SourceID;
  // A recurring rule without a provider is ambiguous once several are registered, so it is
  // refused; with one or none it falls through to "default". A one-off carries its own stream
  // address and skips the count.
  if (!once && sourceID.empty()) {
    std::size_t providers = VEL_TRY(env.providerCount());
    if (providers > 1) {
      return core::fail(
          refused("choose a recording provider; update the app to schedule provider-aware recurring recordings"));
    }
  }
  if (sourceID.empty()) sourceID = "default";
  auto provider = env.resolveProvider(sourceID);
  if (!provider) {
    // Only a missing provider is something the household can correct. Other errors pass through
    // unchanged, so they are not shown as refusals.
    if (provider.error().is(store::ErrNoRows)) {
      return core::fail(
          refused("recording provider is not registered; update the server and register this playlist first"));
    }
    return core::fail(provider.error());
  }
  if (!once && provider->EPGURL.empty()) {
    return core::fail(refused("this provider needs an XMLTV guide for recurring recordings"));
  }
  // The recorder hands this address to ffmpeg; only network streams pass.
  if (!f.StreamURL.empty()) {
    if (auto ok = ValidateStreamURL(f.StreamURL); !ok) return core::fail(refused(ok.error().message()));
  }

  store::Rule rule;
  rule.ID = newUUID();
  rule.Name = f.Name;
  rule.Type = f.Type;
  rule.Enabled = f.Enabled.value_or(true);
  // Guide titles are matched against this key in canonical form, so it must be stored that way;
  // the raw text would miss titles that differ in case.
  rule.SeriesKey = CanonicalSeriesKey(f.SeriesKey);
  rule.ChannelID = f.ChannelID;
  rule.StreamURL = f.StreamURL;
  rule.LocalTimeMinutes = static_cast<int>(f.LocalTimeMinutes.value_or(0));
  rule.TimezoneID = f.TimezoneID.empty() ? "UTC" : f.TimezoneID;
  // An unknown zone is refused, not silently read as UTC.
  if (auto ok = ValidateTimeZone(rule.TimezoneID); !ok) return core::fail(refused(ok.error().message()));
  rule.StartAt = startAt;
  rule.EndAt = endAt;
  rule.RecordMode = f.RecordMode.empty() ? std::string(store::kRecordAll) : f.RecordMode;
  // Zero, the default, keeps every recording: EnforceKeepLatestN returns at once for it.
  rule.KeepLatestN = static_cast<int>(f.KeepLatestN.value_or(0));
  rule.PrePaddingMinutes = static_cast<int>(f.PrePaddingMinutes.value_or(0));
  rule.PostPaddingMinutes = static_cast<int>(f.PostPaddingMinutes.value_or(0));
  rule.SourceID = sourceID;
  return rule;
}

core::Result<store::RuleUpdate> ruleUpdate(const RuleChanges& in) {
  if (in.Name && in.Name->empty()) return core::fail(refused("name cannot be empty"));
  if (!inRange(in.KeepLatestN, 0, 1000) || !inRange(in.PrePaddingMinutes, 0, 1000) ||
      !inRange(in.PostPaddingMinutes, 0, 1000)) {
    return core::fail(refused(kNumericRange));
  }
  if (in.RecordMode && *in.RecordMode != store::kRecordAll && *in.RecordMode != store::kRecordNewOnly) {
    return core::fail(refused("recordMode must be ALL or NEW_ONLY"));
  }
  store::RuleUpdate u;
  u.Name = in.Name;
  u.Enabled = in.Enabled;
  u.RecordMode = in.RecordMode;
  // An absent number stays unset in the update, which is different from an explicit 0.
  if (in.KeepLatestN) u.KeepLatestN = static_cast<int>(*in.KeepLatestN);
  if (in.PrePaddingMinutes) u.PrePaddingMinutes = static_cast<int>(*in.PrePaddingMinutes);
  if (in.PostPaddingMinutes) u.PostPaddingMinutes = static_cast<int>(*in.PostPaddingMinutes);
  return u;
}

bool validProviderID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Tracks whether a character other than a dot was seen, so "a.b" passes while "..." is refused.
  bool onlyDots = true;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
    if (c != '.') onlyDots = false;
  }
  // "." and ".." name folders wherever an id becomes part of a path.
  return !onlyDots;
}

core::Result<store::ProviderSave> providerSave(std::string_view id, const ProviderInput& in,
                                               std::string_view playlistXMLTV) {
  if (!validProviderID(id)) return core::fail(refused("invalid provider ID"));
  std::string name(core::trimAscii(in.Name.value_or("")));
  std::optional<std::string> url;
  // Three cases stay apart from here on: no address sent, an empty one, and a new one. Trimming
  // turns blank text into the empty case.
  if (in.EPGURL) url = std::string(core::trimAscii(*in.EPGURL));
  if (name.empty() || name.size() > 200) {
    return core::fail(refused("provider name is required (maximum 200 characters)"));
  }
  if (url && !url->empty() && !isHTTPURL(*url)) {
    auto p = parseURL(*url);
    bool localPath = id == "default" && p.scheme.empty() && p.host.empty();
    if (!localPath) return core::fail(refused("provider guide must be an HTTP(S) URL"));
  }
  if (!inRange(in.Max, 0, 1000) || !inRange(in.InitialMax, 0, 1000)) {
    return core::fail(refused("recording limit must be between 0 and 1000"));
  }
  // The default provider given the playlist's own guide keeps following it.
  if (id == "default" && url && *url == playlistXMLTV) url = "";
  store::ProviderSave save;
  save.ID = std::string(id);
  save.Name = name;
  save.EPGURL = url.value_or("");
  save.KeepGuideURL = !url.has_value();
  if (in.Max) save.Max = static_cast<int>(*in.Max);
  if (in.InitialMax) save.InitialMax = static_cast<int>(*in.InitialMax);
  return save;
}

}  // namespace veltrano::recording
