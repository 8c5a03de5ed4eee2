// Guide records: channels and programmes read from XMLTV, and the coverage
// report of a playlist's live channels against a guide. Field names are also
// the JSON keys (see epg/json.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"

namespace veltrano::epg {

struct GuideChannel {
  std::string ID;
  // Distinct, non-empty, in document order.
  std::vector<std::string> DisplayNames;

  bool operator==(const GuideChannel&) const = default;
};

// One programme. The texts are views: they point into the storage of the
// ProgrammeList (epg/programmes.h) the programme was read into or added to,
// and stay valid exactly as long as that list (or a copy of it) lives.
struct Programme {
  std::string_view ChannelID;
  core::Time Start;  // keeps the offset it was written with
  core::Time Stop;
  std::string_view Title;
  std::string_view SubTitle;
  std::string_view Desc;
  // The programme element's content as the guide wrote it (categories,
  // episode numbers, icons, ratings, credits, ...), still XML; empty for
  // programmes a fill made. A view, like the texts: the guide text is kept
  // anyway, so keeping every element costs no copy.
  std::string_view Elements;
  bool Estimated = false;  // set by guide fills, never by the XMLTV reader

  // Compares texts by value and times as instants plus offset.
  friend bool operator==(const Programme& a, const Programme& b) noexcept {
    return a.ChannelID == b.ChannelID && a.Start == b.Start && a.Start.offset == b.Start.offset &&
           a.Stop == b.Stop && a.Stop.offset == b.Stop.offset && a.Title == b.Title &&
           a.SubTitle == b.SubTitle && a.Desc == b.Desc && a.Elements == b.Elements && a.Estimated == b.Estimated;
  }
};

struct Candidate {
  std::string ID;           // guide channel id
  std::string DisplayName;  // first display name, or the id when it has none
  double Score = 0;

  bool operator==(const Candidate&) const = default;
};

enum class CoverageGapReason { MissingEpgID, IDMissingFromGuide };

// "missing_epg_id", "id_missing_from_guide".
std::string_view coverageGapReasonName(CoverageGapReason r) noexcept;

struct CoverageGap {
  std::string ContentID;
  std::string Name;
  std::string Group;
  std::string CurrentEpgID;  // trimmed, case kept; empty for MissingEpgID
  CoverageGapReason Reason = CoverageGapReason::MissingEpgID;
  std::vector<Candidate> Candidates;  // at most 3, best first

  bool operator==(const CoverageGap&) const = default;
};

struct CoverageDuplicate {
  std::string EpgID;                      // trimmed, lower-cased
  std::vector<std::string> ChannelNames;  // in entry order

  bool operator==(const CoverageDuplicate&) const = default;
};

struct CoverageAnalysis {
  std::int64_t ChannelCount = 0;
  std::int64_t VisibleChannelCount = 0;
  std::int64_t GuideChannelCount = 0;
  std::int64_t MatchedChannelCount = 0;
  std::int64_t MissingEpgIDCount = 0;
  std::int64_t IDMissingFromGuideCount = 0;
  std::int64_t DuplicateEpgIDCount = 0;
  std::int64_t GapCount = 0;
  double MatchRate = 0;  // matched / visible; 0 when nothing is visible
  std::vector<CoverageGap> Gaps;              // the first 50 gaps
  std::vector<CoverageDuplicate> Duplicates;  // the first 25 groups
  // A match helps only when the guide has programmes for it. Both counts stay
  // 0 unless the analysis is given the programmes (see epg/coverage.h).
  std::int64_t WithProgrammesCount = 0;    // visible channels whose EPG id has a programme ending after now
  std::int64_t ProgrammeChannelCount = 0;  // guide channels with at least one programme

  bool operator==(const CoverageAnalysis&) const = default;
};

}  // namespace veltrano::epg
