// The per-entry edit overlay: whole-row upserts, visibility, patches with
// their undo values, channel-number clearing and the bulk read.
#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrano::store {
namespace {

using testing::query;
using Rows = std::vector<std::vector<std::string>>;
using PatchMap = std::unordered_map<std::string, DeltaPatch>;

// Adds raw reads of the overlay table, so that writes are checked in the database itself and not
// through the store's own reader.
class DeltasTest : public testing::StoreTest {
 protected:
  // The overlay columns of one row, in table order, NULL as "NULL".
  Rows row(const std::string& id) {
    // The id is pasted into the SQL unescaped, so it must hold no single quote. updated_at is not
    // selected, which lets rows be compared across writes.
    return query(dbPath_,
                 "SELECT display_name, group_title, channel_number, hidden, favorite, logo_url, epg_id FROM "
                 "playlist_deltas WHERE content_id = '" + id + "'");
  }
  std::int64_t rowCount() { return std::stoll(query(dbPath_, "SELECT COUNT(*) FROM playlist_deltas")[0][0]); }
};

// An upsert is no merge: a field absent from the new Delta becomes NULL. A false boolean is stored
// as 0, which differs from NULL, the mark of no edit.
TEST_F(DeltasTest, UpsertReplacesTheWholeRow) {
  ASSERT_OK(store().UpsertDelta("bbc1", "BBC One", "UK", 101, true, false, "http://logo", "bbc1.uk"));
  EXPECT_EQ(row("bbc1"), (Rows{{"BBC One", "UK", "101", "1", "0", "http://logo", "bbc1.uk"}}));
  // Only a display name now: the earlier edits of every other column go.
  ASSERT_OK(store().UpsertDelta("bbc1", playlist::Delta{.DisplayName = "BBC 1"}));
  EXPECT_EQ(row("bbc1"), (Rows{{"BBC 1", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  ASSERT_OK(store().DeleteDelta("bbc1"));
  ASSERT_OK(store().DeleteDelta("bbc1"));  // a missing row is fine
  EXPECT_EQ(rowCount(), 0);
}

// Three cases must stay apart: a field set to false, a field never set, and an id whose fields are
// all NULL, which still gets an entry in the map.
TEST_F(DeltasTest, GetDeltasReadsEveryRowWithNullAsAbsent) {
  playlist::Delta full{"Name", "Group", 7, false, true, "logo", "epg"};
  ASSERT_OK(store().UpsertDelta("full", full));
  ASSERT_OK(store().UpsertDelta("empty", playlist::Delta{}));
  // Rows written by hand or by older builds may hold any non-zero boolean.
  testing::exec(dbPath_, "INSERT INTO playlist_deltas (content_id, hidden, favorite, updated_at) VALUES ('odd', 5, -1, 'x')");

  auto deltas = store().GetDeltas();
  ASSERT_TRUE(deltas) << deltas.error().message();
  EXPECT_EQ(*deltas, (playlist::DeltaMap{{"full", full},
                                         {"empty", playlist::Delta{}},
                                         {"odd", playlist::Delta{.Hidden = true, .Favorite = true}}}));
}

// Updates the row of "a" in place and creates one for "b", which has none.
TEST_F(DeltasTest, SetChannelVisibilityTouchesOnlyHidden) {
  ASSERT_OK(store().UpsertDelta("a", playlist::Delta{.DisplayName = "A", .ChannelNumber = 3, .Hidden = false}));
  // Moves the fixture's clock from 18:55:33 to 18:56:33, so the single distinct updated_at below
  // proves that the update of "a" was stamped as well as the new row.
  clock_ = clock_.add(std::chrono::seconds(60));
  ASSERT_OK(store().SetChannelVisibility({"a", "b"}, true));
  EXPECT_EQ(row("a"), (Rows{{"A", "NULL", "3", "1", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(row("b"), (Rows{{"NULL", "NULL", "NULL", "1", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(query(dbPath_, "SELECT DISTINCT updated_at FROM playlist_deltas"), (Rows{{"2026-12-14T18:56:33Z"}}));
  ASSERT_OK(store().SetChannelVisibility({"b"}, false));
  EXPECT_EQ(row("b"), (Rows{{"NULL", "NULL", "NULL", "0", "NULL", "NULL", "NULL"}}));
}

// Unlike SetChannelVisibility, clearing a number skips ids without a row, so "missing" must not
// gain one.
TEST_F(DeltasTest, ClearChannelNumbersNeverCreatesRows) {
  ASSERT_OK(store().UpsertDelta("a", playlist::Delta{.DisplayName = "A", .ChannelNumber = 3}));
  ASSERT_OK(store().ClearChannelNumbers({"a", "missing"}));
  EXPECT_EQ(row("a"), (Rows{{"A", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(rowCount(), 1);
}

// The result of PatchDeltas has the shape of its input, so it can be passed back as the undo.
// monostate stands for NULL in both directions: the number 12 is cleared and reported as 12, while
// the unset hidden becomes true and is reported as monostate.
TEST_F(DeltasTest, PatchReportsPreviousValuesAndFeedingThemBackUndoes) {
  ASSERT_OK(store().UpsertDelta("a", "Old", std::nullopt, 12, std::nullopt, false, "logo", std::nullopt));
  const Rows before = row("a");

  auto prev = store().PatchDeltas(PatchMap{
      {"a", DeltaPatch{{"display_name", std::string("New")},
                       {"group_title", std::string("Films")},
                       {"channel_number", std::monostate{}},
                       {"hidden", true},
                       {"favorite", true}}},
      {"fresh", DeltaPatch{{"hidden", std::monostate{}}}},
      {"skipped", DeltaPatch{}},
  });
  ASSERT_TRUE(prev) << prev.error().message();
  // Holds just the columns that were patched: the logo is untouched and unreported, and "skipped"
  // has no entry.
  EXPECT_EQ(*prev, (PatchMap{
                       {"a", DeltaPatch{{"display_name", std::string("Old")},
                                        {"group_title", std::monostate{}},
                                        {"channel_number", std::int64_t{12}},
                                        {"hidden", std::monostate{}},
                                        {"favorite", false}}},
                       {"fresh", DeltaPatch{{"hidden", std::monostate{}}}},
                   }));
  // Unnamed columns keep their value; a patch of null on a new id still
  // creates its (all-NULL) row; an empty patch writes nothing.
  EXPECT_EQ(row("a"), (Rows{{"New", "Films", "NULL", "1", "1", "logo", "NULL"}}));
  EXPECT_EQ(row("fresh"), (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(row("skipped"), Rows{});

  auto undo = store().PatchDeltas(*prev);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(row("a"), before);
  // Undo restores values, not the absence of a row, so "fresh" stays behind with NULL columns.
  EXPECT_EQ(row("fresh"), (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
}

// Each bad patch for "b" travels with valid ones for "a" and "c". The map is unordered, so
// whichever id is handled first, neither valid patch may reach the table.
TEST_F(DeltasTest, BadPatchesFailWholeAndWriteNothing) {
  ASSERT_OK(store().UpsertDelta("a", playlist::Delta{.DisplayName = "A"}));
  struct Case {
    const char* name;
    DeltaPatch bad;
    std::string error;
  };
  // Names are matched by exact case, and logo_url is refused although the table has that column.
  const Case cases[] = {
      {"a column that is not patchable", DeltaPatch{{"logo_url", std::string("x")}},
       "unknown delta field \"logo_url\""},
      {"an unknown name", DeltaPatch{{"Hidden", true}}, "unknown delta field \"Hidden\""},
      {"text for a boolean", DeltaPatch{{"hidden", std::string("yes")}},
       "delta field \"hidden\": value must be a boolean or null"},
      {"a boolean for the number", DeltaPatch{{"channel_number", true}},
       "delta field \"channel_number\": value must be an integer or null"},
      {"a number for text", DeltaPatch{{"display_name", std::int64_t{1}}},
       "delta field \"display_name\": value must be text or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store().PatchDeltas(PatchMap{
        {"a", DeltaPatch{{"display_name", std::string("changed")}}},
        {"b", c.bad},
        {"c", DeltaPatch{{"hidden", true}}},
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(row("a"), (Rows{{"A", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
    // Still one row: "c" was not created either.
    EXPECT_EQ(rowCount(), 1);
  }
}

TEST_F(DeltasTest, FailedWriteRollsBackEarlierIds) {
  // A write that fails part way must not leave the earlier ids written: a
  // trigger refuses one id only.
  testing::exec(dbPath_,
                "CREATE TRIGGER refuse BEFORE INSERT ON playlist_deltas WHEN NEW.content_id = 'poison' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  PatchMap patches;
  // The map's order is unspecified, so twenty good ids make it likely that some are written before
  // "poison" is reached.
  for (int i = 0; i < 20; ++i) patches["ok" + std::to_string(i)] = DeltaPatch{{"hidden", true}};
  patches["poison"] = DeltaPatch{{"hidden", true}};
  auto r = store().PatchDeltas(patches);
  ASSERT_FALSE(r);
  // The trigger's own text arrives without a prefix.
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(rowCount(), 0);
  // The connection is usable afterwards (no transaction left open).
  ASSERT_OK(store().SetChannelVisibility({"x"}, true));
  EXPECT_EQ(rowCount(), 1);
}

}  // namespace
}  // namespace veltrano::store
