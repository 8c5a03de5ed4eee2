// The household's requests to make and change recording rules and
// providers: every check and default, so the API only decodes and encodes.
// A refusal is an error that is ErrRefused, whose text is shown as is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time_text.h"
#include "store/recordings.h"

namespace veltrano::recording {

// A request the household must correct (the message says how).
inline const core::NamedError ErrRefused{"request refused"};

inline constexpr std::string_view kNumericRange = "numeric fields must be between 0 and 1000";
inline constexpr std::string_view kRuleTimeRange = "startAt/endAt must be between 2000 and 10 years from now";

// A new rule as sent; absent text is empty.
struct RuleInput {
  std::string SourceID, Name, Type, SeriesKey, ChannelID, StreamURL, TimezoneID, RecordMode;
  std::optional<bool> Enabled;
  std::optional<std::int64_t> LocalTimeMinutes, KeepLatestN, PrePaddingMinutes, PostPaddingMinutes;
  std::optional<std::string> StartAt, EndAt;  // RFC 3339
};

// What checking a new rule needs from the server.
struct RuleEnv {
  core::Time now;
  // Registered providers.
  std::function<core::Result<std::size_t>()> providerCount;
  // resolveRecordingProvider with the playlist's current guide.
  std::function<core::Result<store::RecordingProvider>(std::string_view id)> resolveProvider;
};

// The rule to store (with a new id), or the refusal. Errors of the
// environment's functions come back as they are.
core::Result<store::Rule> newRule(const RuleInput& in, const RuleEnv& env);

// A change as sent.
struct RuleChanges {
  std::optional<std::string> Name, RecordMode;
  std::optional<bool> Enabled;
  std::optional<std::int64_t> KeepLatestN, PrePaddingMinutes, PostPaddingMinutes;
};
core::Result<store::RuleUpdate> ruleUpdate(const RuleChanges& in);

// Rule times the recorder can work with: from 2000-01-01 to ten years after now.
bool ruleTimeInRange(core::Time t, core::Time now);

// Letters, digits, ".", "_" and "-", up to 128 bytes, not only dots.
bool validProviderID(std::string_view id);

// A provider as sent.
struct ProviderInput {
  std::optional<std::string> Name, EPGURL;
  std::optional<std::int64_t> Max, InitialMax;
};
// The save to make, or the refusal. `playlistXMLTV` is the playlist's
// current guide: the default provider given it follows the playlist.
core::Result<store::ProviderSave> providerSave(std::string_view id, const ProviderInput& in,
                                               std::string_view playlistXMLTV);

// True for an http(s) address with a host.
bool isHTTPURL(std::string_view u);

// A random (version 4) UUID in its text form.
std::string newUUID();

}  // namespace veltrano::recording
