/*
 * Indexes each secondary guide once, then looks up every gap in those indexes and keeps the
 * highest-scoring channel. Compute does both steps for a single use, while a kept FillMatcher
 * spares rebuilding the indexes.
 */
#include "epgfill/matcher.h"

namespace veltrano::epgfill {

store::EpgFillOverride toOverride(const Fill& f) {
  return store::EpgFillOverride{f.ContentID, f.EpgID, f.SourceURL, f.Score, f.FilledAt};
}

FillMatcher::FillMatcher(std::span<const SecondaryGuide> guides) {
  guides_.reserve(guides.size());
  for (const auto& g : guides) {
    if (g.channels.empty()) continue;
    guides_.push_back(Indexed{g.url, epg::CandidateIndex(g.channels)});
  }
}

std::vector<Fill> FillMatcher::match(std::span<const epg::CoverageGap> gaps, core::Time now, double threshold) const {
  std::vector<Fill> out;
  if (guides_.empty()) return out;
  for (const auto& gap : gaps) {
    const Indexed* bestGuide = nullptr;
    epg::BestMatchResult best;
    // The score to reach rises from guide to guide: with a threshold of 0.5 and a first match at
    // 0.7, the next guide is searched from 0.7, and a tie at 0.7 keeps the first guide.
    for (const auto& g : guides_) {
      // Channels below the best so far cannot replace it.
      auto r = epg::BestMatch(gap.Name, "", gap.Group, g.index, bestGuide != nullptr ? best.Score : threshold);
      if (!r.Found || r.Score < threshold) continue;
      if (bestGuide == nullptr || r.Score > best.Score) {
        best = std::move(r);
        bestGuide = &g;
      }
    }
    if (bestGuide != nullptr) out.push_back(Fill{gap.ContentID, std::move(best.ID), bestGuide->url, best.Score, now});
  }
  return out;
}

std::vector<Fill> Compute(std::span<const epg::CoverageGap> gaps, std::span<const SecondaryGuide> guides,
                          core::Time now, double threshold) {
  return FillMatcher(guides).match(gaps, now, threshold);
}

}  // namespace veltrano::epgfill
