/*
 * Compares the EPG ids of visible playlist entries with the guide's channel ids and counts
 * matches, gaps and shared ids. Ids are trimmed and lower-cased on both sides before they are
 * compared. The AnalyzeEpgCoverage() forms feed analyze(), which can borrow a ready candidate
 * index and can also take programmes to count against; ListCoverageGaps() walks the entries by
 * itself and collects the gaps without candidates.
 */
#include "epg/coverage.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "epg/text.h"

namespace veltrano::epg {

std::string_view coverageGapReasonName(CoverageGapReason r) noexcept {
  switch (r) {
    case CoverageGapReason::MissingEpgID: return "missing_epg_id";
    case CoverageGapReason::IDMissingFromGuide: return "id_missing_from_guide";
  }
  return "";
}

namespace {

// The latest Stop per programme channel id, trimmed and lower-cased.
std::unordered_map<std::string, core::Time> latestStops(std::span<const Programme> programmes) {
  // Programmes come in runs per channel: look up only when the id changes,
  // and lower-case each distinct id once.
  std::unordered_map<std::string_view, core::Time> raw;
  std::string_view last;
  // Null until the first programme. The pointer survives later insertions, since unordered_map
  // does not move its elements when it rehashes.
  core::Time* lastStop = nullptr;
  for (const auto& p : programmes) {
    if (lastStop == nullptr || p.ChannelID != last) {
      last = p.ChannelID;
      // A channel's run may resume later in the list; try_emplace then returns the entry with its
      // maximum so far instead of resetting it.
      lastStop = &raw.try_emplace(last, p.Stop).first->second;
    }
    if (p.Stop > *lastStop) *lastStop = p.Stop;
  }
  std::unordered_map<std::string, core::Time> out;
  out.reserve(raw.size());
  for (const auto& [id, stop] : raw) {
    // Ids that differ in raw form can fold into one, such as "News.1" and " news.1", so the later
    // of their stops is kept.
    auto [it, added] = out.try_emplace(lowerText(trimSpace(id)), stop);
    if (!added && stop > it->second) it->second = stop;
  }
  return out;
}

// Optional input of analyze(): a null pointer to it leaves programmes out of the counts. It only
// borrows the programmes, which must outlive the call.
struct ProgrammeFacts {
  std::span<const Programme> programmes;
  core::Time now;
};

CoverageAnalysis analyze(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                         const playlist::DeltaMap& deltas, const CandidateIndex* given,
                         const ProgrammeFacts* facts = nullptr) {
  // The index is only needed for listed gaps; build it on the first one.
  std::optional<CandidateIndex> built;
  auto index = [&]() -> const CandidateIndex& {
    if (given != nullptr) return *given;
    if (!built) built.emplace(guide);
    return *built;
  };
  std::unordered_map<std::string, core::Time> stops;
  if (facts != nullptr) stops = latestStops(facts->programmes);

  CoverageAnalysis a;
  std::unordered_set<std::string> guideIDs;
  guideIDs.reserve(guide.size());
  for (const auto& g : guide) {
    std::string id = lowerText(trimSpace(g.ID));
    if (stops.contains(id)) ++a.ProgrammeChannelCount;
    guideIDs.insert(std::move(id));
  }

  a.ChannelCount = static_cast<std::int64_t>(entries.size());
  a.GuideChannelCount = static_cast<std::int64_t>(guide.size());

  // Names per lower-cased id, in entry order; ids kept in first-seen order.
  std::unordered_map<std::string, std::vector<std::string>> namesByID;
  auto addGap = [&](const playlist::Entry& e, std::string_view current, CoverageGapReason reason) {
    // Counted before the cap, so 60 gaps raise GapCount by 60 while 50 are listed.
    ++a.GapCount;
    // Only listed gaps carry candidates, so only they are searched.
    if (a.Gaps.size() >= kMaxListedGaps) return;
    a.Gaps.push_back(CoverageGap{e.ContentID, e.Name, e.Group, std::string(current), reason, findCandidates(index(), e)});
  };

  for (const auto& e : entries) {
    const playlist::Delta* d = nullptr;
    if (auto it = deltas.find(e.ContentID); it != deltas.end()) d = &it->second;
    // Hidden entries drop out here, counted in ChannelCount alone, so they affect neither the
    // match rate nor the gaps and duplicates.
    if (d != nullptr && d->Hidden.value_or(false)) continue;
    ++a.VisibleChannelCount;

    // An EpgID set on the delta wins even when it is blank, so it can turn an entry with a good
    // TvgID into a MissingEpgID gap.
    std::string_view inForce = d != nullptr && d->EpgID ? std::string_view(*d->EpgID) : std::string_view(e.TvgID);
    std::string_view id = trimSpace(inForce);
    if (id.empty()) {
      ++a.MissingEpgIDCount;
      addGap(e, {}, CoverageGapReason::MissingEpgID);
      continue;
    }
    std::string lower = lowerText(id);
    bool matched = guideIDs.contains(lower);
    if (facts != nullptr) {
      auto it = stops.find(lower);
      // The stop must lie strictly after now, so a programme ending at now does not count. This is
      // separate from matched: an id with programmes counts even if the guide lists no such
      // channel.
      if (it != stops.end() && it->second > facts->now) ++a.WithProgrammesCount;
    }
    namesByID[std::move(lower)].push_back(e.Name);
    if (matched) {
      ++a.MatchedChannelCount;
    } else {
      ++a.IDMissingFromGuideCount;
      addGap(e, id, CoverageGapReason::IDMissingFromGuide);
    }
  }

  std::vector<std::string_view> dupIDs;
  for (const auto& [id, names] : namesByID) {
    if (names.size() > 1) dupIDs.push_back(id);
  }
  // Hash map order is unspecified; sorting makes the listed 25 the same for the same input. The
  // views stay valid because only the name vectors are moved out below, not the keys.
  std::sort(dupIDs.begin(), dupIDs.end());
  a.DuplicateEpgIDCount = static_cast<std::int64_t>(dupIDs.size());
  for (std::size_t i = 0; i < dupIDs.size() && i < kMaxListedDuplicates; ++i) {
    auto& names = namesByID.find(std::string(dupIDs[i]))->second;
    a.Duplicates.push_back(CoverageDuplicate{std::string(dupIDs[i]), std::move(names)});
  }
  // 6 matched of 8 visible gives 0.75; with nothing visible the rate is 0, not a division by zero.
  a.MatchRate = a.VisibleChannelCount == 0
                    ? 0
                    : static_cast<double>(a.MatchedChannelCount) / static_cast<double>(a.VisibleChannelCount);
  return a;
}

}  // namespace

CoverageAnalysis AnalyzeEpgCoverage(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                    const playlist::DeltaMap& deltas) {
  return analyze(entries, guide, deltas, nullptr);
}

// Repeats the hiding, id and matching rules of analyze(), so a change to one has to be made in the
// other, or this list no longer agrees with GapCount.
std::vector<CoverageGap> ListCoverageGaps(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                          const playlist::DeltaMap& deltas) {
  std::unordered_set<std::string> guideIDs;
  guideIDs.reserve(guide.size());
  for (const auto& g : guide) guideIDs.insert(lowerText(trimSpace(g.ID)));
  std::vector<CoverageGap> gaps;
  for (const auto& e : entries) {
    const playlist::Delta* d = nullptr;
    if (auto it = deltas.find(e.ContentID); it != deltas.end()) d = &it->second;
    if (d != nullptr && d->Hidden.value_or(false)) continue;
    std::string_view inForce = d != nullptr && d->EpgID ? std::string_view(*d->EpgID) : std::string_view(e.TvgID);
    std::string_view id = trimSpace(inForce);
    if (id.empty()) {
      gaps.push_back(CoverageGap{e.ContentID, e.Name, e.Group, {}, CoverageGapReason::MissingEpgID, {}});
    } else if (!guideIDs.contains(lowerText(id))) {
      gaps.push_back(CoverageGap{e.ContentID, e.Name, e.Group, std::string(id), CoverageGapReason::IDMissingFromGuide, {}});
    }
  }
  return gaps;
}

CoverageAnalysis AnalyzeEpgCoverage(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                    const playlist::DeltaMap& deltas, const CandidateIndex& index) {
  return analyze(entries, guide, deltas, &index);
}

CoverageAnalysis AnalyzeEpgCoverage(std::span<const playlist::Entry> entries, std::span<const GuideChannel> guide,
                                    const playlist::DeltaMap& deltas, std::span<const Programme> programmes,
                                    core::Time now) {
  const ProgrammeFacts facts{programmes, now};
  return analyze(entries, guide, deltas, nullptr, &facts);
}

}  // namespace veltrano::epg
