/*
 * Checks which key="value" pairs forEachAttribute finds in a playlist line, in what order, and
 * where it says each one ends.
 */
#include "playlist/attributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano::playlist {
namespace {

// Flattens the calls into one string so that a case can compare keys, values, order and end
// positions at once. The end is the offset just past the closing quote: a="1" fills offsets 0 to 4
// and gives "a=1@5;".
std::string attributesOf(std::string_view line) {
  std::string out;
  forEachAttribute(line, [&](std::string_view k, std::string_view v, std::size_t end) {
    out += std::string(k) + "=" + std::string(v) + "@" + std::to_string(end) + ";";
  });
  return out;
}

TEST(ForEachAttribute, FindsKeysAsThePatternDoes) {
  struct Case {
    std::string_view line, want;
  };
  // In a=b="c" no quote follows the first "=", so only b is found.
  const Case cases[] = {
      {R"(#EXTINF:-1 tvg-id="a" group-title="News, World",X)", "tvg-id=a@21;group-title=News, World@47;"},
      {R"(a="1"b="2")", "a=1@5;b=2@10;"},
      {R"(k="")", "k=@4;"},
      {R"(-a-="x")", ""},               // a key cannot end with a dash
      {R"(-ab="x")", "ab=x@7;"},        // nor start with one
      {R"(a--b="c")", "b=c@8;"},        // nor hold two in a row
      {R"(x-y-z="1")", "x-y-z=1@9;"},
      {"\xC3\xB1key=\"v\"", "key=v@9;"},  // non-ASCII letters are not word characters
      {R"(a=b="c")", "b=c@7;"},
      {R"(a="x=" y")", "a=x=@6;"},
      {R"(k="unterminated)", ""},
      {R"(k=v a = "b" c="d")", "c=d@17;"},
      {R"(a="1" a="2")", "a=1@5;a=2@11;"},
      {R"(="x" b="y")", "b=y@10;"},
      {"", ""},
      {"=", ""},
      {"=\"", ""},
      {R"(=" =" a="b")", "a=b@11;"},
  };
  for (const auto& c : cases) EXPECT_EQ(attributesOf(c.line), c.want) << "line " << c.line;
}

}  // namespace
}  // namespace veltrano::playlist
