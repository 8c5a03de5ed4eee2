/*
 * Matches channel texts against a preset's rules and numbers the live entries of a playlist.
 * Assign builds one text per entry, and hintRaw takes it through exclusion, folding, the local
 * market lookup and finally hintWords, where a word index picks candidate rules and the earliest
 * accepting rule wins. Entries without a match get consecutive numbers from unmatchedStart.
 * Scratch carries reusable buffers through these steps, and its `words` must be split from the
 * same normalized text before hintWords runs.
 */
#include <algorithm>
#include <array>
#include <map>

#include <re2/re2.h>

#include "numbering/catalogue.h"
#include "numbering/country.h"
#include "numbering/normalize.h"

namespace veltrano::numbering {
namespace {

// Words a strict rule may leave unexplained: quality, feed and generic words.
constexpr std::array<std::string_view, 13> kStrictFillerWords = {
    "us", "usa", "hd", "fhd", "uhd", "sd", "4k", "hevc", "east", "west", "tv", "channel", "network"};

bool isStrictFiller(std::string_view w) {
  return std::find(kStrictFillerWords.begin(), kStrictFillerWords.end(), w) != kStrictFillerWords.end();
}

// The outer spaces let the first and last words pass containsTerm's border test.
std::string padded(std::string_view normalized) {
  std::string p;
  p.reserve(normalized.size() + 2);
  p += ' ';
  p += normalized;
  p += ' ';
  return p;
}

}  // namespace

// An empty `any` asks for nothing, while an empty term inside `all` makes the rule fail, because
// containsTerm rejects empty terms.
bool normalizedRule::matches(std::string_view padded) const noexcept {
  for (const auto& t : all) {
    if (!containsTerm(padded, t)) return false;
  }
  for (const auto& t : none) {
    if (containsTerm(padded, t)) return false;
  }
  if (any.empty()) return true;
  return std::any_of(any.begin(), any.end(), [&](const auto& t) { return containsTerm(padded, t); });
}

// Gathers the words of the `all` and `any` terms found in the text, then requires each remaining
// word to be filler. With the term "fox news", "fox news hd" passes because "hd" is filler, but
// "fox news radio" fails on "radio".
bool normalizedRule::coversAll(std::string_view normalized, std::string_view padded) const {
  std::vector<std::string_view> covered;
  for (const auto* terms : {&all, &any}) {
    for (const auto& t : *terms) {
      if (!containsTerm(padded, t)) continue;
      auto ws = splitWords(t);
      covered.insert(covered.end(), ws.begin(), ws.end());
    }
  }
  for (auto w : splitWords(normalized)) {
    if (isStrictFiller(w)) continue;
    if (std::find(covered.begin(), covered.end(), w) == covered.end()) return false;
  }
  return true;
}

// The pattern sees the raw text, with its case and punctuation; without a pattern nothing is
// excluded.
bool Preset::excluded(std::string_view raw) const {
  return excludeRe != nullptr && RE2::PartialMatch(raw, *excludeRe);
}

bool Preset::ruleAccepts(const normalizedRule& r, std::string_view normalized, std::string_view padded) const {
  return r.matches(padded) && (!Strict || r.coversAll(normalized, padded));
}

// Walks the rules in stored order without the word index. hintWords keeps the same order by
// sorting its candidates.
Hint Preset::hintNormalizedLinear(std::string_view normalized) const {
  std::string p = padded(normalized);
  for (const auto& r : this->normalized) {
    if (ruleAccepts(r, normalized, p)) return {r.number, true};
  }
  return {};
}

Hint Preset::hintNormalized(std::string_view normalized) const {
  Scratch s;
  splitWordsInto(normalized, s.words);
  return hintWords(normalized, s);
}

Hint Preset::hintWords(std::string_view normalized, Scratch& s) const {
  auto& candidates = s.candidates;
  // Candidates are positions in the rule list. These are tried whatever words the text has; the
  // index adds the others, and ruleAccepts still makes the decision.
  candidates.assign(alwaysTry_.begin(), alwaysTry_.end());
  const auto& words = s.words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A repeated word would only add the same rules again.
    if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i), words[i]) !=
        words.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    auto it = byWord_.find(words[i]);
    if (it != byWord_.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  }
  if (candidates.empty()) return {};
  // Words add their rules in text order, so sorting restores rule order, on which the choice of
  // winner depends: 7, 2, 7 becomes 2, 7 and rule 2 is tried first. unique() also needs equal
  // values side by side.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  s.padded.assign(1, ' ');
  s.padded += normalized;
  s.padded += ' ';
  for (std::uint32_t i : candidates) {
    // The parameter `normalized` hides the member of that name, hence `this->`.
    const auto& r = this->normalized[i];
    if (ruleAccepts(r, normalized, s.padded)) return {r.number, true};
  }
  return {};
}

Hint Preset::hintText(std::string_view raw, const Market* market) const {
  Scratch s;
  return hintRaw(raw, market, s);
}

Hint Preset::hintRaw(std::string_view raw, const Market* market, Scratch& s) const {
  if (excluded(raw)) return {};
  normalizeInto(raw, s.folded);
  return hintFolded(s.folded, market, s);
}

Hint Preset::hintFolded(std::string_view normalized, const Market* market, Scratch& s) const {
  splitWordsInto(normalized, s.words);
  if (!LocalMarkets.empty() && catalogue_ != nullptr) {
    // A station found in another market stops here on purpose: its name would
    // otherwise match a national rule and take a wrong number.
    Hint local = catalogue_->localHintWords(s.words, market);
    // A match with number 0 comes back as unmatched without trying the national rules, so Assign
    // places the station among the unmatched.
    if (local.matched) return {local.number, local.number > 0};
  }
  return hintWords(normalized, s);
}

Assignment Preset::Assign(std::span<const playlist::Entry> entries,
                          const std::unordered_map<std::string, std::string>& displayNames,
                          const std::unordered_set<std::string>& manual, const Market* market) const {
  Assignment out;
  out.numbers.reserve(entries.size());
  // Foreign and unmatched entries draw from this one counter, so together they keep playlist
  // order: from 1000, a foreign entry takes 1000 and the next unmatched one 1001.
  std::int64_t next = unmatchedStart();
  std::string text;
  Scratch scratch;
  for (const auto& e : entries) {
    // Skipped entries get no number here and count as neither matched nor unmatched.
    if (e.ContentType != playlist::ContentType::Live || manual.contains(e.ContentID)) continue;
    // A platform numbers its own country's channels only; another country's
    // channel of the same name sorts with the unmatched ones.
    if (!Platform.empty() && foreignTo(e, Country)) {
      out.numbers[e.ContentID] = next++;
      ++out.unmatched;
      continue;
    }
    auto name = displayNames.find(e.ContentID);
    // A term may match in the shown name, the guide name or the guide id. In a Strict preset the
    // words of all three must be covered.
    text.assign(name != displayNames.end() ? name->second : e.Name);
    text += ' ';
    text += e.TvgName;
    text += ' ';
    text += guideIDWithoutCountry(e.TvgID);
    Hint h = hintRaw(text, market, scratch);
    if (h.matched) {
      out.numbers[e.ContentID] = h.number;
      ++out.matched;
    } else {
      out.numbers[e.ContentID] = next++;
      ++out.unmatched;
    }
  }
  return out;
}

// The ordered map yields shared numbers in ascending order, with names in playlist order. Numbers
// at or above `below` are ignored, which lets a caller leave out a high range.
std::vector<SharedNumber> sharedNumbers(const Assignment& a, std::span<const playlist::Entry> entries,
                                        const std::unordered_map<std::string, std::string>& displayNames,
                                        std::int64_t below) {
  std::map<std::int64_t, std::vector<std::string>> byNumber;
  for (const auto& e : entries) {
    auto it = a.numbers.find(e.ContentID);
    if (it == a.numbers.end() || it->second >= below) continue;
    auto name = displayNames.find(e.ContentID);
    byNumber[it->second].push_back(name != displayNames.end() ? name->second : e.Name);
  }
  std::vector<SharedNumber> out;
  for (auto& [number, names] : byNumber) {
    if (names.size() > 1) out.push_back({number, std::move(names)});
  }
  return out;
}

std::string Preset::regionLabel() const {
  if (Country.empty() && Region.empty()) return Label;
  if (Country.empty()) return Region;
  if (Region.empty()) return Country;
  return Country + " " + Region;
}

std::int64_t Preset::unmatchedStart() const noexcept { return UnmatchedStart > 0 ? UnmatchedStart : 1000; }

}  // namespace veltrano::numbering
