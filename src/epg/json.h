// JSON forms of the guide records: field names as keys, in field order;
// times in RFC 3339 with their own offset; empty sequences as null.
#pragma once

#include <span>

#include "core/json.h"
#include "epg/model.h"

namespace veltrano::epg {

void writeJson(core::JsonWriter& w, const GuideChannel& c);
void writeJson(core::JsonWriter& w, const Programme& p);
void writeJson(core::JsonWriter& w, const Candidate& c);
void writeJson(core::JsonWriter& w, const CoverageGap& g);
void writeJson(core::JsonWriter& w, const CoverageDuplicate& d);
void writeJson(core::JsonWriter& w, const CoverageAnalysis& a);

// A sequence of records; null when empty.
template <class T>
void writeJsonList(core::JsonWriter& w, std::span<const T> items) {
  if (items.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : items) writeJson(w, item);
  w.endArray();
}

}  // namespace veltrano::epg
