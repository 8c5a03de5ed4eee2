/*
 * Runs checkUnknownChannelIDs over a table of line-ups and id lists: a list is refused once its
 * unknown ids outnumber the line-up's entries.
 */
#include "lineup/edit_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano::lineup {
namespace {

TEST(EditLimitsTest, UnknownIdsMayNotOutnumberTheLineup) {
  playlist::Playlist lineup;
  for (const char* id : {"a", "b", "c"}) lineup.Entries.push_back(playlist::Entry{.ContentID = id});
  playlist::Playlist empty;
  // Repeated ids count each time: "x" four times against three entries is refused as 4 unknown,
  // not 1.
  struct Case {
    const playlist::Playlist* lineup;
    std::vector<std::string_view> ids;
    std::string want;  // "" = allowed
  } cases[] = {
      {&lineup, {"a", "b", "c"}, ""},
      {&lineup, {"x", "y", "z"}, ""},  // as many unknown as entries: undo of channels that left
      {&lineup, {"a", "b", "c", "x", "y", "z"}, ""},
      {&lineup, {"a", "w", "x", "y", "z"}, "too many unknown channel ids: 4"},
      {&lineup, {"x", "x", "x", "x"}, "too many unknown channel ids: 4"},
      {&empty, {}, ""},
      {&empty, {"x"}, "too many unknown channel ids: 1"},
  };
  for (const auto& c : cases) {
    auto r = checkUnknownChannelIDs(*c.lineup, c.ids);
    // Success is mapped to "", so one comparison covers both the verdict and the exact message.
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << ::testing::PrintToString(c.ids);
  }
}

}  // namespace
}  // namespace veltrano::lineup
