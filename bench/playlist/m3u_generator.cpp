/*
 * Writes a random playlist of live channels, films and series episodes with the irregularities a
 * parser has to cope with, and can damage any text with random edits. For each entry generateM3U
 * picks a kind, collects the attributes, lets extinf turn them into one line and appends that line
 * and a stream URL. One generator is passed by reference through the helpers, so each draw shifts
 * all later ones: adding or removing a single draw changes the rest of the text for a given seed.
 * mutateM3U runs on a generator of its own and needs no valid playlist as input.
 */
#include "playlist/m3u_generator.h"

#include <array>
#include <string>
#include <vector>

namespace veltrano::playlist::testdata {
namespace {

// This is SplitMix64: the state advances by a constant and the output is a mix of it. Unsigned
// arithmetic wraps by definition, so a seed gives the same sequence on every platform, which the
// standard library's distributions do not promise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Returns 0 to n - 1. For n = 0 it returns 0 without a draw, which also avoids a division by
  // zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // chance(5) is true for 0 to 4 out of 0 to 99, so 0 is never true and 100 always is.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[below(N)];
  }

 private:
  std::uint64_t s_;
};

constexpr std::array<std::string_view, 12> kCountries = {"UK", "US", "DE", "FR", "IT", "ES",
                                                         "NL", "PT", "PL", "TR", "AR", "CA"};
constexpr std::array<std::string_view, 12> kLiveGroups = {
    "Entertainment", "News", "Sports", "Movies", "Kids", "Documentary", "Music", "Lifestyle",
    "Religious", "Local", "Premium", "PPV Events"};
constexpr std::array<std::string_view, 16> kWords = {
    "Night", "River", "Last", "Shadow", "Golden", "Summer", "Broken", "City",
    "Secret", "Winter", "Lost", "Iron", "Silent", "Dragon", "Ocean", "Storm"};
constexpr std::array<std::string_view, 8> kGenres = {"Action", "Comedy", "Drama", "Horror",
                                                     "Thriller", "Family", "Sci-Fi", "Romance"};
constexpr std::array<std::string_view, 8> kForeign = {
    "Télé Première", "Spor Kanalı", "Канал Один", "قناة الأخبار", "Noticias 24 Horas", "Ökumenisch TV",
    "Música Latina", "日本テレビ"};
constexpr std::array<std::string_view, 4> kQualities = {"HD", "FHD", "SD", "4K"};

// Gives names such as "UK: Golden River 12 HD". About six in a hundred take a foreign name instead
// and carry no number.
std::string channelName(Rng& r, std::size_t i) {
  std::string n(r.pick(kCountries));
  n += ": ";
  if (r.chance(6)) {
    n += r.pick(kForeign);
  } else {
    n += r.pick(kWords);
    n += ' ';
    n += r.pick(kWords);
    n += ' ';
    n += std::to_string(i % 997);
  }
  n += ' ';
  n += r.pick(kQualities);
  return n;
}

std::string title(Rng& r) {
  std::string t(r.pick(kWords));
  // One to three words follow the first, so a title has two to four, and a word may repeat.
  std::size_t words = 1 + r.below(3);
  for (std::size_t k = 0; k < words; ++k) {
    t += ' ';
    t += r.pick(kWords);
  }
  return t;
}

// An invented user and key joined by a slash, so the result fills two segments of a stream path,
// as in user12345/k678.
std::string credentials(Rng& r) {
  return "user" + std::to_string(10000 + r.below(90000)) + "/" + "k" + std::to_string(r.next() % 1000000000ULL);
}

void line(std::string& out, std::string_view s, bool crlf) {
  out += s;
  out += crlf ? "\r\n" : "\n";
}

struct Attr {
  std::string_view key;
  std::string value;
};

// Values go between the quotes unescaped, so they must not contain a quote themselves. attrs is
// taken by value, so the shuffle does not reorder the caller's list.
std::string extinf(Rng& r, std::string_view duration, std::vector<Attr> attrs, std::string_view name) {
  if (r.chance(10)) {
    // Providers differ in attribute order.
    for (std::size_t k = attrs.size(); k > 1; --k) std::swap(attrs[k - 1], attrs[r.below(k)]);
  }
  bool upper = r.chance(3);
  std::string s = "#EXTINF:";
  s += duration;
  for (const Attr& a : attrs) {
    s += ' ';
    if (upper) {
      // Only a to z shift by 32, so tvg-id becomes TVG-ID and keeps its hyphen.
      for (char c : a.key) s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    } else {
      s += a.key;
    }
    s += "=\"";
    s += a.value;
    s += '"';
  }
  // Some providers leave the comma and the name out.
  if (r.chance(1)) return s;
  s += ',';
  s += name;
  return s;
}

}  // namespace

std::string generateM3U(const M3UShape& shape) {
  Rng r(shape.seed);
  std::string out;
  out.reserve(shape.entries * 260 + 256);
  if (shape.bom) out += "\xEF\xBB\xBF";
  line(out, "#EXTM3U x-tvg-url=\"http://epg.provider-tv.example/xmltv.php?username=user1&password=secret\"",
       shape.crlf);
  const std::string host = "http://line.provtv.example:80";
  std::size_t liveNumber = 100;
  std::string lastLive;  // the previous live EXTINF line, repeated as a backup stream
  for (std::size_t i = 0; i < shape.entries; ++i) {
    // One draw splits the entries: 0 to 34 are live, 35 to 79 films and 80 to 99 series episodes.
    std::size_t kind = r.below(100);
    if (kind < 35) {
      // A backup repeats the previous live line unchanged, with a URL of its own. lastLive stays
      // as it is, so several backups can follow one channel; the first live entry can never be a
      // backup.
      if (!lastLive.empty() && r.chance(5)) {
        line(out, lastLive, shape.crlf);
        line(out, host + "/live/" + credentials(r) + "/" + std::to_string(r.below(900000)) + ".ts", shape.crlf);
        continue;
      }
      std::string name = channelName(r, i);
      std::vector<Attr> attrs;
      if (!r.chance(15)) {
        std::string id;
        // Bytes of non-ASCII characters fail these tests, so "UK: Канал Один HD" leaves only UKHD.
        // The country added after the dot comes from the entry's index and may differ from the one
        // in the name.
        for (char c : name) {
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) id += c;
        }
        id += ".";
        id += kCountries[i % kCountries.size()];
        attrs.push_back({"tvg-id", id});
      } else {
        attrs.push_back({"tvg-id", ""});
      }
      attrs.push_back({"tvg-name", name});
      attrs.push_back({"tvg-logo", "https://logo.provcdn.example/picons/" + std::to_string(r.below(50000)) + ".png"});
      attrs.push_back({"group-title", std::string(r.pick(kCountries)) + " | " + std::string(r.pick(kLiveGroups))});
      // Numbers run from 101 without gaps, because the counter moves only when one is written. A
      // backup line repeats the number of its channel.
      if (r.chance(60)) attrs.push_back({"tvg-chno", std::to_string(++liveNumber)});
      lastLive = extinf(r, "-1", attrs, name);
      line(out, lastLive, shape.crlf);
      // Puts an option line between the entry and its URL, so a reader cannot take the next line
      // for the URL.
      if (r.chance(4)) line(out, "#EXTVLCOPT:http-user-agent=Mozilla/5.0", shape.crlf);
      std::string url = host + "/live/" + credentials(r) + "/" + std::to_string(r.below(900000));
      // Of 100 URLs about 70 end in .ts, 15 in .m3u8, which is half of the remaining 30, and 15
      // have no extension.
      if (r.chance(70)) url += ".ts";
      else if (r.chance(50)) url += ".m3u8";
      line(out, url, shape.crlf);
    } else if (kind < 80) {
      std::string name = title(r) + " (" + std::to_string(1960 + r.below(65)) + ")";
      std::string group = "VOD | " + std::string(r.pick(kGenres));
      std::vector<Attr> attrs = {
          {"tvg-id", ""},
          {"tvg-name", name},
          {"tvg-logo", "https://img.tmdb-mirror.example/t/p/w600/" +
                           std::to_string(r.next() % 1000000000000ULL) + ".jpg"},
          {"group-title", group}};
      // About one film in five states a length, from 3600 to 8599 seconds; the others use -1.
      std::string dur = r.chance(20) ? std::to_string(3600 + r.below(5000)) : "-1";
      line(out, extinf(r, dur, attrs, name), shape.crlf);
      std::string ext = r.chance(60) ? ".mkv" : ".mp4";
      line(out, host + "/movie/" + credentials(r) + "/" + std::to_string(r.below(900000)) + ext, shape.crlf);
    } else {
      std::string show = title(r);
      char mark[16];
      // The longest mark, S12 E24, takes eight bytes with its terminator, so the buffer has room
      // to spare.
      std::snprintf(mark, sizeof mark, "S%02zu E%02zu", 1 + r.below(12), 1 + r.below(24));
      std::string name = show + " " + mark;
      std::vector<Attr> attrs = {
          {"tvg-name", name},
          {"tvg-logo", "https://img.tmdb-mirror.example/t/p/w300/" + std::to_string(r.next() % 1000000000000ULL) +
                           ".jpg"},
          {"group-title", "Series | " + std::string(r.pick(kGenres))}};
      if (r.chance(30)) attrs.insert(attrs.begin(), {"tvg-id", ""});
      // Adds lengths that are not whole numbers, such as 1800.5, which a parser reading integers
      // only would not take in full.
      std::string dur = r.chance(25) ? std::to_string(1500 + r.below(2400)) + ".5" : "-1";
      if (r.chance(5)) line(out, "#EXTGRP:Series", shape.crlf);
      line(out, extinf(r, dur, attrs, name), shape.crlf);
      line(out, host + "/series/" + credentials(r) + "/" + std::to_string(r.below(900000)) + ".mp4", shape.crlf);
    }
  }
  return out;
}

std::string mutateM3U(std::string_view text, std::uint64_t seed, std::size_t count) {
  static constexpr std::array<std::string_view, 47> snippets = {
      "\"",         "=",          "=\"",       "\"\"",       "-",         "--",        "-k-=\"v\"",
      "k-=\"v\"",   "-k=\"v\"",   "a--b=\"c\"", "é",         "ß=\"x\"",   "x\xC3\xA9=\"y\"", "\xC2\xA0",
      "\xE3\x80\x80", "\xE2\x80\x8B", "\xC2\x85", "\x85",      "\xFF",      "\r",        "\n",
      "\r\n",       ",",          " ",         "\t",         "#EXTINF:",  "#EXTINF:-1,", "#EXTM3U url-tvg=\"g\"",
      "\xEF\xBB\xBF", "S01E02",   "s1 e2",     "/live/",     "/movies/",  ".mkv",      "?x=.mp4",
      "tvg-chno=\"", "tvg-chno=\" 07 \"", "tvg-id=\" A \"", "1.5.",  "-.5",
      "\n#EXTVLCOPT:http-referrer=r\n", "\n#KODIPROP:k=v\n", "#EXTVLCOPT:", " tvg-type=\"MOVIE\"", "tvg-type=\"",
      "\n#EXTM3U url-logos=\"http://l/\"\n", " url-logo=\"l\""};
  // The edits are applied one after another, each to the result of those before, and the same
  // text, seed and count give the same output. It may hold invalid UTF-8 and zero bytes, so
  // callers must handle it as raw bytes with a length.
  Rng r(seed);
  std::string s(text);
  for (std::size_t k = 0; k < count; ++k) {
    // at may equal the length. An insert there appends, while the other two cases change nothing
    // but still use up their turn, as they do on an empty text. erase stops at the end by itself
    // when fewer bytes remain than asked for.
    std::size_t at = r.below(s.size() + 1);
    switch (r.below(3)) {
      case 0: s.insert(at, r.pick(snippets)); break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + r.below(3));
        break;
      case 2:
        if (at < s.size()) s[at] = static_cast<char>(r.below(256));
        break;
    }
  }
  return s;
}

}  // namespace veltrano::playlist::testdata
