// A small catalogue with the shapes of the shipped one: a Sky-like preset
// with regional and timeshift variants, a strict preset with local markets,
// and a couple of country presets for suggestions.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "numbering/catalogue.h"

namespace veltrano::numbering::testing {

// Rules are tried in array order, so the narrow ones must stay above the broad ones. "BBC One
// Yorkshire & Lincs" satisfies 955, 954 and 101 alike and gets 955 only because that rule is
// listed first. In us-directv the order is deliberately the other way round: 202 for "cnn" stands
// before 358 for "cnn international", so the longer name reaches 358 only if the strict check
// turns 202 down. Presets without "unmatchedStart" exercise the default of 1000, and "source" has
// no rules at all.
inline constexpr const char* kFixturePresets = R"json({
 "version": 2,
 "presets": [
  {"id": "source", "label": "Use playlist numbers", "detail": "Keep.", "rules": []},
  {"id": "austria-familiar", "label": "Austria familiar numbers", "country": "AT", "detail": "d",
   "locales": ["de-at"], "countryDefault": true,
   "rules": [
    {"channelNumber": 1, "match": {"any": ["orf 1", "orf eins"]}},
    {"channelNumber": 3, "match": {"all": ["atv"], "none": ["atv 2"]}},
    {"channelNumber": 8, "match": {"all": ["atv 2"]}}]},
  {"id": "gb-sky", "label": "Sky UK-style numbers", "country": "GB", "platform": "sky", "detail": "d",
   "locales": ["en-gb"], "countryDefault": true, "unmatchedStart": 1000, "aliases": ["uk-familiar"],
   "exclude": ["us", "usa", "de", "fr"],
   "rules": [
    {"channelNumber": 955, "match": {"all": ["bbc one", "yorkshire"], "any": ["lincs", "lincolnshire"]}},
    {"channelNumber": 954, "match": {"all": ["bbc one"], "any": ["yorks", "yorkshire"]}},
    {"channelNumber": 961, "match": {"all": ["bbc one", "south"], "none": ["south east", "south west"]}},
    {"channelNumber": 203, "match": {"all": ["itv 1", "plus 1"]}},
    {"channelNumber": 204, "match": {"all": ["channel 4", "plus 1"]}},
    {"channelNumber": 101, "match": {"all": ["bbc one"], "none": ["plus 1"]}},
    {"channelNumber": 103, "match": {"all": ["itv 1"], "none": ["plus 1"]}},
    {"channelNumber": 104, "match": {"all": ["channel 4"], "none": ["plus 1"]}},
    {"channelNumber": 106, "match": {"any": ["sky one", "sky max"]}},
    {"channelNumber": 401, "match": {"all": ["sky sports"], "any": ["main event"]}}]},
  {"id": "netherlands-familiar", "label": "Netherlands familiar numbers", "country": "NL", "detail": "d",
   "locales": ["nl-nl"], "countryDefault": true,
   "rules": [{"channelNumber": 1, "match": {"all": ["npo 1"]}}]},
  {"id": "belgium-flanders-familiar", "label": "Belgium Flanders familiar numbers", "country": "BE",
   "region": "Flanders", "detail": "d", "locales": ["nl-be"],
   "rules": [{"channelNumber": 1, "match": {"all": ["vrt 1"]}}]},
  {"id": "us-directv", "label": "DIRECTV-style numbers (US)", "country": "US", "platform": "directv",
   "detail": "d", "locales": ["en-us", "es-us"], "countryDefault": true, "unmatchedStart": 10000,
   "aliases": ["usa-familiar"], "exclude": ["uk", "gb", "de"], "localMarkets": "us", "strict": true,
   "rules": [
    {"channelNumber": 202, "match": {"all": ["cnn"], "none": ["plus 1"]}},
    {"channelNumber": 358, "match": {"all": ["cnn international"], "none": ["plus 1"]}},
    {"channelNumber": 221, "match": {"all": ["cbs sports network"], "none": ["plus 1"]}}]},
  {"id": "south-africa-familiar", "label": "South Africa familiar numbers", "country": "ZA", "detail": "d",
   "locales": ["en-za"], "countryDefault": true,
   "rules": [{"channelNumber": 1, "match": {"all": ["sabc 1"]}}]}
 ]
})json";

// The stations differ in the fields that are optional: WHO is marked ambiguous, while KCCI and
// KRBC name no primary network. WPIX lists abc as a second network next to WABC, whose primary it
// is, so a lookup for ABC in New York has two stations carrying the network and the tests still
// expect 7. Call signs must stay in one market each, because a test asks for KRBC in New York and
// expects no match.
inline constexpr const char* kFixtureMarkets = R"json({
 "version": 1, "asOf": "2026-06", "sources": ["fixture"],
 "markets": [
  {"id": "new-york-ny", "name": "New York City, NY", "state": "NY", "stations": [
    {"callSign": "WCBS", "channel": 2, "networks": ["cbs"], "primary": "cbs"},
    {"callSign": "WNBC", "channel": 4, "networks": ["nbc", "cozi tv"], "primary": "nbc"},
    {"callSign": "WNYW", "channel": 5, "networks": ["fox"], "primary": "fox"},
    {"callSign": "WABC", "channel": 7, "networks": ["abc"], "primary": "abc"},
    {"callSign": "WPIX", "channel": 11, "networks": ["cw", "abc"], "primary": "cw"}]},
  {"id": "des-moines-ia", "name": "Des Moines, IA", "state": "IA", "stations": [
    {"callSign": "WHO", "channel": 13, "networks": ["nbc"], "primary": "nbc", "ambiguous": true},
    {"callSign": "KCCI", "channel": 8, "networks": ["cbs", "metv"]}]},
  {"id": "abilene-tx", "name": "Abilene, TX", "state": "TX", "stations": [
    {"callSign": "KRBC", "channel": 9, "networks": ["nbc"]},
    {"callSign": "KTAB", "channel": 32, "networks": ["cbs", "telemundo"], "primary": "cbs"}]}
 ]
})json";

// The catalogue is parsed on the first call and then shared by every test in the program, so
// references to its presets and markets stay valid between calls. It is const because a change
// made by one test would show up in the others.
inline const Catalogue& fixture() {
  static const std::unique_ptr<const Catalogue> c = [] {
    auto r = Catalogue::Parse(kFixturePresets, kFixtureMarkets);
    // The parser's message is recorded here because an error in the JSON above is otherwise hard
    // to trace from the test that happened to call first.
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : nullptr;
  }();
  return *c;
}

}  // namespace veltrano::numbering::testing
