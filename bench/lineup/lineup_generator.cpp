/*
 * Builds an M3U playlist and an XMLTV guide as strings in memory, both sized by one LineupShape.
 * The two functions share no state and meet only in the channel ids: even-numbered live entries
 * and the first half of the guide both use the form ch4.example. Changing that pattern on one side
 * alone would leave the guide without matches. Each function seeds its own engine with a constant,
 * so repeated runs work on the same text.
 */
#include "lineup_generator.h"

#include <fmt/format.h>

#include <random>

namespace veltrano::bench {

namespace {

const char* kWords[] = {"News", "Sports", "Movies", "Kids", "Music", "Drama", "Comedy", "History", "Nature",
                        "Travel", "Food", "Science", "Action", "Family", "World", "Classic", "Prime", "Max"};
const char* kGroups[] = {"UK | Entertainment", "UK | Sports", "US | News", "DE | Allgemein", "FR | Cinéma",
                         "IT | Intrattenimento", "ES | Deportes", "NL | Algemeen", "PL | Ogólne", "Kids"};

// The two words may be equal and the number starts again after 977 entries, so names are not
// unique and cannot serve as keys.
std::string name(std::mt19937_64& rng, std::size_t i) {
  return fmt::format("{} {} {}", kWords[rng() % std::size(kWords)], kWords[rng() % std::size(kWords)], i % 977);
}

}  // namespace

std::string generatePlaylist(const LineupShape& shape) {
  std::mt19937_64 rng(7);
  std::string out = "#EXTM3U x-tvg-url=\"http://guide.example/epg.xml.gz\"\n";
  // An estimate of 260 bytes per entry, 26 MB at the default 100 000, which spares the string
  // repeated growth and copying.
  out.reserve(shape.entries * 260);
  for (std::size_t i = 0; i < shape.entries; ++i) {
    if (i < shape.liveEntries) {
      // Every other live channel carries an id the guide knows; a tenth none.
      std::string id = i % 10 == 9 ? "" : (i % 2 == 0 ? fmt::format("ch{}.example", i) : fmt::format("x{}.other", i));
      // Entry 4 gets the id ch4.example, entry 5 x5.other and entry 9 an empty one. Every third
      // entry has a channel number, 7 for entry 6, and the others say 0. Each name call draws its
      // own words, so tvg-name and the name after the comma usually differ.
      out += fmt::format(
          "#EXTINF:-1 tvg-id=\"{}\" tvg-name=\"{}\" tvg-logo=\"http://logos.example/{}.png\" group-title=\"{}\" "
          "tvg-chno=\"{}\",{} HD\nhttp://provider.example:8080/live/user123/pass456/{}.ts\n",
          id, name(rng, i), i, kGroups[i % std::size(kGroups)], i % 3 == 0 ? i + 1 : 0, name(rng, i), i);
    } else if (i % 2 == 0) {
      out += fmt::format(
          "#EXTINF:-1 tvg-name=\"{} ({})\" tvg-logo=\"http://img.example/movies/{}.jpg\" group-title=\"VOD | {}\",{} "
          "({})\nhttp://provider.example:8080/movie/user123/pass456/{}.mkv\n",
          name(rng, i), 1980 + i % 45, i, kWords[i % std::size(kWords)], name(rng, i), 1980 + i % 45, i);
    } else {
      out += fmt::format(
          "#EXTINF:-1 tvg-name=\"{} S{:02}E{:02}\" tvg-logo=\"http://img.example/series/{}.jpg\" "
          "group-title=\"Series | {}\",{} S{:02}E{:02}\nhttp://provider.example:8080/series/user123/pass456/{}.mp4\n",
          name(rng, i), i % 12 + 1, i % 24 + 1, i, kWords[i % std::size(kWords)], name(rng, i), i % 12 + 1,
          i % 24 + 1, i);
    }
  }
  return out;
}

namespace {

// "YYYYMMDDhh0000" of hour h counted from the start of day.
std::string xmltvHour(std::chrono::sys_days day, int h) {
  // Hours past 23 roll into later days: hour 26 becomes 02 of the next day. h must not be
  // negative, since / and % round toward zero and would leave a negative hour.
  std::chrono::year_month_day ymd{day + std::chrono::days(h / 24)};
  return fmt::format("{:04}{:02}{:02}{:02}0000", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h % 24);
}

}  // namespace

std::string generateGuide(const LineupShape& shape) {
  std::mt19937_64 rng(11);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench\">\n";
  out.reserve(shape.guideChannels * shape.programmesPerChannel * 270 + shape.guideChannels * 150);
  // Both loops call this, so it must depend on c alone for a channel and its programmes to carry
  // the same id. Channel 2 becomes ch4.example, the id of live entry 4.
  auto idOf = [&](std::size_t c) {
    // The first half are the live ids of the playlist, the rest other guides' ids.
    return c < shape.guideChannels / 2 ? fmt::format("ch{}.example", c * 2) : fmt::format("guide{}.tv", c);
  };
  for (std::size_t c = 0; c < shape.guideChannels; ++c) {
    out += fmt::format(
        "  <channel id=\"{}\">\n    <display-name>{}</display-name>\n    <display-name>{} HD</display-name>\n"
        "    <icon src=\"http://logos.example/{}.png\" />\n  </channel>\n",
        idOf(c), name(rng, c), name(rng, c), c);
  }
  for (std::size_t c = 0; c < shape.guideChannels; ++c) {
    std::string id = idOf(c);
    for (std::size_t p = 0; p < shape.programmesPerChannel; ++p) {
      int h = shape.firstHour + static_cast<int>(p);
      // Every third channel writes the same clock digits with +0100, so its programmes start an
      // hour earlier in UTC than those of the others.
      const char* off = c % 3 == 0 ? "+0100" : "+0000";
      out += fmt::format(
          "  <programme start=\"{} {}\" stop=\"{} {}\" channel=\"{}\">\n"
          "    <title lang=\"en\">{} &amp; {}</title>\n    <sub-title>Episode {}</sub-title>\n"
          "    <desc lang=\"en\">A {} story about {} and {}, told over one hour with care; part {} of the "
          "season.</desc>\n  </programme>\n",
          xmltvHour(shape.firstDay, h), off, xmltvHour(shape.firstDay, h + 1), off, id,
          kWords[rng() % std::size(kWords)], kWords[rng() % std::size(kWords)], p + 1, kWords[rng() % std::size(kWords)],
          kWords[rng() % std::size(kWords)], kWords[rng() % std::size(kWords)], p + 1);
    }
  }
  out += "</tv>\n";
  return out;
}

}  // namespace veltrano::bench
