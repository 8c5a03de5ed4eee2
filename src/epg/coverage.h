// How well a playlist's live channels are covered by a guide.
#pragma once

#include <span>

#include "core/time_text.h"
#include "epg/match.h"
#include "epg/model.h"
#include "playlist/model.h"

namespace veltrano::epg {

inline constexpr std::size_t kMaxListedGaps = 50;
inline constexpr std::size_t kMaxListedDuplicates = 25;

// Counts matched channels and gaps among the visible entries (no delta, or
// a delta whose Hidden is not true), lists the first 50 gaps with up to 3
// candidates each and the first 25 groups of entries sharing an EPG id
// (trimmed, lower-cased, sorted by byte order). The EPG id in force is the
// delta's EpgID when set, else the entry's TvgID. Callers pass live entries.
CoverageAnalysis AnalyzeEpgCoverage(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                    const playlist::DeltaMap& deltas);

// Same with a candidate index the caller already built over `guide`.
CoverageAnalysis AnalyzeEpgCoverage(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                    const playlist::DeltaMap& deltas, const CandidateIndex& index);

// Same, and also counted against the guide's programmes: WithProgrammesCount
// (visible entries whose EPG id in force has a programme whose Stop is after
// `now`) and ProgrammeChannelCount (guide channels with at least one
// programme, whenever it runs). Ids compare trimmed and lower-cased, as for
// matching. The other members are exactly those of the form above.
CoverageAnalysis AnalyzeEpgCoverage(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                    const playlist::DeltaMap& deltas, std::span<const Programme> programmes,
                                    core::Time now);

// Every gap of the analysis above (not only the listed ones), in entry
// order, without candidates: what the guide fills work through.
std::vector<CoverageGap> ListCoverageGaps(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                          const playlist::DeltaMap& deltas);

}  // namespace veltrano::epg
