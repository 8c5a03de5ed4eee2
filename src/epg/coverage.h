// How well a playlist's live channels are covered by a guide.
#pragma once

#include <span>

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

}  // namespace veltrano::epg
