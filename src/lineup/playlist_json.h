// JSON forms of the playlist records (field names as keys, in field order).
#pragma once

#include "core/json.h"
#include "playlist/model.h"

namespace veltrano::lineup {

void writeEntryJson(core::JsonWriter& w, const playlist::Entry& e);
// The members alone, for objects that carry more than the entry.
void writeEntryMembers(core::JsonWriter& w, const playlist::Entry& e);
// An entry's option lines as an array, its EXTINF attributes as an object
// (keys and values as written).
void writePlayerOptionsJson(core::JsonWriter& w, const playlist::Entry& e);
void writeAttributesJson(core::JsonWriter& w, const playlist::Entry& e);
// Absent fields are written as null.
void writeDeltaJson(core::JsonWriter& w, const playlist::Delta& d);

}  // namespace veltrano::lineup
