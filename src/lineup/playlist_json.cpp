/*
 * Streams playlist entries and deltas into a writer owned by the caller, without building a JSON
 * tree first. The entry object wraps its members, and these call the option and attribute writers,
 * each of which puts out one complete value after its key.
 */
#include "lineup/playlist_json.h"

#include <utility>
#include <vector>

#include "playlist/attributes.h"
#include "playlist/text.h"

namespace veltrano::lineup {

void writeEntryJson(core::JsonWriter& w, const playlist::Entry& e) {
  w.beginObject();
  writeEntryMembers(w, e);
  w.endObject();
}

// Writes no braces of its own, so the caller must have an object open and must close it.
void writeEntryMembers(core::JsonWriter& w, const playlist::Entry& e) {
  w.field("ContentID", e.ContentID)
      .field("Name", e.Name)
      .field("StreamURL", e.StreamURL)
      .field("Duration", e.Duration)
      .field("Logo", e.Logo)
      .field("Group", e.Group)
      .field("TvgID", e.TvgID)
      .field("TvgName", e.TvgName)
      .field("ChannelNumber", e.ChannelNumber)
      .field("SourceChannelNumber", e.SourceChannelNumber)
      .field("ContentType", playlist::contentTypeName(e.ContentType));
  w.key("PlayerOptions");
  writePlayerOptionsJson(w, e);
  w.key("Attributes");
  writeAttributesJson(w, e);
}

void writePlayerOptionsJson(core::JsonWriter& w, const playlist::Entry& e) {
  w.beginArray();
  for (const auto& option : e.PlayerOptions) w.value(option);
  w.endArray();
}

namespace {

// Keys match when they differ only in ASCII case, such as Group-Title and group-title.
bool sameKey(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (playlist::asciiLower(a[i]) != playlist::asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

void writeAttributesJson(core::JsonWriter& w, const playlist::Entry& e) {
  // A key repeated in the line counts once, with its last value, as the
  // reader takes it; a JSON object cannot hold it twice.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> seen;
  // The vector keeps its capacity for the thread's next call, while its views belong to one entry
  // and must be dropped before another is read.
  seen.clear();
  playlist::forEachAttribute(e.Attributes, [&](std::string_view key, std::string_view value, std::size_t) {
    for (auto& [k, v] : seen) {
      // The first spelling and place stay and the value is replaced: a=1 followed by A=2 is
      // written as a with the value 2.
      if (sameKey(k, key)) {
        v = value;
        return;
      }
    }
    seen.emplace_back(key, value);
  });
  w.beginObject();
  for (const auto& [k, v] : seen) w.field(k, v);
  w.endObject();
}

namespace {

// The key is written in both cases, so a reader finds the same set of fields in each delta.
template <class T>
void optionalField(core::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v.has_value()) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace

void writeDeltaJson(core::JsonWriter& w, const playlist::Delta& d) {
  w.beginObject();
  optionalField(w, "DisplayName", d.DisplayName);
  optionalField(w, "GroupTitle", d.GroupTitle);
  optionalField(w, "ChannelNumber", d.ChannelNumber);
  optionalField(w, "Hidden", d.Hidden);
  optionalField(w, "Favorite", d.Favorite);
  optionalField(w, "LogoURL", d.LogoURL);
  optionalField(w, "EpgID", d.EpgID);
  w.endObject();
}

}  // namespace veltrano::lineup
