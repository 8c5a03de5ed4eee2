#include "numbering/normalize.h"

#include <random>

#include <gtest/gtest.h>

namespace veltrano::numbering {
namespace {

TEST(Normalize, FoldsNamesToLowerCaseASCIIWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Sky Sports+ HD", "sky sports plus hd"},
      {"RT\u00c9 One", "rte one"},
      {"U&Dave", "u and dave"},
      {"Channel 4 +1", "channel 4 plus 1"},
      {"\u041f\u0435\u0440\u0432\u044b\u0439 1 HD", "1 hd"},  // Cyrillic letters do not survive
      {"Pro\ufb01le TV", "profile tv"},                       // ligature stays inside its word
      {"Movies \u00bd Price", "movies 1 2 price"},            // fraction one-half
      {"--Sky  News!!", "sky news"},
      {"  \t", ""},
      {"", ""},
      {"\xff\xfe" "BBC\xc3", "bbc"},             // invalid UTF-8 bytes separate words
      {"\uff22\uff22\uff23 Two", "bbc two"},     // full-width letters
      {"\u0130stanbul", "istanbul"},             // dotted capital I decomposes
      {"Fran\u0063\u0327ais", "francais"},       // a combining mark already decomposed
      {"ZDF_neo|HD", "zdf neo hd"},
      {"A+&B", "a plus and b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.want) << "input: " << c.in;
  }
}

// Plain ASCII names take a shortcut; it must agree with the general rules.
TEST(Normalize, ASCIIShortcutAgreesWithTheGeneralRules) {
  auto reference = [](std::string_view in) {
    std::string spaced;
    for (char c : in) {
      if (c == '&') spaced += " and ";
      else if (c == '+') spaced += " plus ";
      else if (c >= 'A' && c <= 'Z') spaced += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) spaced += c;
      else spaced += ' ';
    }
    std::string out;
    for (char c : spaced) {
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(0, 24), byte(0, 127);
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (int n = len(rng); n > 0; --n) in += static_cast<char>(byte(rng));
    ASSERT_EQ(normalize(in), reference(in)) << ::testing::PrintToString(in);
    // The same text with one accented letter goes the general way.
    ASSERT_EQ(normalize(in + "\u00e9"), reference(in + "e")) << ::testing::PrintToString(in);
  }
}

TEST(Normalize, CompactDropsEverySpace) {
  EXPECT_EQ(compact("Fox News HD"), "foxnewshd");
  EXPECT_EQ(compact(" The  CW "), "thecw");
  EXPECT_EQ(compact("!!"), "");
}

TEST(Normalize, ContainsTermNeedsWholeWordsInOrder) {
  struct Case {
    const char* padded;
    const char* term;
    bool want;
  } cases[] = {
      {" bbc one hd ", "bbc one", true},
      {" bbc one hd ", "hd", true},
      {" bbc onehd ", "bbc one", false},
      {" xbbc one ", "bbc one", false},
      {" one bbc ", "bbc one", false},
      {" sky sky sports ", "sky sports", true},  // first occurrence is not on a word start
      {" bbc one ", "", false},
      {" ", "a", false},
      {"bbc one", "bbc", false},  // unpadded text has no leading space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsTerm(c.padded, c.term), c.want) << '"' << c.padded << "\" / \"" << c.term << '"';
  }
}

TEST(Normalize, SplitWordsSkipsSpaces) {
  auto ws = splitWords("abc 7  new");
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0], "abc");
  EXPECT_EQ(ws[1], "7");
  EXPECT_EQ(ws[2], "new");
  EXPECT_TRUE(splitWords("").empty());
}

}  // namespace
}  // namespace veltrano::numbering
