/*
 * Checks how playlist entries are gathered into channel groups and which of those groups get
 * probed. The helpers build entries from bare IDs and reduce groups to lists of strings, so that
 * each expectation compares both content and order.
 */
#include "health/groups.h"

#include <gtest/gtest.h>

namespace veltrano::health {
namespace {

using playlist::ContentType;
using playlist::Entry;

Entry entry(std::string id, ContentType type = ContentType::Live) {
  Entry e;
  e.ContentID = std::move(id);
  // Reads e.ContentID because id has already been moved from.
  e.StreamURL = "http://s/" + e.ContentID;
  e.ContentType = type;
  return e;
}

std::vector<std::string> ids(const ChannelGroup& g) {
  std::vector<std::string> out;
  for (const auto* e : g.entries) out.push_back(e->ContentID);
  return out;
}

std::vector<std::string> bases(const std::vector<ChannelGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.baseContentID);
  return out;
}

TEST(GroupsTest, DuplicatesJoinTheirFirstEntryInPlaylistOrder) {
  const std::vector<Entry> entries = {entry("abc"), entry("news"), entry("abc__1"), entry("a__b__2"),
                                      entry("abc__2"), entry("a__b")};
  auto groups = Group(entries);
  // Everything from the last "__" on is the duplicate suffix, whatever
  // follows it.
  ASSERT_EQ(bases(groups), (std::vector<std::string>{"abc", "news", "a__b", "a"}));
  EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"abc", "abc__1", "abc__2"}));
  EXPECT_EQ(ids(groups[1]), (std::vector<std::string>{"news"}));
  // "a__b__2" loses only "__2" and gives base "a__b", while "a__b" itself gives "a", so the two
  // land in separate groups.
  EXPECT_EQ(ids(groups[2]), (std::vector<std::string>{"a__b__2"}));
  EXPECT_EQ(ids(groups[3]), (std::vector<std::string>{"a__b"}));
}

TEST(GroupsTest, OnlyVisibleLiveGroupsAreCheckedAndThoseWithBackupsFirst) {
  const std::vector<Entry> entries = {
      entry("solo"),       entry("film", ContentType::Movie), entry("film__1", ContentType::Movie),
      entry("hidden"),     entry("hidden__1"),                entry("abc"),
      entry("show", ContentType::Series), entry("abc__1"),   entry("shown"),
      entry("xyz"),        entry("xyz__1"),
  };
  playlist::DeltaMap deltas;
  // Keyed by the base ID, this one delta also keeps hidden__1 from forming a group.
  deltas["hidden"].Hidden = true;
  deltas["shown"].Hidden = false;
  deltas["xyz__1"].Hidden = true;  // a hidden backup is still a backup
  // abc and xyz have two entries each, so they precede solo despite its earlier place in the
  // playlist; within each half, playlist order holds.
  EXPECT_EQ(bases(groupsToCheck(entries, deltas)), (std::vector<std::string>{"abc", "xyz", "solo", "shown"}));
  EXPECT_TRUE(groupsToCheck({}, deltas).empty());
}

}  // namespace
}  // namespace veltrano::health
