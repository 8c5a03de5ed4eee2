// Deterministic generator of realistic XMLTV guides and matching line-ups,
// shared by the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "epg/model.h"
#include "playlist/model.h"

namespace veltrano::epg::testing {

// Builds test data in two stages: generateChannels makes a line-up, and generateGuide and
// generateEntries both draw on it, so playlist ids and names relate to those in the guide. Each
// generator seeds its own random engine from its argument, so a call does not depend on earlier
// ones. Draws are consumed in sequence, so adding or moving one changes the output that follows
// for the same seed. The channel list must not be empty when programmes or entries are to be made,
// because its size is used as a divisor.
inline const std::vector<std::string>& brandWords() {
  // Words go into XML text unescaped, so they must not contain markup characters. A word listed
  // twice, like Star, is simply drawn more often.
  static const std::vector<std::string> w = {
      "BBC", "ITV", "Sky", "Channel", "Sport", "Sports", "News", "Cinema", "Movies", "Kids", "Music", "Discovery",
      "History", "Comedy", "Drama", "Action", "Family", "Nature", "Travel", "Food", "Gold", "Alibi", "Dave", "Eden",
      "Euro", "Star", "Fox", "Nat", "Geo", "Animal", "Planet", "Premier", "Arena", "Box", "Office", "Max", "Plus",
      "Prime", "Zee", "Rai", "Rete", "TF1", "France", "Canal", "ZDF", "ARD", "RTL", "Pro7", "Sat1", "Kabel",
      "Disney", "Junior", "Nick", "Cartoon", "Boomerang", "MTV", "VH1", "Hits", "Rocks", "Classic", "Jazz", "Viasat",
      "Nova", "Antena", "Pro", "Telecinco", "Cuatro", "Sexta", "Mega", "Alpha", "Open", "Skai", "Star", "TVP", "Polsat"};
  return w;
}

inline const std::vector<std::string>& countryCodes() {
  // Codes must stay lower-case ASCII letters, because generateEntries makes them upper-case by
  // subtracting 32 from each character.
  static const std::vector<std::string> c = {"uk", "us", "de", "fr", "it", "es", "pl", "gr", "nl", "pt", "ro", "se"};
  return c;
}

// names[0] is the plain name and is always present in generated channels; later names are optional
// variants, one of which already contains an XML entity.
struct GeneratedChannel {
  std::string id;
  std::vector<std::string> names;
  std::string country;
};

inline std::vector<GeneratedChannel> generateChannels(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto& words = brandWords();
  const auto& countries = countryCodes();
  std::vector<GeneratedChannel> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    GeneratedChannel ch;
    ch.country = countries[rng() % countries.size()];
    std::string base = words[rng() % words.size()];
    int extra = static_cast<int>(rng() % 3);
    for (int k = 0; k < extra; ++k) base += " " + words[rng() % words.size()];
    // About a third of the channels get a number from 1 to 9, with its leading space.
    std::string number = rng() % 3 == 0 ? fmt::format(" {}", 1 + rng() % 9) : "";
    std::string name = base + number;
    std::string id;
    for (char c : name) {
      if (c != ' ') id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    // The index tells apart channels that drew the same name and country: "Sky News 2" at index 7
    // in uk becomes "skynews27.uk".
    ch.id = fmt::format("{}{}.{}", id, i, ch.country);
    ch.names.push_back(name);
    if (rng() % 2 == 0) ch.names.push_back(name + " HD");
    if (rng() % 4 == 0) ch.names.push_back(fmt::format("{}", 100 + i));
    // Written already escaped, since generateGuide copies names into the text as they are.
    if (rng() % 20 == 0) ch.names.push_back(name + " &amp; Friends");
    out.push_back(std::move(ch));
  }
  return out;
}

// An XMLTV text of about `targetBytes` with the given channels; programmes
// cycle over the channels. Entities, CDATA, several offsets (some written
// without the space) and upper-case tags appear in realistic proportions.
inline std::string generateGuide(const std::vector<GeneratedChannel>& channels, std::size_t targetBytes,
                                 std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  // The extra room covers the last programme and the closing tag, which are written past the
  // target size.
  out.reserve(targetBytes + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n";
  out += "<tv generator-info-name=\"gen\" source-info-url=\"http://example.invalid/\">\n";
  // All channels are written whatever the target; if they alone reach it, the guide has no
  // programmes.
  for (const auto& ch : channels) {
    out += fmt::format("  <channel id=\"{}\">\n", ch.id);
    for (std::size_t k = 0; k < ch.names.size(); ++k) {
      out += k == 0 ? fmt::format("    <display-name lang=\"{}\">{}</display-name>\n", ch.country, ch.names[k])
                    : fmt::format("    <display-name>{}</display-name>\n", ch.names[k]);
    }
    out += fmt::format("    <icon src=\"http://logos.example.invalid/{}.png\" />\n  </channel>\n", ch.id);
  }
  static const char* const kOffsets[] = {"+0000", "+0100", "+0200", "-0500", "+0530", "-0330"};
  static const char* const kWords[] = {"the", "news", "weather", "live", "match", "final", "season", "episode",
                                       "story", "world", "history", "secret", "life", "night", "show", "special",
                                       "city", "road", "journey", "family", "game", "great", "wild", "ocean"};
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kWords[rng() % std::size(kWords)];
    }
    return s;
  };
  std::int64_t minute = 0;
  std::size_t ci = 0;
  while (out.size() < targetBytes) {
    const auto& ch = channels[ci];
    ci = (ci + 1) % channels.size();
    // Time moves on once per pass over the channels, before the last channel's programme is
    // written. With three channels the first starts are 00:00, 00:00 and 00:30.
    if (ci == 0) minute += 30;
    const char* off = kOffsets[rng() % std::size(kOffsets)];
    std::int64_t day = 29 + minute / 1440, hh = (minute / 60) % 24, mm = minute % 60;
    // The remainder keeps the day between 1 and 28: day 29 gives 02, the next gives 03, and after
    // 28 it returns to 01.
    std::string start = fmt::format("202610{:02}{:02}{:02}00", day % 28 + 1, hh, mm);
    // mm is 0 or 30, so adding 29 gives at most 59 and never has to carry into the hour: 18:30
    // stops at 18:59.
    std::string stop = fmt::format("202610{:02}{:02}{:02}00", day % 28 + 1, hh, mm + 29);
    const char* sep = rng() % 30 == 0 ? "" : " ";
    bool upper = rng() % 200 == 0;
    std::string title = sentence(1 + static_cast<int>(rng() % 4));
    // One draw makes the cases exclusive: 0 to 4 adds an entity, 5 and 6 wrap the title in CDATA,
    // where a bare ampersand is legal, and the rest stay plain.
    unsigned r = rng() % 100;
    if (r < 5) title += " &amp; Friends";
    else if (r < 7) title = "<![CDATA[" + title + " & Co]]>";
    out += fmt::format("  <{} start=\"{}{}{}\" stop=\"{}{}{}\" channel=\"{}\">\n", upper ? "PROGRAMME" : "programme",
                       start, sep, off, stop, sep, off, ch.id);
    out += fmt::format("    <title lang=\"en\">{}</title>\n", title);
    if (rng() % 4 == 0) out += fmt::format("    <sub-title lang=\"en\">{}</sub-title>\n", sentence(3));
    out += fmt::format("    <desc lang=\"en\">{}.</desc>\n", sentence(3 + static_cast<int>(rng() % 9)));
    if (rng() % 2 == 0) out += fmt::format("    <category lang=\"en\">{}</category>\n", kWords[rng() % std::size(kWords)]);
    if (rng() % 6 == 0) out += fmt::format("    <episode-num system=\"xmltv_ns\">{}.{}.</episode-num>\n", rng() % 9, rng() % 20);
    // Follows the case chosen for the opening tag, so both tags of a programme are written alike.
    out += upper ? "  </PROGRAMME>\n" : "  </programme>\n";
  }
  out += "</tv>\n";
  return out;
}

// Live playlist entries over the channels: `gapShare` of them get an id the
// guide lacks or none at all; names resemble the guide's with the usual
// decorations.
inline std::vector<playlist::Entry> generateEntries(const std::vector<GeneratedChannel>& channels, std::size_t count,
                                                    double gapShare, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<playlist::Entry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& ch = channels[rng() % channels.size()];
    playlist::Entry e;
    e.ContentID = fmt::format("entry{}", i);
    std::string country = ch.country;
    for (char& c : country) c = static_cast<char>(c - 32);
    e.Name = rng() % 2 == 0 ? fmt::format("{}: {} FHD", country, ch.names[0]) : ch.names[0] + " HD";
    e.Group = fmt::format("{} | General", country);
    // The share is applied in thousandths: 0.25 makes draws 0 to 249 gaps, 0 gives none and 1
    // makes every entry a gap.
    bool gap = static_cast<double>(rng() % 1000) < gapShare * 1000;
    // Of the gaps, about half get the real id with ".old" added, and the others leave TvgID unset.
    if (!gap) e.TvgID = ch.id;
    else if (rng() % 2 == 0) e.TvgID = ch.id + ".old";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace veltrano::epg::testing
