// Preferences, hidden categories and the favourites list.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::query;
using Rows = std::vector<std::vector<std::string>>;

class PreferencesTest : public testing::StoreTest {};

// Presets and markets live under separate keys, so writing one leaves the other alone. The closing
// raw query of the table checks what the getters cannot show, namely which rows are left.
TEST_F(PreferencesTest, NumberingChoicesAreSetReplacedAndRemoved) {
  EXPECT_EQ(store().NumberingPreset().value(), "");
  ASSERT_OK(store().SetNumberingPreset("uk-freeview"));
  ASSERT_OK(store().SetNumberingPreset("uk-sky"));
  ASSERT_OK(store().SetNumberingMarket("us-nyc"));
  // Reading through the generic accessor pins the key that SetNumberingPreset writes under, and
  // the value shows that the second save replaced "uk-freeview".
  EXPECT_EQ(store().stringPreference(kPrefNumberingPreset).value(), "uk-sky");
  EXPECT_EQ(store().NumberingMarket().value(), "us-nyc");

  // An empty text deletes the row instead of storing "", so a cleared preset and one never set
  // look the same to a reader.
  ASSERT_OK(store().SetNumberingPreset(""));
  EXPECT_EQ(store().NumberingPreset().value(), "");
  EXPECT_EQ(query(dbPath_, "SELECT key, value FROM server_preferences"), (Rows{{"numbering_market", "us-nyc"}}));
}

TEST_F(PreferencesTest, CategoryVisibilityOverrideIsTrueOnlyForOne) {
  EXPECT_FALSE(store().CategoryVisibilityOverride().value());  // no row
  ASSERT_OK(store().SetCategoryVisibilityOverride(true));
  EXPECT_EQ(query(dbPath_, "SELECT value FROM server_preferences WHERE key = 'category_visibility_override'"),
            (Rows{{"1"}}));
  EXPECT_TRUE(store().CategoryVisibilityOverride().value());
  ASSERT_OK(store().SetCategoryVisibilityOverride(false));
  EXPECT_FALSE(store().CategoryVisibilityOverride().value());
  // Only the text "1" counts as true. A word such as 'true' must read as false, not turn the
  // override on.
  testing::exec(dbPath_, "UPDATE server_preferences SET value = 'true' WHERE key = 'category_visibility_override'");
  EXPECT_FALSE(store().CategoryVisibilityOverride().value());
}

TEST_F(PreferencesTest, HiddenCategoriesAreReplacedPerContentType) {
  ASSERT_OK(store().SetHiddenCategories("live", {"Sports", "News"}));
  ASSERT_OK(store().SetHiddenCategories("movie", {"Horror"}));
  ASSERT_OK(store().SetHiddenCategories("live", {"Kids"}));
  // An empty list is a valid save. It leaves the type out of the map that GetHiddenCategories
  // returns, so no "series" entry with an empty list is expected below.
  ASSERT_OK(store().SetHiddenCategories("series", {}));
  EXPECT_EQ(store().GetHiddenCategories().value(),
            (HiddenCategories{{"live", {"Kids"}}, {"movie", {"Horror"}}}));

  // A repeated name fails and keeps the type's old list.
  auto dup = store().SetHiddenCategories("movie", {"Drama", "Drama"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrConstraint)) << dup.error().message();
  auto unknown = store().SetHiddenCategories("radio", {"Talk"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown content type \"radio\"");
  EXPECT_EQ(store().GetHiddenCategories().value(),
            (HiddenCategories{{"live", {"Kids"}}, {"movie", {"Horror"}}}));

  // Several types at once are all or nothing: a repeated name in the last
  // list keeps the earlier ones too.
  auto mixed = store().SetHiddenCategories(HiddenCategories{{"live", {"Films"}}, {"series", {"A", "A"}}});
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().is(ErrConstraint)) << mixed.error().message();
  // The "live" part is valid by itself, but the unknown type beside it refuses the whole map, and
  // "live" still reads {"Kids"} afterwards.
  EXPECT_FALSE(store().SetHiddenCategories(HiddenCategories{{"live", {"Films"}}, {"radio", {"Talk"}}}));
  EXPECT_EQ(store().GetHiddenCategories().value(),
            (HiddenCategories{{"live", {"Kids"}}, {"movie", {"Horror"}}}));
  // Types that the map does not name keep their lists: "movie" still holds {"Horror"} after this
  // save.
  ASSERT_OK(store().SetHiddenCategories(HiddenCategories{{"live", {"Films"}}, {"series", {"A"}}}));
  EXPECT_EQ(store().GetHiddenCategories().value(),
            (HiddenCategories{{"live", {"Films"}}, {"movie", {"Horror"}}, {"series", {"A"}}}));
}

TEST_F(PreferencesTest, FavoritesReplaceTheWholeList) {
  ASSERT_OK(store().SetFavorites({"a", "b"}));
  ASSERT_OK(store().SetFavorites({"c", "a"}));
  auto favs = store().GetFavorites().value();
  // The order of GetFavorites is not part of what is tested, so both sides are compared sorted.
  std::sort(favs.begin(), favs.end());
  EXPECT_EQ(favs, (std::vector<std::string>{"a", "c"}));
  // One distinct stamp means that both rows carry the time of the fixture's clock.
  EXPECT_EQ(query(dbPath_, "SELECT DISTINCT added_at FROM favorites"), (Rows{{"2026-12-14T18:55:33Z"}}));

  // The failed insert must undo the removal of the old list as well, which is why {"a", "c"} is
  // expected again below.
  auto dup = store().SetFavorites({"x", "x"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: favorites.content_id");
  favs = store().GetFavorites().value();
  std::sort(favs.begin(), favs.end());
  EXPECT_EQ(favs, (std::vector<std::string>{"a", "c"}));

  ASSERT_OK(store().SetFavorites({}));
  EXPECT_TRUE(store().GetFavorites().value().empty());
}

}  // namespace
}  // namespace veltrano::store
