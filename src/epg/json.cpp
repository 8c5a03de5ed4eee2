/*
 * Writes each guide record as one JSON object through the JsonWriter passed in. The overloads
 * nest: a coverage analysis hands its gaps and duplicates to writeJsonList, which calls back into
 * the overload for the element type, and a gap does the same with its candidates. The order of the
 * calls is the order of the keys in the output.
 */
#include "epg/json.h"

#include "core/time_text.h"

namespace veltrano::epg {
namespace {

// Writes exactly one value in either case, so it can directly follow key(). An empty list gives
// null, not [].
void writeStrings(core::JsonWriter& w, const std::vector<std::string>& items) {
  if (items.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : items) w.value(s);
  w.endArray();
}

void writeTime(core::JsonWriter& w, const core::Time& t) {
  w.value(t);
}

}  // namespace

void writeJson(core::JsonWriter& w, const GuideChannel& c) {
  w.beginObject();
  w.field("ID", c.ID);
  w.key("DisplayNames");
  writeStrings(w, c.DisplayNames);
  w.endObject();
}

// Elements is left out, so the raw XML kept with a programme does not reach the JSON.
void writeJson(core::JsonWriter& w, const Programme& p) {
  w.beginObject();
  w.field("ChannelID", p.ChannelID);
  w.key("Start");
  writeTime(w, p.Start);
  w.key("Stop");
  writeTime(w, p.Stop);
  w.field("Title", p.Title);
  w.field("SubTitle", p.SubTitle);
  w.field("Desc", p.Desc);
  w.field("Estimated", p.Estimated);
  w.endObject();
}

void writeJson(core::JsonWriter& w, const Candidate& c) {
  w.beginObject();
  w.field("ID", c.ID);
  w.field("DisplayName", c.DisplayName);
  w.field("Score", c.Score);
  w.endObject();
}

void writeJson(core::JsonWriter& w, const CoverageGap& g) {
  w.beginObject();
  w.field("ContentID", g.ContentID);
  w.field("Name", g.Name);
  w.field("Group", g.Group);
  w.field("CurrentEpgID", g.CurrentEpgID);
  w.field("Reason", coverageGapReasonName(g.Reason));
  w.key("Candidates");
  // The element type is spelled out because T of std::span<const T> cannot be deduced from a
  // vector.
  writeJsonList<Candidate>(w, g.Candidates);
  w.endObject();
}

void writeJson(core::JsonWriter& w, const CoverageDuplicate& d) {
  w.beginObject();
  w.field("EpgID", d.EpgID);
  w.key("ChannelNames");
  writeStrings(w, d.ChannelNames);
  w.endObject();
}

void writeJson(core::JsonWriter& w, const CoverageAnalysis& a) {
  w.beginObject();
  w.field("ChannelCount", a.ChannelCount);
  w.field("VisibleChannelCount", a.VisibleChannelCount);
  w.field("GuideChannelCount", a.GuideChannelCount);
  w.field("MatchedChannelCount", a.MatchedChannelCount);
  w.field("MissingEpgIDCount", a.MissingEpgIDCount);
  w.field("IDMissingFromGuideCount", a.IDMissingFromGuideCount);
  w.field("DuplicateEpgIDCount", a.DuplicateEpgIDCount);
  w.field("GapCount", a.GapCount);
  w.field("MatchRate", a.MatchRate);
  w.key("Gaps");
  writeJsonList<CoverageGap>(w, a.Gaps);
  w.key("Duplicates");
  writeJsonList<CoverageDuplicate>(w, a.Duplicates);
  w.field("WithProgrammesCount", a.WithProgrammesCount);
  w.field("ProgrammeChannelCount", a.ProgrammeChannelCount);
  w.endObject();
}

}  // namespace veltrano::epg
