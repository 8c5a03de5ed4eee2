/*
 * Joins favourite live channels to guide programmes through a normalised guide id. The channels go
 * into a map first, so the much longer programme list is walked once, with a cheap time test
 * before each lookup. The single-layer overload wraps its list and calls the layered one.
 */
#include "reminders/reminders.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "playlist/text.h"

namespace veltrano::reminders {

namespace {

// Borrows its texts from the entries and edits passed to Compute(), so it must not outlive that
// call.
struct channelInfo {
  const std::string* contentID;
  const std::string* name;
};

// Guide ids match whatever their case and surrounding spaces; `out` is reused
// so the guide's many programmes cost no allocation each.
void guideKey(std::string& out, std::string_view id) {
  out.clear();
  playlist::appendLower(out, playlist::trimSpace(id));
}

}  // namespace

std::vector<Reminder> Compute(const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas,
                              ProgrammeLayers programmes, const std::vector<std::string>& favoriteIDs,
                              core::Time now, std::chrono::nanoseconds window) {
  std::vector<Reminder> out;
  std::unordered_set<std::string_view> favorites(favoriteIDs.begin(), favoriteIDs.end());
  if (favorites.empty()) return out;

  std::unordered_map<std::string, channelInfo> channels;
  std::string key;
  for (const auto& e : entries) {
    if (e.ContentType != playlist::ContentType::Live || !favorites.contains(e.ContentID)) continue;
    const playlist::Delta* delta = nullptr;
    if (auto it = deltas.find(e.ContentID); it != deltas.end()) delta = &it->second;
    // An edit whose guide id is set replaces the tvg-id even when it is empty; the empty key then
    // leaves the channel out below.
    const std::string& guideID = delta != nullptr && delta->EpgID ? *delta->EpgID : e.TvgID;
    guideKey(key, guideID);
    if (key.empty()) continue;
    const std::string& name = delta != nullptr && delta->DisplayName ? *delta->DisplayName : e.Name;
    channels.insert_or_assign(key, channelInfo{&e.ContentID, &name});
  }
  if (channels.empty()) return out;

  // With now at 20:00 and a 24-hour window, a programme starting at 20:00 today is left out and
  // one starting at 20:00 tomorrow is kept.
  const core::Time end = now.add(window);
  for (const auto layer : programmes) {
    for (const auto& p : layer) {
      // The time test is cheap and rejects nearly the whole guide.
      if (!(p.Start > now) || p.Start > end) continue;
      guideKey(key, p.ChannelID);
      auto it = channels.find(key);
      if (it == channels.end()) continue;
      // The texts are copied, so the answer stays valid after the line-up and guide are gone.
      out.push_back(Reminder{.ContentID = *it->second.contentID,
                             .ChannelName = *it->second.name,
                             .ProgrammeTitle = std::string(p.Title),
                             .ProgrammeSubtitle = std::string(p.SubTitle),
                             .StartsAt = p.Start,
                             .Estimated = p.Estimated});
    }
  }
  std::sort(out.begin(), out.end(), [](const Reminder& a, const Reminder& b) { return a.StartsAt < b.StartsAt; });
  return out;
}

std::vector<Reminder> Compute(const std::vector<playlist::Entry>& entries, const playlist::DeltaMap& deltas,
                              std::span<const epg::Programme> programmes,
                              const std::vector<std::string>& favoriteIDs, core::Time now,
                              std::chrono::nanoseconds window) {
  // This one-element array only has to live through the call, because the reminders own their
  // strings.
  const std::span<const epg::Programme> layers[] = {programmes};
  return Compute(entries, deltas, ProgrammeLayers(layers), favoriteIDs, now, window);
}

}  // namespace veltrano::reminders
