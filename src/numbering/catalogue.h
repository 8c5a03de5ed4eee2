// The numbering catalogue: presets that renumber live channels like a
// familiar platform, and the US local-market table for local stations.
//
// A Catalogue is parsed once from its two JSON documents and is read-only
// afterwards; every const member may be used from any thread without locking.
// Presets and markets keep pointers into their catalogue, so a Catalogue is
// neither copied nor moved (Parse hands it out behind a unique_ptr).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "playlist/model.h"

namespace re2 {
class RE2;
}

namespace veltrano::numbering {

class Catalogue;

// Transparent hashing so string_view keys need no temporary strings.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Terms as stored in the document; a term is a phrase of one or more words.
struct MatchRule {
  std::vector<std::string> All;
  std::vector<std::string> Any;
  std::vector<std::string> None;
};

struct Rule {
  std::int64_t ChannelNumber = 0;
  MatchRule Match;
};

// A rule with every term normalized. An empty term is kept and never matches.
struct normalizedRule {
  std::int64_t number = 0;
  std::vector<std::string> all;
  std::vector<std::string> any;
  std::vector<std::string> none;

  // padded = " " + normalized text + " ". Every all term contained, no none
  // term contained, and at least one any term contained when any is non-empty.
  bool matches(std::string_view padded) const noexcept;
  // True when every word of the normalized text is a word of a contained all
  // or any term, or a strict filler word.
  bool coversAll(std::string_view normalized, std::string_view padded) const;
};

struct Station {
  std::string CallSign;
  std::int64_t Channel = 0;
  std::vector<std::string> Networks;
  std::string Primary;
  // The call sign is also an ordinary word: it needs further evidence.
  bool Ambiguous = false;
};

struct Market {
  std::string ID;
  std::string Name;
  std::string State;
  std::vector<Station> Stations;

  // Derived at load: the words of the normalized name, and compacted network
  // name -> channel number (a network's primary station first).
  TextSet tokens;
  TextMap<std::int64_t> networks;
};

// (number, matched) of a hint; for localHint `matched` means "found", and a
// found hint may carry 0 (a known station of another market).
struct Hint {
  std::int64_t number = 0;
  bool matched = false;
  bool operator==(const Hint&) const = default;
};

// What Assign gives: a number for every live, not manually numbered entry.
struct Assignment {
  std::unordered_map<std::string, std::int64_t> numbers;  // content id -> number
  int matched = 0;
  int unmatched = 0;
};

struct Preset {
  std::string ID;
  std::string Label;
  std::string Country;
  std::string Region;
  std::string Platform;
  std::string Detail;
  std::vector<std::string> Locales;
  bool CountryDefault = false;
  std::int64_t UnmatchedStart = 0;
  std::vector<std::string> Aliases;
  std::vector<std::string> Exclude;
  std::string LocalMarkets;
  bool Strict = false;
  std::string AsOf;
  std::vector<std::string> Sources;
  std::vector<Rule> Rules;

  // Derived at load: the rules with normalized terms (same order as Rules)
  // and the compiled exclusion pattern (null when Exclude is empty).
  std::vector<normalizedRule> normalized;
  std::shared_ptr<const re2::RE2> excludeRe;

  // True when the raw name starts with an exclusion term followed by one of
  // ":", "|", "]", ")", "-" (after any leading punctuation), e.g. "UK: ...".
  bool excluded(std::string_view raw) const;

  // The number for a raw channel text: exclusion, then local stations (for
  // presets with LocalMarkets; market may be null), then the rules.
  Hint hintText(std::string_view raw, const Market* market) const;

  // The first rule (in priority order) that matches the normalized text; for
  // strict presets the rule must also cover every word.
  Hint hintNormalized(std::string_view normalized) const;

  // The same answer as hintNormalized by trying every rule in order; the
  // reference the indexed search is checked against.
  Hint hintNormalizedLinear(std::string_view normalized) const;

  // Numbers the live entries in playlist order. Text per entry: display name
  // (from displayNames by content id, else Name) + " " + TvgName + " " +
  // TvgID (without its country label). Unmatched entries count up from
  // unmatchedStart(), and so do, for a platform preset, the entries that name
  // another country (see foreignTo). Entries of other types and those in
  // `manual` get nothing.
  Assignment Assign(std::span<const playlist::Entry> entries,
                    const std::unordered_map<std::string, std::string>& displayNames,
                    const std::unordered_set<std::string>& manual, const Market* market) const;

  // Country and Region joined by a space (the label when both are empty).
  std::string regionLabel() const;
  // UnmatchedStart, or 1000 when it is 0 or less.
  std::int64_t unmatchedStart() const noexcept;

 private:
  friend class Catalogue;
  // Buffers reused across the channels of one Assign or suggestion, so
  // matching a name allocates nothing once they have grown.
  struct Scratch {
    std::string folded;
    std::string padded;
    std::vector<std::string_view> words;
    std::vector<std::uint32_t> candidates;
  };
  bool ruleAccepts(const normalizedRule& r, std::string_view normalized, std::string_view padded) const;
  // Expects s.words to hold the words of `normalized`.
  Hint hintWords(std::string_view normalized, Scratch& s) const;
  Hint hintFolded(std::string_view normalized, const Market* market, Scratch& s) const;
  Hint hintRaw(std::string_view raw, const Market* market, Scratch& s) const;

  const Catalogue* catalogue_ = nullptr;
  // Rule positions by one word each candidate text must contain (the rarest
  // word of an all term, or a word of every any term); `alwaysTry_` holds the
  // rules that need no word at all. Sorted ascending per key.
  TextMap<std::vector<std::uint32_t>> byWord_;
  std::vector<std::uint32_t> alwaysTry_;
};

// A number a preset gives to more than one channel, with their names in
// playlist order.
struct SharedNumber {
  std::int64_t number = 0;
  std::vector<std::string> names;
  bool operator==(const SharedNumber&) const = default;
};

// The numbers below `below` (the unmatched start) that `a` gave to more than
// one entry, ascending. Names are the display names where given, else Name.
std::vector<SharedNumber> sharedNumbers(const Assignment& a, std::span<const playlist::Entry> entries,
                                        const std::unordered_map<std::string, std::string>& displayNames,
                                        std::int64_t below);

struct MarketSummary {
  std::string id;
  std::string name;
  std::int64_t stations = 0;
  bool operator==(const MarketSummary&) const = default;
};

struct Suggestion {
  std::string presetId;
  std::string label;
  std::string reason;
  std::string confidence;  // "high" or "medium"
  bool operator==(const Suggestion&) const = default;
};

// JSON forms: {"id","name","stations"} and {"presetId","label","reason","confidence"}.
void to_json(nlohmann::ordered_json& j, const MarketSummary& m);
void to_json(nlohmann::ordered_json& j, const Suggestion& s);

// A (market, station) pair of the call-sign table.
struct StationRef {
  const Market* market;
  const Station* station;
};

// True when some word is "us" or "usa", the station's channel number in
// decimal, or the compacted name of one of its networks.
bool hasStationEvidence(std::span<const std::string_view> words, const Station& station);

class Catalogue {
 public:
  // Parses the market document, then the preset document. Errors carry the
  // start-up texts "numbering: invalid embedded us-markets.json: %v" and
  // "numbering: invalid embedded presets.json: %v".
  static core::Result<std::unique_ptr<const Catalogue>> Parse(std::string_view presetsJson,
                                                              std::string_view marketsJson);

  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  int presetsVersion() const noexcept { return presetsVersion_; }
  int marketsVersion() const noexcept { return marketsVersion_; }
  const std::string& marketsAsOf() const noexcept { return marketsAsOf_; }
  const std::vector<std::string>& marketsSources() const noexcept { return marketsSources_; }

  // Every preset in catalogue order ("source" included).
  const std::vector<Preset>& presets() const noexcept { return presets_; }
  // Presets by id or alias; null when unknown.
  const Preset* presetByID(std::string_view idOrAlias) const;
  // Markets by id; null when unknown.
  const Market* marketByID(std::string_view id) const;
  // Markets of a catalogue key ("us") in document order; empty when unknown.
  std::span<const Market* const> marketsByCountry(std::string_view key) const;
  // (market, station) pairs of a lower-case call sign, in document order.
  std::span<const StationRef> stationsByCallSign(std::string_view lowerCallSign) const;

  // A local station in a normalized text: a call sign (the given market's
  // channel, or 0 when the station belongs elsewhere or market is null), else
  // the market's network named by the leftover words.
  Hint localHint(std::string_view normalized, const Market* market) const;

  // One summary per market of the key, by name ascending.
  std::vector<MarketSummary> Markets(std::string_view key) const;

  // A preset suggested by the playlist's channel texts and the browser's
  // languages, or none.
  std::optional<Suggestion> Suggest(std::span<const std::string> languages,
                                    std::span<const std::string> texts) const;
  std::optional<Suggestion> suggestFromPlaylist(std::span<const std::string> texts) const;
  std::optional<Suggestion> suggestFromLocales(std::span<const std::string> languages) const;

 private:
  friend struct Preset;
  Catalogue() = default;
  Hint localHintWords(std::span<const std::string_view> words, const Market* market) const;
  core::Result<void> loadMarkets(const nlohmann::json& doc);
  core::Result<void> loadPresets(const nlohmann::json& doc);

  int presetsVersion_ = 0;
  int marketsVersion_ = 0;
  std::string marketsAsOf_;
  std::vector<std::string> marketsSources_;
  std::vector<Preset> presets_;
  std::vector<std::unique_ptr<Market>> markets_;
  TextMap<const Preset*> presetsByID_;
  TextMap<std::vector<const Market*>> marketsByCountry_;
  TextMap<const Market*> marketsByID_;
  TextMap<std::vector<StationRef>> stationsByCallSign_;
  // Lengths of the call-sign keys, so most words skip the table lookup.
  std::size_t callSignMin_ = 0;
  std::size_t callSignMax_ = 0;
};

// The shipped catalogue, parsed on first use (thread-safe); the same error on
// every call when a document is invalid. The server calls it at start-up and
// stops with the error's text when it fails.
core::Result<const Catalogue*> Load();

// The documents compiled into the program.
std::string_view embeddedPresetsJson();
std::string_view embeddedMarketsJson();

}  // namespace veltrano::numbering
