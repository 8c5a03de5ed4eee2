#include "core/quote.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

TEST(QuoteTest, EscapesLikeTheMessageConvention) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Doctor \"Who\"", R"("Doctor \"Who\"")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"Café ñ 日本", "\"Café ñ 日本\""},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"", R"("")"},
      {":8080", R"(":8080")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, Utf8PrefixNeverSplitsACharacter) {
  std::string s = "ab\u00e9";  // é is two bytes at offsets 2..3
  EXPECT_EQ(utf8PrefixLength(s, 3), 2u);
  EXPECT_EQ(utf8PrefixLength(s, 4), 4u);
  EXPECT_EQ(utf8PrefixLength(s, 10), 4u);
  EXPECT_EQ(utf8PrefixLength("\u65e5\u672c", 5), 3u);
}

}  // namespace
}  // namespace veltrano::core
