#include "lineup/playlist_json.h"

namespace veltrano::lineup {

void writeEntryJson(core::JsonWriter& w, const playlist::Entry& e) {
  w.beginObject();
  writeEntryMembers(w, e);
  w.endObject();
}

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
}

namespace {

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
