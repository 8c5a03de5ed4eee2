#include <gtest/gtest.h>

#include "epg/decompress.h"
#include "epg/gzip_util.h"

namespace veltrano::epg {
namespace {

using testing::gzipBytes;

// A small bomb: 8 MiB of one byte shrinks to a few kilobytes.
TEST(DecompressLimitTest, StreamsPastTheLimitAreRefusedWhileInflating) {
  const std::string plain(8u << 20, '<');
  const std::string bomb = gzipBytes(plain, 9);
  ASSERT_LT(bomb.size(), 64u << 10);

  struct Case {
    std::string gz;
    std::uint64_t limit;
    bool fits;
  } cases[] = {
      {bomb, 1u << 20, false},                       // far past the limit
      {bomb, (8u << 20) - 1, false},                 // one byte past it
      {bomb, 8u << 20, true},                        // exactly at it
      {bomb + gzipBytes("x"), 8u << 20, false},      // a second member tips it over
      {gzipBytes("<tv/>"), 5, true},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.gz, "", "guide.xml.gz", c.limit);
    ASSERT_EQ(r.has_value(), c.fits) << c.limit;
    if (!c.fits) {
      EXPECT_TRUE(r.error().is(ErrTooLarge)) << r.error().message();
      EXPECT_FALSE(r.error().is(ErrBadGzip));
      EXPECT_NE(r.error().message().find(std::to_string(c.limit)), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace veltrano::epg
