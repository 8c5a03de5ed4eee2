/*
 * Checks how ApplyDelta lays a Delta of optional overrides over an Entry. Both tests start from
 * one filled sample, so a field that is lost or wrongly changed shows up in the comparison.
 */
#include "playlist/overlay.h"

#include <gtest/gtest.h>

namespace veltrano::playlist {
namespace {

Entry sample() {
  Entry e;
  e.ContentID = "id";
  e.Name = "Raw Name";
  e.StreamURL = "http://s";
  e.Duration = 12;
  e.Logo = "l";
  e.Group = "g";
  e.TvgID = "t";
  e.TvgName = "Tvg Name";
  // Both numbers start at 5, so the override to 42 must leave SourceChannelNumber at 5.
  e.ChannelNumber = e.SourceChannelNumber = 5;
  e.ContentType = ContentType::Movie;
  return e;
}

TEST(ApplyDelta, OverridesOnlyTheFieldsSet) {
  Entry e = sample();
  Delta d;
  d.EpgID = "epg";
  d.LogoURL = "logo";
  d.GroupTitle = "group";
  d.ChannelNumber = 42;
  // Hidden and Favorite change nothing in the expected entry.
  d.Hidden = true;
  d.Favorite = true;
  Entry got = ApplyDelta(d, e);
  Entry want = e;
  want.TvgID = "epg";
  want.Logo = "logo";
  want.Group = "group";
  want.ChannelNumber = 42;
  // Name changes without a DisplayName, because the tvg name replaces it.
  want.Name = "Tvg Name";
  EXPECT_EQ(got, want);
  EXPECT_EQ(e, sample());  // the input is left alone
}

TEST(ApplyDelta, NameIsDisplayNameElseTvgNameElseName) {
  Entry e = sample();
  Delta none;
  EXPECT_EQ(ApplyDelta(none, e).Name, "Tvg Name");
  Delta named;
  named.DisplayName = "Mine";
  EXPECT_EQ(ApplyDelta(named, e).Name, "Mine");
  e.TvgName.clear();
  EXPECT_EQ(ApplyDelta(none, e).Name, "Raw Name");
  Delta emptyName;
  emptyName.DisplayName = "";
  EXPECT_EQ(ApplyDelta(emptyName, e).Name, "");  // set, even to empty, wins
}

}  // namespace
}  // namespace veltrano::playlist
