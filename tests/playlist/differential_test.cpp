// The fast reader must give exactly what the regular-expression definitions
// give, on provider-like playlists and on damaged ones.
#include <gtest/gtest.h>

#include "playlist/content_type.h"
#include "playlist/m3u.h"
#include "playlist/m3u_generator.h"
#include "playlist/reference.h"

namespace veltrano::playlist {
namespace {

// Prints only the number of player options and leaves out Attributes, so a reported mismatch may
// show two lines that look the same.
std::string describe(const Entry& e) {
  return "{id " + e.ContentID + ", name " + e.Name + ", url " + e.StreamURL + ", dur " + std::to_string(e.Duration) +
         ", logo " + e.Logo + ", group " + e.Group + ", tvgid " + e.TvgID + ", tvgname " + e.TvgName + ", chno " +
         std::to_string(e.ChannelNumber) + "/" + std::to_string(e.SourceChannelNumber) + ", type " +
         std::string(contentTypeName(e.ContentType)) + ", options " + std::to_string(e.PlayerOptions.size()) + "}";
}

// Reports the first difference only; the rest usually follow from it.
void expectSameAsReference(std::string_view text, const std::string& label) {
  Playlist fast = ParseM3U(text);
  Playlist ref = reference::ParseM3U(text);
  ASSERT_EQ(fast.EpgURL, ref.EpgURL) << label;
  // The loop below uses one index for both lists, so unequal sizes must end the helper here,
  // before it reads past the shorter one.
  ASSERT_EQ(fast.Entries.size(), ref.Entries.size()) << label;
  for (std::size_t i = 0; i < ref.Entries.size(); ++i) {
    if (!(fast.Entries[i] == ref.Entries[i])) {
      // Equal durations that are both NaN never occur: durations come from digits.
      ADD_FAILURE() << label << " entry " << i << "\n fast " << describe(fast.Entries[i]) << "\n  ref "
                    << describe(ref.Entries[i]);
      return;
    }
  }
}

TEST(ParseM3UDifferential, GeneratedPlaylists) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    // Seeds 2 and 4 use CRLF line ends and seed 3 starts with a byte order mark; seed 1 has
    // neither.
    testdata::M3UShape shape{.entries = 3000, .seed = seed, .crlf = seed % 2 == 0, .bom = seed == 3};
    std::string text = testdata::generateM3U(shape);
    expectSameAsReference(text, "seed " + std::to_string(seed));
  }
}

TEST(ParseM3UDifferential, MutatedPlaylists) {
  std::string base = testdata::generateM3U({.entries = 60, .seed = 9});
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    // The last argument runs from 1 to 40 and starts over: seed 39 gives 40, seed 40 gives 1.
    std::string text = testdata::mutateM3U(base, seed, 1 + seed % 40);
    expectSameAsReference(text, "mutation seed " + std::to_string(seed));
    // An ASSERT in the helper returns from the helper only, so this check is what stops the loop
    // at the first bad seed.
    if (HasFailure()) return;
  }
}

TEST(ParseM3UDifferential, EdgeLines) {
  // Some literals are split after an escape because a hex escape takes in every hex digit that
  // follows: without the split, \xA0 and the 5 behind it would be read as \xA05.
  const std::string_view lines[] = {
      "#EXTINF:-1 -tvg-id-=\"a\" tvg-id=\"b\",N",
      "#EXTINF:-1 tvg--id=\"a\",N",
      "#EXTINF:-1 \xC3\xA9tvg-id=\"a\"x=\"b\",N",
      "#EXTINF:-1 tvg-id=a tvg-name=\"b\",N",
      "#EXTINF:-1 tvg-id=\"a,b\" \"stray,N",
      "#EXTINF:-1 tvg-id=\"\xFF\xFE\",N\xC2\xA0",
      "#EXTINF:--1.5.,N",
      "#EXTINF:-1 tvg-chno=\"\xC2\xA0" "5\xE3\x80\x80\",N",
      "#EXTINF:-1 group-title=\"Movies\" tvg-name=\"S01E01\",N",
      "#EXTINF:-1 tvg-type=\"Series\" tvg-type=\"x\",N",
      "#EXTINF:-1 tvg-type=\"mov\xC4\xB1" "e\",N",
      "#EXTINF:-1 tvg-logo=\"a.png\",N\n#EXTM3U url-logo=\"http://l\" url-logos=\"\"",
      "#EXTM3U url-logos=\"http://l/\"\n#EXTINF:-1 logo=\"/a.png\",N\n#KODIPROP:a\n#EXTVLCOPT:b",
      "#EXTM3U url-logos=\"l/\"\n#EXTINF:-1 logo=\"x:y\" tvg-logo=\"1a:b\",N",
  };
  for (auto line : lines) {
    // The stream line is needed because an EXTINF line without one gives no entry, and two empty
    // lists would compare equal without testing anything.
    expectSameAsReference(std::string(line) + "\nhttp://h/x.mkv\n", std::string(line));
  }
}

TEST(DetectContentTypeDifferential, RandomFields) {
  // The last group ends in U+212A, the Kelvin sign, whose Unicode lower case is a plain k, so both
  // versions have to treat it alike.
  const std::string_view groups[] = {"", "Movies", "FILM", "Live", "channel 5", "Broadcast", "VOD", "Kids", "Kelvin \xE2\x84\xAA"};
  const std::string_view urls[] = {"http://h/live/1", "http://h/MOVIE/1", "http://h/movies/1", "http://h/moviess/1",
                                   "http://h/series/1", "http://h/1.mkv",   "http://h/1.MKV?x", "http://h/1.ts",
                                   "http://h/1.m3u8",   "http://h/1",       "http://h/a.mp4/b", "http://h/1.mpeg#f"};
  const std::string_view names[] = {"", "S01E02", "s1 e2", "S1  E2", "S123E1", "Show"};
  // 1200 and 7200 each come with a value just above them, so a limit that is inclusive in one
  // version and exclusive in the other shows up.
  const double durations[] = {-1, 0, 1200, 1200.5, 3600, 7200, 7201};
  // Tries every combination, 9 * 12 * 6 * 7 = 4536 in all, and stops at the first mismatch.
  for (auto g : groups)
    for (auto u : urls)
      for (auto n : names)
        for (double d : durations)
          ASSERT_EQ(DetectContentType(g, u, n, d), reference::DetectContentType(g, u, n, d))
              << g << " " << u << " " << n << " " << d;
}

}  // namespace
}  // namespace veltrano::playlist
