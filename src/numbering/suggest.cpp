/*
 * Proposes a preset from channel names, from the user's locales, or from both. Suggest runs both
 * searches: a high-confidence playlist result wins outright, a medium one is raised to high when
 * the locale names the same preset, and otherwise the locale's answer is preferred if there is
 * one.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "numbering/catalogue.h"
#include "numbering/normalize.h"

namespace veltrano::numbering {
namespace {

// Enough channels to recognise a line-up without scanning huge playlists.
constexpr std::size_t kMaxSuggestTexts = 3000;

using core::equalFoldAscii;
using core::lowerAscii;
using core::trimAscii;

}  // namespace

std::optional<Suggestion> Catalogue::suggestFromPlaylist(std::span<const std::string> texts) const {
  // Each text is folded once and tried against every preset, which gives
  // hintText's answer without normalizing it per preset.
  std::vector<std::string_view> taken;
  // Kept in step with `taken`: exclusion reads the raw text at an index, the rules read the folded
  // text at the same index.
  std::vector<std::string> folded;
  for (const auto& t : texts) {
    if (taken.size() == kMaxSuggestTexts) break;
    if (t.empty()) continue;
    taken.push_back(t);
    folded.push_back(normalize(t));
  }
  const Preset* best = nullptr;
  int bestCount = 0;
  Preset::Scratch scratch;
  for (const auto& p : presets_) {
    if (p.ID == "source") continue;
    int count = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!p.excluded(taken[i]) && p.hintFolded(folded[i], nullptr, scratch).matched) ++count;
    }
    // The strict comparison leaves a tie with the earlier preset.
    if (count > bestCount) {
      best = &p;
      bestCount = count;
    }
  }
  // One match may be chance, so it suggests nothing; two give medium confidence, three or more
  // high.
  if (best == nullptr || bestCount < 2) return std::nullopt;
  return Suggestion{best->ID, best->Label, fmt::format("{} channels look like {}.", bestCount, best->regionLabel()),
                    bestCount >= 3 ? "high" : "medium"};
}

std::optional<Suggestion> Catalogue::suggestFromLocales(std::span<const std::string> languages) const {
  // Each language is tried fully before the next, so a country match for the first beats an exact
  // locale match for the second.
  for (const auto& lang : languages) {
    std::string key = lowerAscii(trimAscii(lang));
    std::replace(key.begin(), key.end(), '_', '-');
    if (key.empty()) continue;
    std::string reason = "Your locale is " + lang + ".";
    for (const auto& p : presets_) {
      for (const auto& loc : p.Locales) {
        if (equalFoldAscii(loc, key)) return Suggestion{p.ID, p.Label, reason, "high"};
      }
    }
    auto dash = key.find('-');
    if (dash == std::string::npos) continue;
    // "de_AT" has become "de-at" and yields "at"; "en-us-posix" yields "us", as anything after the
    // second dash is cut.
    std::string_view country = std::string_view(key).substr(dash + 1);
    country = country.substr(0, country.find('-'));
    for (const auto& p : presets_) {
      if (p.CountryDefault && equalFoldAscii(p.Country, country)) return Suggestion{p.ID, p.Label, reason, "medium"};
    }
  }
  return std::nullopt;
}

std::optional<Suggestion> Catalogue::Suggest(std::span<const std::string> languages,
                                             std::span<const std::string> texts) const {
  std::optional<Suggestion> p = suggestFromPlaylist(texts);
  std::optional<Suggestion> l = suggestFromLocales(languages);
  // When the locales give nothing, `p` is returned as it is, possibly empty.
  if ((p && p->confidence == "high") || !l) return p;
  if (p && p->presetId == l->presetId) {
    p->reason += " Locale agrees with this preset.";
    p->confidence = "high";
    return p;
  }
  return l;
}

}  // namespace veltrano::numbering
