/*
 * Lays the stored preset's numbers over a copy of the deltas and notes for the numbered channels
 * whether the number is manual or comes from the preset. The store is read on each call, and a
 * read that fails is logged and handled like an absent preference, so a merge has no error to hand
 * back. The hook wraps this merge in the signature that the view build calls with its deltas and
 * entries.
 */
#include "lineup/numbering_merge.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/quote.h"

namespace veltrano::lineup {

using playlist::DeltaMap;
using playlist::Entry;

const numbering::Market* numberingMarket(store::Store& db, const numbering::Catalogue& catalogue) {
  auto id = db.NumberingMarket();
  if (!id) {
    core::logf("numberingMarket: failed to load market: {} (local stations stay unnumbered)", id.error());
    return nullptr;
  }
  if (id->empty()) return nullptr;
  return catalogue.marketByID(*id);
}

std::pair<DeltaMap, NumberSources> mergeNumberingPresetIntoDeltas(store::Store& db,
                                                                  const numbering::Catalogue& catalogue,
                                                                  const DeltaMap& deltas,
                                                                  const std::vector<Entry>& entries) {
  NumberSources sources;
  // Manual sources are gathered first, so each early return below still reports them beside the
  // unchanged deltas.
  for (const auto& [id, d] : deltas) {
    if (d.ChannelNumber.has_value()) sources.emplace(id, "manual");
  }

  auto stored = db.NumberingPreset();
  if (!stored) {
    core::logf("mergeNumberingPresetIntoDeltas: failed to load numbering preset: {} (skipping)", stored.error());
    return {deltas, std::move(sources)};
  }
  if (stored->empty() || *stored == "source") return {deltas, std::move(sources)};
  const numbering::Preset* preset = catalogue.presetByID(*stored);
  if (preset == nullptr) {
    core::logf("mergeNumberingPresetIntoDeltas: unknown numbering preset {} (skipping)", core::quote(*stored));
    return {deltas, std::move(sources)};
  }

  // The new numbers may depend on names the household changed, so Assign gets the display names
  // from the deltas beside the entries themselves.
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<std::string> manual;
  for (const auto& [id, d] : deltas) {
    if (d.DisplayName.has_value()) names.emplace(id, *d.DisplayName);
    if (d.ChannelNumber.has_value()) manual.insert(id);
  }
  auto assigned = preset->Assign(entries, names, manual, numberingMarket(db, catalogue));

  DeltaMap out = deltas;
  out.reserve(deltas.size() + assigned.numbers.size());
  sources.reserve(sources.size() + assigned.numbers.size());
  // out[id] creates a delta for a channel without edits, and the number is then its one set field.
  for (auto& [id, number] : assigned.numbers) {
    out[id].ChannelNumber = number;
    sources.insert_or_assign(id, "preset");
  }
  return {std::move(out), std::move(sources)};
}

decltype(ViewHooks::mergeNumbering) numberingMergeHook(store::Store& db, const numbering::Catalogue& catalogue) {
  return [&db, &catalogue](const DeltaMap& deltas, const std::vector<Entry>& entries) {
    return mergeNumberingPresetIntoDeltas(db, catalogue, deltas, entries);
  };
}

}  // namespace veltrano::lineup
