/*
 * Checks how an entry is sorted into live, movie or series from its group, address, name and
 * duration, and which names carry an episode mark. Each row of the main table goes through both
 * the fast function and the one in the reference namespace, so neither can drift on these cases
 * without a failure.
 */
#include "playlist/content_type.h"

#include <gtest/gtest.h>

#include "playlist/reference.h"

namespace veltrano::playlist {
namespace {

struct TypeCase {
  std::string_view group, url, name;
  double duration;
  ContentType want;
};

// A path part such as /live/ or /movie/ beats all other signs: the first row is live in spite of
// .mkv, S01E02 and 5000. Group words beat the duration as well. When only the duration is left,
// 7200.5 is a movie, 1200 is still live, and 3600 and 7200 end as series.
const TypeCase kTypeCases[] = {
    {"", "http://h/live/u/p/1.mkv", "Show S01E02", 5000, ContentType::Live},
    {"", "http://h/LIVE/u/p/1", "", 5000, ContentType::Live},
    {"", "http://h/movie/u/p/123.mkv", "Show S01E02", -1, ContentType::Movie},
    {"", "http://h/movies/u/p/123", "", -1, ContentType::Movie},
    {"", "http://h/series/u/p/1.ts", "", -1, ContentType::Series},
    {"", "http://h/vod/u/p/123.mkv", "Show S01E02", -1, ContentType::Series},
    {"", "http://h/vod/u/p/123.mkv", "Show", -1, ContentType::Movie},
    {"", "http://h/vod/u/p/123.MP4?token=a.b", "Show s1 e2", -1, ContentType::Series},
    {"", "http://h/vod/123.mkv/x", "", -1, ContentType::Live},    // extension of the last segment only
    {"", "http://h/a.b/stream#x.mkv", "", 10, ContentType::Live},  // fragment cut first
    {"", "http://h/1", "Show S01E02", -1, ContentType::Series},
    {"Sports", "http://h/1", "", 3600, ContentType::Series},       // a mid-length duration falls through
    {"Live Events", "http://h/1.ts", "", 5000, ContentType::Live},
    {"Best FILMS", "http://h/1.ts", "", 5000, ContentType::Movie},
    {"VOD | Kids", "http://h/1.ts", "", 5000, ContentType::Movie},
    {"Kids", "http://h/1.ts", "", 7200.5, ContentType::Movie},
    {"Kids", "http://h/1.ts", "", 1200, ContentType::Live},
    {"Kids", "http://h/1.ts", "", 7200, ContentType::Series},
    {"", "http://h/1.avi.txt", "", -1, ContentType::Live},
    {"", "http://h/1.avi.txt", "Ep S1E1", -1, ContentType::Series},
    {"", "http://h/1.avi.txt", "S123E4", -1, ContentType::Live},   // three season digits are no mark
};

TEST(DetectContentType, FollowsTheRulesInOrder) {
  for (const auto& c : kTypeCases) {
    // Names are compared instead of enum values so that a failure prints a readable word.
    EXPECT_EQ(contentTypeName(DetectContentType(c.group, c.url, c.name, c.duration)), contentTypeName(c.want))
        << "group " << c.group << " url " << c.url << " name " << c.name << " duration " << c.duration;
    EXPECT_EQ(contentTypeName(reference::DetectContentType(c.group, c.url, c.name, c.duration)),
              contentTypeName(c.want))
        << "reference; url " << c.url;
  }
}

TEST(HasEpisodeMark, MatchesOneOrTwoDigitsAroundE) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // The mark is an s, one or two digits, at most one space, an e and a digit, in either case and
  // anywhere in the name. xS12E3456 passes because nothing is asked of the text after the match;
  // S123E4 fails because a third digit stands where the e should be.
  const Case cases[] = {{"S01E02", true},  {"s1 e2", true},     {"xS12E3456", true}, {"S1  E2", false},
                        {"S123E4", false}, {"SE1", false},      {"S1E", false},      {"S01 x E02", false},
                        {"s9e9", true},    {"Season 1 Ep 2", false}};
  for (const auto& c : cases) EXPECT_EQ(hasEpisodeMark(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace veltrano::playlist
