// The guide-fill matcher: channels the primary guide does not cover borrow
// the id of a secondary guide's channel whose name matches theirs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/time_text.h"
#include "epg/match.h"
#include "epg/model.h"
#include "store/store.h"

namespace veltrano::epgfill {

// One gap filled from a secondary guide; stored as a store::EpgFillOverride.
struct Fill {
  std::string ContentID;
  std::string EpgID;      // the matched secondary channel id
  std::string SourceURL;  // the secondary guide's address
  double Score = 0;
  core::Time FilledAt;

  bool operator==(const Fill&) const = default;
};

store::EpgFillOverride toOverride(const Fill& f);

// What the refresh passes.
inline constexpr double kFillThreshold = 0.5;

// One secondary guide: its address and channels.
struct SecondaryGuide {
  std::string url;
  std::vector<epg::GuideChannel> channels;
};

// The secondary guides indexed once by name tokens, so each gap looks only
// at the channels sharing a token with its name. Immutable; match() may run
// from several threads.
class FillMatcher {
 public:
  explicit FillMatcher(std::span<const SecondaryGuide> guides);

  // For each gap in order, the best match of its name and group over every
  // guide scoring at least `threshold`; a later guide replaces an earlier
  // one only with a strictly higher score. Gaps without one give no fill.
  std::vector<Fill> match(std::span<const epg::CoverageGap> gaps, core::Time now, double threshold) const;

 private:
  struct Indexed {
    std::string url;
    epg::CandidateIndex index;
  };
  std::vector<Indexed> guides_;
};

// FillMatcher(guides).match(gaps, now, threshold).
std::vector<Fill> Compute(std::span<const epg::CoverageGap> gaps, std::span<const SecondaryGuide> guides,
                          core::Time now, double threshold);

}  // namespace veltrano::epgfill
