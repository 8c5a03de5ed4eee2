/*
 * Parses the market and preset documents and derives the lookup tables that turn a channel text
 * into a channel number. Parse runs loadMarkets and then loadPresets on one fresh Catalogue; each
 * loader first reads its JSON list, then builds tables of pointers into what it read, so the
 * stored lists must not grow or move afterwards. JSON errors gain their key, then the entry's
 * index, then the document's name on the way out. At lookup time, localHintWords tries call signs
 * before network names, using the tables filled by loadMarkets. Load keeps one shipped instance
 * for the whole program.
 */
#include "numbering/catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/text.h"
#include "numbering/normalize.h"

namespace veltrano::numbering {
namespace {

using nlohmann::json;

// Words that say nothing about which network a local channel carries.
constexpr std::array<std::string_view, 15> kLocalIgnoreWords = {
    "us", "usa", "hd", "fhd", "uhd", "sd", "4k", "hevc", "east", "west", "tv", "channel", "the", "local", "affiliate"};

// Compares exactly, so words must already be in lower case.
bool isLocalIgnoreWord(std::string_view w) {
  return std::find(kLocalIgnoreWords.begin(), kLocalIgnoreWords.end(), w) != kLocalIgnoreWords.end();
}

// The empty check is needed because all_of is true for an empty range.
bool allDigits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads an optional member; absent and null keep the default, a value of the
// wrong type throws nlohmann's type_error with the key added.
template <class T>
void member(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    it->get_to(out);
  } catch (const json::exception& e) {
    // Rethrown as a plain runtime_error with the key in front; the loaders catch it and add the
    // position of the entry.
    throw std::runtime_error(fmt::format("{}: {}", key, e.what()));
  }
}

// Calling find on a JSON value that is not an object just finds nothing, so without this check a
// wrongly typed entry would load as one with every member absent.
const json& requireObject(const json& v, std::string_view what) {
  if (!v.is_object()) throw std::runtime_error(fmt::format("{}: not an object", what));
  return v;
}

// Returns a pointer into obj, valid only while the parsed document lives. Absent and null both
// give a null pointer, which callers treat as an empty list.
const json* optionalArray(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::runtime_error(fmt::format("{}: not a list", key));
  return &*it;
}

// Keeps one output per input, even when a term normalizes to nothing: indexRules relies on seeing
// that empty term.
std::vector<std::string> normalizeTerms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const auto& t : terms) out.push_back(normalize(t));
  return out;
}

// For the terms UK and US the alternatives become UK|US, so "[UK] News" fits: the bracket is
// leading punctuation, then comes the term, then a closing delimiter. "UKTV: News" does not,
// because only whitespace may stand between term and delimiter. Quoting makes punctuation inside a
// term match literally.
std::string exclusionPattern(const std::vector<std::string>& terms) {
  std::string alternatives;
  for (const auto& t : terms) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += RE2::QuoteMeta(t);
  }
  return "^\\W*(?:" + alternatives + ")\\s*[:|\\])\\-]";
}

// Chooses, per rule, the words a text must contain for the rule to have a
// chance, so a text only tries the rules its words can satisfy. A rule that
// matches always contains its key words, which keeps the first match equal
// to the plain walk.
void indexRules(const std::vector<normalizedRule>& rules, TextMap<std::vector<std::uint32_t>>& byWord,
                std::vector<std::uint32_t>& alwaysTry) {
  // Counts word occurrences over the all and any terms of this preset. Words of none terms are
  // left out, since a matching text never has to contain them.
  TextMap<int> frequency;
  for (const auto& r : rules) {
    for (const auto* terms : {&r.all, &r.any}) {
      for (const auto& t : *terms) {
        for (auto w : splitWords(t)) ++frequency[std::string(w)];
      }
    }
  }
  // Picks the word with the lowest count, then the longer one, then the earlier one. The list must
  // not be empty, and its words must come from the terms counted above, or the find results could
  // not be dereferenced.
  auto rarest = [&](std::span<const std::string_view> words) {
    std::string_view best = words.front();
    for (auto w : words) {
      int fw = frequency.find(w)->second, fb = frequency.find(best)->second;
      if (fw < fb || (fw == fb && w.size() > best.size())) best = w;
    }
    return best;
  };
  // Walking the rules in ascending order is what leaves the positions under each key sorted.
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    if (!r.all.empty()) {
      if (std::any_of(r.all.begin(), r.all.end(), [](const auto& t) { return t.empty(); })) continue;  // never matches
      std::vector<std::string_view> words;
      for (const auto& t : r.all) {
        auto ws = splitWords(t);
        words.insert(words.end(), ws.begin(), ws.end());
      }
      // One word is enough because a match needs every all term; any terms of the same rule need
      // no key of their own.
      byWord[std::string(rarest(words))].push_back(i);
    } else if (!r.any.empty()) {
      // A match may come through whichever any term is present, so each needs a key. With "fox
      // news" and "fox business" as the only terms, fox counts 2 and the others 1, giving the keys
      // news and business. The set stops two terms with the same rarest word from listing the rule
      // twice.
      TextSet keys;
      for (const auto& t : r.any) {
        if (t.empty()) continue;  // never contained
        auto ws = splitWords(t);
        keys.insert(std::string(rarest(ws)));
      }
      for (const auto& k : keys) byWord[k].push_back(i);
    } else {
      // Rules with neither all nor any terms have no word to be found by.
      alwaysTry.push_back(i);
    }
  }
}

}  // namespace

// ordered_json writes the keys in the order given here, where plain json would sort them.
void to_json(nlohmann::ordered_json& j, const MarketSummary& m) {
  j = nlohmann::ordered_json{{"id", m.id}, {"name", m.name}, {"stations", m.stations}};
}

void to_json(nlohmann::ordered_json& j, const Suggestion& s) {
  j = nlohmann::ordered_json{{"presetId", s.presetId}, {"label", s.label}, {"reason", s.reason}, {"confidence", s.confidence}};
}

bool hasStationEvidence(std::span<const std::string_view> words, const Station& station) {
  // 24 characters hold every 64-bit value: at most 19 digits and a sign.
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), station.Channel);
  std::string_view channel(buf.data(), ec == std::errc() ? static_cast<std::size_t>(end - buf.data()) : 0);
  std::vector<std::string> networks;
  networks.reserve(station.Networks.size());
  // Compacted once up front, since every word is compared with every network. A network counts
  // only when a single word equals its whole compacted name.
  for (const auto& n : station.Networks) networks.push_back(compact(n));
  for (auto w : words) {
    if (w == "us" || w == "usa" || w == channel) return true;
    if (std::find(networks.begin(), networks.end(), w) != networks.end()) return true;
  }
  return false;
}

core::Result<std::unique_ptr<const Catalogue>> Catalogue::Parse(std::string_view presetsJson,
                                                                std::string_view marketsJson) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Catalogue> c(new Catalogue());
  // Turns a parse exception into an error result, then runs the given loader member on the
  // document. The document dies when this returns, so loaders must copy what they keep.
  auto load = [&c](std::string_view text, auto loader) -> core::Result<void> {
    json doc;
    try {
      doc = json::parse(text);
    } catch (const json::exception& e) {
      return core::fail(core::Error(e.what()));
    }
    return ((*c).*loader)(doc);
  };
  if (auto r = load(marketsJson, &Catalogue::loadMarkets); !r) {
    return core::fail(core::wrapf(r.error(), "numbering: invalid embedded us-markets.json: {}", r.error()));
  }
  if (auto r = load(presetsJson, &Catalogue::loadPresets); !r) {
    return core::fail(core::wrapf(r.error(), "numbering: invalid embedded presets.json: {}", r.error()));
  }
  // Only the owning pointer moves; the Catalogue stays at its address, so the pointers stored in
  // its presets and tables remain valid.
  return std::unique_ptr<const Catalogue>(std::move(c));
}

// Works in two phases: reading the document into markets_, then deriving the tables. The index is
// declared outside the try block so the error can name the market being read; it is 0 for errors
// raised before the loop.
core::Result<void> Catalogue::loadMarkets(const json& doc) {
  std::size_t index = 0;
  try {
    requireObject(doc, "document");
    member(doc, "version", marketsVersion_);
    member(doc, "asOf", marketsAsOf_);
    member(doc, "sources", marketsSources_);
    const json* list = optionalArray(doc, "markets");
    // A document without a market list is accepted and leaves every market table empty.
    if (list == nullptr) return {};
    for (; index < list->size(); ++index) {
      const json& m = requireObject((*list)[index], "market");
      // Each market has its own allocation, so its address survives the growth of markets_.
      auto market = std::make_unique<Market>();
      member(m, "id", market->ID);
      member(m, "name", market->Name);
      member(m, "state", market->State);
      if (const json* stations = optionalArray(m, "stations")) {
        for (const json& s : *stations) {
          requireObject(s, "station");
          Station st;
          member(s, "callSign", st.CallSign);
          member(s, "channel", st.Channel);
          member(s, "networks", st.Networks);
          member(s, "primary", st.Primary);
          member(s, "ambiguous", st.Ambiguous);
          // Stations grows only in this phase; the call-sign table takes addresses of its elements
          // later, once it is complete.
          market->Stations.push_back(std::move(st));
        }
      }
      markets_.push_back(std::move(market));
    }
  } catch (const std::exception& e) {
    return core::fail(core::errorf("markets[{}]: {}", index, e.what()));
  }

  for (const auto& mp : markets_) {
    Market& m = *mp;
    m.networks.reserve(2 * m.Stations.size());
    std::string name = normalize(m.Name);
    // localHintWords drops these words from a text, so the market's own name does not hide the
    // network.
    for (auto w : splitWords(name)) m.tokens.insert(std::string(w));
    // A network's primary station wins; otherwise the first station listing it.
    auto consider = [&m](std::string_view network, std::int64_t channel) {
      std::string key = compact(network);
      // try_emplace keeps the value already there, so the order of the two passes below decides
      // which station wins.
      if (!key.empty()) m.networks.try_emplace(key, channel);
      // A key such as "metv" is also stored as "me", because localHintWords drops a separate word
      // "tv" before its lookup. The length check keeps a bare "tv" from becoming an empty key.
      if (key.size() > 2 && key.ends_with("tv")) m.networks.try_emplace(key.substr(0, key.size() - 2), channel);
    };
    // Primaries go first: if a station on 5 merely lists a network and a later one on 9 has it as
    // primary, the network maps to 9.
    for (const auto& st : m.Stations) {
      if (!st.Primary.empty()) consider(st.Primary, st.Channel);
    }
    for (const auto& st : m.Stations) {
      for (const auto& n : st.Networks) consider(n, st.Channel);
    }
    for (const auto& st : m.Stations) {
      std::string key = core::lowerAscii(st.CallSign);
      // Stations sharing a call sign are all kept, in document order.
      stationsByCallSign_[key].push_back({&m, &st});
      // A suffixed call sign ("KARE-TV") is written as two words in names, so
      // its base is what a channel name can show.
      if (auto dash = key.find('-'); dash != std::string::npos && dash > 0) {
        // "kare-tv" is thus reachable under "kare" as well. A dash in first place is skipped, as
        // its base would be empty.
        stationsByCallSign_[key.substr(0, dash)].push_back({&m, &st});
      }
    }
    marketsByCountry_["us"].push_back(&m);
    // For a repeated id the later market replaces the earlier one here.
    marketsByID_[m.ID] = &m;
  }
  for (const auto& [key, refs] : stationsByCallSign_) {
    // Zero means no length recorded yet. Keys "kare-tv" and "kare" give the range 4 to 7.
    callSignMin_ = callSignMin_ == 0 ? key.size() : std::min(callSignMin_, key.size());
    callSignMax_ = std::max(callSignMax_, key.size());
  }
  return {};
}

// Reads and indexes each preset completely before storing it, and registers pointers only once the
// whole list has loaded.
core::Result<void> Catalogue::loadPresets(const json& doc) {
  std::size_t index = 0;
  try {
    requireObject(doc, "document");
    member(doc, "version", presetsVersion_);
    const json* list = optionalArray(doc, "presets");
    if (list != nullptr) presets_.reserve(list->size());
    for (; list != nullptr && index < list->size(); ++index) {
      const json& j = requireObject((*list)[index], "preset");
      Preset p;
      member(j, "id", p.ID);
      member(j, "label", p.Label);
      member(j, "country", p.Country);
      member(j, "region", p.Region);
      member(j, "platform", p.Platform);
      member(j, "detail", p.Detail);
      member(j, "locales", p.Locales);
      member(j, "countryDefault", p.CountryDefault);
      member(j, "unmatchedStart", p.UnmatchedStart);
      member(j, "aliases", p.Aliases);
      member(j, "exclude", p.Exclude);
      member(j, "localMarkets", p.LocalMarkets);
      member(j, "strict", p.Strict);
      member(j, "asOf", p.AsOf);
      member(j, "sources", p.Sources);
      if (const json* rules = optionalArray(j, "rules")) {
        for (std::size_t k = 0; k < rules->size(); ++k) {
          const json& rj = requireObject((*rules)[k], "rule");
          Rule r;
          try {
            member(rj, "channelNumber", r.ChannelNumber);
            auto m = rj.find("match");
            // A rule without a match object keeps three empty term lists and so ends up among the
            // rules that are always tried.
            if (m != rj.end() && !m->is_null()) {
              requireObject(*m, "match");
              member(*m, "all", r.Match.All);
              member(*m, "any", r.Match.Any);
              member(*m, "none", r.Match.None);
            }
          } catch (const std::exception& e) {
            // Adds the rule's position, so the final text names both levels, as in "presets[2]:
            // rules[5]: ...".
            throw std::runtime_error(fmt::format("rules[{}]: {}", k, e.what()));
          }
          p.Rules.push_back(std::move(r));
        }
      }
      for (const auto& r : p.Rules) {
        // Values follow the field order of normalizedRule: number, all, any, none.
        p.normalized.push_back(
            {r.ChannelNumber, normalizeTerms(r.Match.All), normalizeTerms(r.Match.Any), normalizeTerms(r.Match.None)});
      }
      if (!p.Exclude.empty()) {
        RE2::Options opts;
        // Exclusion terms are used as written in the document, not normalized, so the pattern
        // itself has to ignore case.
        opts.set_case_sensitive(false);
        opts.set_log_errors(false);
        // RE2 can be neither copied nor moved; holding it by shared_ptr lets the preset move into
        // the vector.
        auto re = std::make_shared<const RE2>(exclusionPattern(p.Exclude), opts);
        if (!re->ok()) throw std::runtime_error("exclude: " + re->error());
        p.excludeRe = std::move(re);
      }
      // Must run before the preset is moved away on the next line. The index stores positions
      // rather than pointers, so the move does not disturb it.
      indexRules(p.normalized, p.byWord_, p.alwaysTry_);
      presets_.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    return core::fail(core::errorf("presets[{}]: {}", index, e.what()));
  }
  // Addresses are taken only now that presets_ has its final size. Ids and aliases share one
  // table, and a later entry replaces an earlier one with the same key.
  for (auto& p : presets_) {
    p.catalogue_ = this;
    presetsByID_[p.ID] = &p;
    for (const auto& a : p.Aliases) presetsByID_[a] = &p;
  }
  return {};
}

const Preset* Catalogue::presetByID(std::string_view idOrAlias) const {
  auto it = presetsByID_.find(idOrAlias);
  return it == presetsByID_.end() ? nullptr : it->second;
}

const Market* Catalogue::marketByID(std::string_view id) const {
  auto it = marketsByID_.find(id);
  return it == marketsByID_.end() ? nullptr : it->second;
}

std::span<const Market* const> Catalogue::marketsByCountry(std::string_view key) const {
  auto it = marketsByCountry_.find(key);
  if (it == marketsByCountry_.end()) return {};
  // The span views the vector inside the table, so it is valid only as long as the catalogue.
  return it->second;
}

std::span<const StationRef> Catalogue::stationsByCallSign(std::string_view lowerCallSign) const {
  auto it = stationsByCallSign_.find(lowerCallSign);
  if (it == stationsByCallSign_.end()) return {};
  return it->second;
}

Hint Catalogue::localHint(std::string_view normalized, const Market* market) const {
  std::vector<std::string_view> words = splitWords(normalized);
  return localHintWords(words, market);
}

// Looks for a call sign first and ends at the first one accepted, even if that yields 0. Network
// names are tried only when no word is accepted as a call sign.
Hint Catalogue::localHintWords(std::span<const std::string_view> words, const Market* market) const {
  for (auto w : words) {
    if (w.size() < callSignMin_ || w.size() > callSignMax_) continue;
    auto refs = stationsByCallSign(w);
    if (refs.empty()) continue;
    const StationRef& first = refs.front();
    // The first station stored under the call sign decides for all that share it. Without evidence
    // the word is taken as ordinary and the search goes on with the next one.
    if (first.station->Ambiguous && !hasStationEvidence(words, *first.station)) continue;
    for (const auto& ref : refs) {
      // Several markets may share a call sign, so all its entries are searched for the given
      // market.
      if (market != nullptr && ref.market == market) return {ref.station->Channel, true};
    }
    // A station of another market: found, but it has no number here.
    return {0, true};
  }
  // Network names are looked up per market, so without one there is nothing left to try.
  if (market == nullptr) return {};
  std::string key;
  for (auto w : words) {
    // For a market named Chicago, the words "abc 7 chicago hd" lose the number, the market name
    // and the quality mark, leaving "abc".
    if (isLocalIgnoreWord(w) || market->tokens.contains(w) || allDigits(w)) continue;
    key += w;
  }
  if (key.empty()) return {};
  // The leftover words are joined without spaces and must equal a key exactly: "abc news" becomes
  // "abcnews" and does not find "abc".
  auto it = market->networks.find(key);
  if (it == market->networks.end()) return {};
  return {it->second, true};
}

std::vector<MarketSummary> Catalogue::Markets(std::string_view key) const {
  std::vector<MarketSummary> out;
  for (const Market* m : marketsByCountry(key)) {
    out.push_back({m->ID, m->Name, static_cast<std::int64_t>(m->Stations.size())});
  }
  // The stable sort keeps markets of equal name in document order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

core::Result<const Catalogue*> Load() {
  // A function-local static is initialized once, even with concurrent first calls, and it keeps a
  // failure just as it keeps a catalogue. It also owns the catalogue, so callers only borrow the
  // pointer.
  static const core::Result<std::unique_ptr<const Catalogue>> shipped =
      Catalogue::Parse(embeddedPresetsJson(), embeddedMarketsJson());
  if (!shipped) return core::fail(shipped.error());
  return shipped->get();
}

}  // namespace veltrano::numbering
