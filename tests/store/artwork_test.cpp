// The metadata cache rows.
#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::query;
using Rows = std::vector<std::vector<std::string>>;

class ArtworkTest : public testing::StoreTest {};

// Times are stored as UTC text without the fraction, so what comes back is the instant in whole
// seconds at offset 0, not the exact value passed in. An id with no row is a successful empty
// result, distinct from an error.
TEST_F(ArtworkTest, RowsRoundTripInUTCWholeSecondsAndAreReplacedWhole) {
  EXPECT_FALSE(store().GetArtwork("film").value().has_value());

  // 20:55:33.25 at +02:00 is 18:55:33Z.
  Artwork first{"film", "Film", "An overview.", "https://img/p.jpg", "603",
                core::Time::fromUnix(1'797'274'533, 250'000'000, 7200)};
  ASSERT_OK(store().SetArtwork(first));
  EXPECT_EQ(query(dbPath_, "SELECT content_id, title, overview, poster_url, external_id, fetched_at FROM artwork_cache"),
            (Rows{{"film", "Film", "An overview.", "https://img/p.jpg", "603", "2026-12-14T18:55:33Z"}}));
  auto got = store().GetArtwork("film").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Artwork{"film", "Film", "An overview.", "https://img/p.jpg", "603",
                           core::Time::fromUnix(1'797'274'533)}));
  EXPECT_EQ(got->FetchedAt.offset, 0);

  // A second write for the same id leaves no trace of the first.
  Artwork second{"film", "Other", "", "", "", core::Time::fromUnix(1'797'300'000)};
  ASSERT_OK(store().SetArtwork(second));
  // The query has no WHERE, so a single row also shows that the second write did not add another.
  EXPECT_EQ(query(dbPath_, "SELECT content_id, title, overview, poster_url, external_id, fetched_at FROM artwork_cache"),
            (Rows{{"film", "Other", "", "", "", "2026-12-15T02:00:00Z"}}));
  EXPECT_EQ(store().GetArtwork("film").value(), second);
}

// NULL text reads as an empty string, and a time that does not parse reads as the zero Time
// instead of failing the load.
TEST_F(ArtworkTest, NullColumnsAndDamagedTimesStillLoad) {
  // Raw SQL is needed here: SetArtwork stores empty text as "" and not NULL, as the test above
  // shows, and takes a Time rather than free text.
  testing::exec(dbPath_,
                "INSERT INTO artwork_cache (content_id, title, overview, poster_url, external_id, fetched_at) "
                "VALUES ('old', 'Old', NULL, NULL, NULL, 'yesterday')");
  auto got = store().GetArtwork("old").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Artwork{"old", "Old", "", "", "", core::Time{}}));
  EXPECT_TRUE(got->FetchedAt.isZero());
}

// After Close, both the read and the write must return ErrStoreClosed.
TEST_F(ArtworkTest, ClosedStoreReportsIt) {
  ASSERT_OK(store().Close());
  auto got = store().GetArtwork("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrStoreClosed));
  EXPECT_TRUE(store().SetArtwork(Artwork{"x", "X"}).error().is(ErrStoreClosed));
}

}  // namespace
}  // namespace veltrano::store
