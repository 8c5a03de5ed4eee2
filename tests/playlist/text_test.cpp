#include "playlist/text.h"

#include <gtest/gtest.h>

namespace veltrano::playlist {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  a b \t", "a b"},
      {"\r\n\v\fx\r", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                    // NEL, no-break space
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},            // ideographic space, em space
      {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},  // ogham space, line and paragraph separators
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},            // narrow no-break, medium math space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
      {"x\x85", "x\x85"},                                          // a lone continuation byte is not NEL
      {"\xA0x", "\xA0x"},
      {"x\xE2\x80", "x\xE2\x80"},  // truncated sequence
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "input " << testing::PrintToString(std::string(c.in));
}

TEST(ToLower, UsesUnicodeCaseMappingAndReplacesInvalidBytes) {
  EXPECT_EQ(toLower("BBC1.UK"), "bbc1.uk");
  EXPECT_EQ(toLower("ÖRF-Ünï"), "örf-ünï");
  EXPECT_EQ(toLower("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_EQ(toLower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace veltrano::playlist
