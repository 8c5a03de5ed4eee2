// Which country a channel says it belongs to. A platform's numbers are home
// numbers: a channel that names another country (Belarus's "СТВ", Croatia's
// "STV") must not take the number of the home channel of the same name.
#pragma once

#include <string>
#include <string_view>

#include "playlist/model.h"

namespace veltrano::numbering {

// The upper-case ISO 3166 code of the last dot-separated label of a guide id
// ("STV.by" → "BY", "CNN.us@SD" → "US", "bbc.co.uk" → "GB"), or empty when
// that label is no country code.
std::string countryOfGuideID(std::string_view tvgID);

// True when the channel names a country and none of the countries it names
// is `home` (an upper-case code) or one the home platform carries as its own
// (British channels on Irish platforms). Evidence, each on its own: the
// tvg-country codes, the guide id's last label, and whole words of the group
// title (a code such as "BY", an English or native name such as "Belarus" or
// "Беларусь"). An empty `home` never calls anything foreign.
bool foreignTo(const playlist::Entry& e, std::string_view home);

// The guide id without its country label ("STV.by" → "STV"), so a code such as
// "id" or "it" never reads as a word of the channel's name.
std::string_view guideIDWithoutCountry(std::string_view tvgID);

}  // namespace veltrano::numbering
