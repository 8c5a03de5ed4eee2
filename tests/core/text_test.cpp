#include "core/text.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

TEST(PercentEncode, KeepsTheUnreservedSetAndWhatTheCallerAllows) {
  struct Case {
    std::string in;
    std::string alsoKeep;
    std::string want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Az09-._~", "", "Az09-._~"},
      {"a b/c?d=e&f+g%h", "", "a%20b%2Fc%3Fd%3De%26f%2Bg%25h"},
      {"/home/me/My Show.ts", "/", "/home/me/My%20Show.ts"},
      {"Amélie", "", "Am%C3%A9lie"},  // bytes, not characters
      {std::string("\0\xff", 2), "", "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, c.alsoKeep), c.want) << c.in;
}

}  // namespace
}  // namespace veltrano::core
