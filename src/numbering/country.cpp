/*
 * Judges whether a playlist entry belongs to a country other than the home one, using its declared
 * country codes, its guide id's last label and its group title. foreignTo gives each field a
 * Verdict of its own and tests them in that order, so a home country excuses just the field it
 * stands in. Codes resolve through byCode against a fixed table. Group titles are first cut into
 * words by groupWords, then matched as phrases by groupCountries.
 */
#include "numbering/country.h"

#include <algorithm>
#include <array>
#include <vector>

#include <utf8proc.h>

namespace veltrano::numbering {
namespace {

struct Country {
  std::string_view code;  // upper-case ISO 3166 alpha-2
  // Lower-case names as written in group titles, separated by "|": English
  // first, then native forms, with an unaccented spelling where households
  // commonly type one.
  std::string_view names;
};

// The countries whose channels fill public and provider line-ups. Names that
// are also common words or US states ("Georgia", "Jersey", "Jordan") are left
// out on purpose: a wrong "foreign" would cost a home channel its number.
constexpr Country kCountries[] = {
    {"GB", "united kingdom|great britain|britain|england|scotland|wales|northern ireland"},
    {"IE", "ireland|éire|eire"},
    {"US", "united states|usa|america"},
    {"CA", "canada"},
    {"AU", "australia"},
    {"NZ", "new zealand|aotearoa"},
    {"ZA", "south africa"},
    {"DE", "germany|deutschland"},
    {"AT", "austria|österreich|osterreich"},
    {"CH", "switzerland|schweiz|suisse|svizzera"},
    {"FR", "france"},
    {"BE", "belgium|belgië|belgie|belgique"},
    {"NL", "netherlands|holland|nederland"},
    {"LU", "luxembourg"},
    {"IT", "italy|italia"},
    {"ES", "spain|españa|espana"},
    {"PT", "portugal"},
    {"PL", "poland|polska"},
    {"TR", "turkey|türkiye|turkiye"},
    {"AR", "argentina"},
    {"MX", "mexico|méxico"},
    {"BR", "brazil|brasil"},
    {"CL", "chile"},
    {"CO", "colombia"},
    {"PE", "peru|perú"},
    {"VE", "venezuela"},
    {"EC", "ecuador"},
    {"UY", "uruguay"},
    {"PY", "paraguay"},
    {"BO", "bolivia"},
    {"CR", "costa rica"},
    {"DO", "dominican republic|república dominicana|republica dominicana"},
    {"PR", "puerto rico"},
    {"CU", "cuba"},
    {"RU", "russia|россия"},
    {"UA", "ukraine|україна|украина"},
    {"BY", "belarus|беларусь|белоруссия"},
    {"RO", "romania|românia"},
    {"MD", "moldova"},
    {"GR", "greece|ελλάδα|ellada"},
    {"CY", "cyprus|κύπρος"},
    {"SE", "sweden|sverige"},
    {"NO", "norway|norge"},
    {"DK", "denmark|danmark"},
    {"FI", "finland|suomi"},
    {"IS", "iceland|ísland"},
    {"EE", "estonia|eesti"},
    {"LV", "latvia|latvija"},
    {"LT", "lithuania|lietuva"},
    {"HU", "hungary|magyarország|magyarorszag"},
    {"CZ", "czech republic|czechia|česko|cesko"},
    {"SK", "slovakia|slovensko"},
    {"SI", "slovenia|slovenija"},
    {"HR", "croatia|hrvatska"},
    {"RS", "serbia|srbija|србија"},
    {"BA", "bosnia|bosnia and herzegovina|bih"},
    {"ME", "montenegro|crna gora"},
    {"MK", "north macedonia|macedonia|македонија"},
    {"AL", "albania|shqipëri|shqiperia"},
    {"XK", "kosovo"},
    {"BG", "bulgaria|българия"},
    {"IN", "india|bharat"},
    {"PK", "pakistan"},
    {"BD", "bangladesh"},
    {"LK", "sri lanka"},
    {"NP", "nepal"},
    {"AF", "afghanistan"},
    {"IR", "iran"},
    {"IQ", "iraq"},
    {"SA", "saudi arabia|saudi"},
    {"AE", "united arab emirates|uae|emirates"},
    {"QA", "qatar"},
    {"KW", "kuwait"},
    {"BH", "bahrain"},
    {"OM", "oman"},
    {"LB", "lebanon"},
    {"SY", "syria"},
    {"IL", "israel"},
    {"EG", "egypt"},
    {"MA", "morocco|maroc"},
    {"DZ", "algeria|algérie|algerie"},
    {"TN", "tunisia|tunisie"},
    {"LY", "libya"},
    {"NG", "nigeria"},
    {"GH", "ghana"},
    {"KE", "kenya"},
    {"ET", "ethiopia"},
    {"UG", "uganda"},
    {"TZ", "tanzania"},
    {"JP", "japan|日本"},
    {"KR", "south korea|korea|한국"},
    {"CN", "china|中国"},
    {"HK", "hong kong"},
    {"TW", "taiwan"},
    {"SG", "singapore"},
    {"MY", "malaysia"},
    {"ID", "indonesia"},
    {"TH", "thailand|ไทย"},
    {"VN", "vietnam|việt nam"},
    {"PH", "philippines|pilipinas"},
    {"AM", "armenia"},
    {"AZ", "azerbaijan"},
    {"KZ", "kazakhstan|қазақстан|казахстан"},
    {"MT", "malta"},
    {"JM", "jamaica"},
    {"TT", "trinidad"},
};

// Phrases that contain a country's name but name somewhere else; they are
// read first so their words are not taken for the country.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLookalikes = {{
    {"new mexico", "US"},
    {"new south wales", "AU"},
    {"new england", "US"},
    {"latin america", ""},
    {"south america", ""},
    {"north america", ""},
    {"north korea", ""},
}};

// Compares `phrase` with whole parts between bars, not with pieces of them: in "south korea|korea"
// the phrase "korea" matches the second part, while "south" matches nothing. The last part has no
// bar after it, so `names` becomes empty there and the loop ends.
bool namesContain(std::string_view names, std::string_view phrase) {
  while (!names.empty()) {
    auto bar = names.find('|');
    if (names.substr(0, bar) == phrase) return true;
    names = bar == std::string_view::npos ? std::string_view{} : names.substr(bar + 1);
  }
  return false;
}

// The comparison is exact, so callers pass capitals. "UK" is not an ISO code and has no table row,
// hence the switch to "GB". Null means the code is not in the table, even if ISO defines it. The
// returned pointer refers to a static table and does not expire.
const Country* byCode(std::string_view upper) {
  if (upper == "UK") upper = "GB";
  for (const auto& c : kCountries) {
    if (c.code == upper) return &c;
  }
  return nullptr;
}

// Changes a-z alone, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Irish platforms carry the British channels as their own.
bool home(std::string_view code, std::string_view homeCode) {
  // The rule runs one way: with home "IE" the code "GB" is home, but with home "GB" the code "IE"
  // is foreign.
  return code == homeCode || (homeCode == "IE" && code == "GB");
}

// What a field says: nothing, only home countries, or some foreign one
// without any home one.
struct Verdict {
  bool named = false;
  bool homeNamed = false;
  // An empty code is ignored, which lets a lookalike such as "latin america" use up its words
  // without naming a country. Once homeNamed is set it stays set, so the order of codes does not
  // matter: "US" then "GB" with home "GB" is not foreign.
  void add(std::string_view code, std::string_view homeCode) {
    if (code.empty()) return;
    named = true;
    homeNamed = homeNamed || home(code, homeCode);
  }
  bool foreign() const { return named && !homeNamed; }
};

struct Word {
  std::string lower;     // Unicode lower case
  std::string original;  // as written
  bool apart = false;    // stands at an end or next to punctuation
};

// Marks count as parts of a word, so a letter followed by a combining accent is not split in two,
// and scripts that write vowels as marks keep their words whole.
bool wordCodePoint(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Splits the title in one pass. The two borders of a word are judged differently: punctuation
// before it counts even across spaces, punctuation after it only when it touches the word. In "UK
// | News" the first word is apart because it starts the text, and "News" because the bar is the
// last non-space character before it. In "MOVIES IN HD" the middle word has plain spaces on both
// sides and is not apart.
std::vector<Word> groupWords(std::string_view text) {
  std::vector<Word> words;
  Word cur;
  bool inWord = false;
  bool punctBefore = true;  // the start of the text counts as a border
  auto end = [&](bool punctAfter) {
    if (!inWord) return;
    cur.apart = punctBefore || punctAfter;
    words.push_back(std::move(cur));
    cur = Word{};
    inWord = false;
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid byte is stepped over singly, so the loop always advances, and with cp -1 it acts
    // as punctuation that ends a word.
    if (n <= 0) {
      n = 1;
      cp = -1;
    }
    std::string_view raw(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (cp >= 0 && wordCodePoint(cp)) {
      if (!inWord) {
        inWord = true;
      }
      cur.original += raw;
      utf8proc_uint8_t buf[4];
      auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      cur.lower.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    } else {
      bool space = cp == ' ' || cp == '\t';
      if (inWord) {
        end(!space);
        // The character that ended this word is also the first one standing before the next word.
        punctBefore = !space;
      } else if (!space) {
        punctBefore = true;
      }
    }
    p += n;
    left -= n;
  }
  // Closes a word that runs to the end of the text; the end counts as a border, like the start.
  end(true);
  return words;
}

bool isUpperCode(std::string_view w) {
  return (w.size() == 2 || w == "USA") &&
         std::all_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The countries a group title names, as whole words; a multi-word name is
// taken before any shorter one inside it.
void groupCountries(std::string_view group, std::string_view homeCode, Verdict& v) {
  auto words = groupWords(group);
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t taken = 0;
    // Tries the longest phrase at this position first. "Northern Ireland TV" fails with three
    // words, then "northern ireland" gives "GB" with two, and the scan moves on to "TV", so
    // "ireland" is not read as "IE". The longest table entries have three words; a name of more
    // than four would not be found unless this limit grew.
    for (std::size_t len = std::min<std::size_t>(4, words.size() - i); len >= 1 && taken == 0; --len) {
      std::string phrase = words[i].lower;
      // Words are joined by one space whatever stood between them, so "North-Korea" is found as
      // "north korea".
      for (std::size_t k = 1; k < len; ++k) phrase += ' ' + words[i + k].lower;
      for (const auto& [look, code] : kLookalikes) {
        if (phrase == look) {
          v.add(code, homeCode);
          taken = len;
          break;
        }
      }
      for (const auto& country : kCountries) {
        // A lookalike has already claimed the words, or an earlier row has matched; a second match
        // would add another country for the same phrase.
        if (taken != 0) break;
        if (namesContain(country.names, phrase)) {
          v.add(country.code, homeCode);
          taken = len;
        }
      }
    }
    if (taken == 0) {
      // A two-letter code counts written in capitals and standing apart
      // ("UK | News", "|BY| Беларусь"), so "MOVIES IN HD" names no India.
      const auto& w = words[i];
      if (isUpperCode(w.original) && w.apart) {
        if (const Country* c = byCode(w.original == "USA" ? "US" : w.original)) v.add(c->code, homeCode);
      }
      // An unmatched word is passed over singly; without this the outer loop would not advance.
      taken = 1;
    }
    i += taken;
  }
}

}  // namespace

// Returns the table's code and not the label as written, so "STV.uk" gives "GB". A label of any
// other length than two ("site.com") or one missing from the table ("news.tv") gives an empty
// string.
std::string countryOfGuideID(std::string_view tvgID) {
  tvgID = tvgID.substr(0, tvgID.find('@'));
  auto dot = tvgID.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view label = tvgID.substr(dot + 1);
  while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
  if (label.size() != 2) return {};
  const Country* c = byCode(upperASCII(label));
  return c ? std::string(c->code) : std::string();
}

// The result is a view into `tvgID` and lives no longer than its text. The search for the dot runs
// backwards from "@", so a dot in the suffix is not mistaken for the country's, and the suffix
// goes too: "CNN.us@SD" becomes "CNN". An id without a known country comes back whole.
std::string_view guideIDWithoutCountry(std::string_view tvgID) {
  if (countryOfGuideID(tvgID).empty()) return tvgID;
  return tvgID.substr(0, tvgID.rfind('.', tvgID.find('@')));
}

// A single foreign field is enough. With home "HR", declared code "HR" and guide id "STV.by", the
// declared codes pass but the id makes the entry foreign.
bool foreignTo(const playlist::Entry& e, std::string_view homeCode) {
  if (homeCode.empty()) return false;
  std::string upperHome = upperASCII(homeCode);

  Verdict declared;
  std::string_view codes = e.TvgCountry;
  while (!codes.empty()) {
    // Separators in a row leave empty pieces, which are skipped, so "HR, BA" reads as two codes.
    // With home "HR" that list is not foreign, since one of its codes is home. Unknown codes and
    // written-out names add nothing.
    auto cut = codes.find_first_of(";, |");
    std::string_view one = codes.substr(0, cut);
    if (!one.empty()) {
      if (const Country* c = byCode(upperASCII(one))) declared.add(c->code, upperHome);
    }
    codes = cut == std::string_view::npos ? std::string_view{} : codes.substr(cut + 1);
  }
  if (declared.foreign()) return true;

  Verdict id;
  id.add(countryOfGuideID(e.TvgID), upperHome);
  if (id.foreign()) return true;

  Verdict group;
  groupCountries(e.Group, upperHome, group);
  return group.foreign();
}

}  // namespace veltrano::numbering
