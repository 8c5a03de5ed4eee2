// Every edit of the line-up is stored and served in one step: a stored edit
// raises the version once and shows in the view; a refused one changes
// neither the view nor the version.
#include "lineup/edits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "store/sqlite.h"
#include "support/line_up_state.h"
#include "support/temp_store.h"

namespace veltrano::lineup {
namespace {

// Drops the value of a successful result, so edits that return what they replaced fit the same
// function type as edits that return nothing. An error is passed on by move.
template <class T>
core::Result<void> withoutValue(core::Result<T> r) {
  if (!r) return core::fail(std::move(r).error());
  return {};
}

class LineUpEditsTest : public ::testing::Test {
 public:  // the case table's functions reach in through a reference
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before refresh reads it.
    std::ofstream(m3u_) << "#EXTM3U\n"
                           "#EXTINF:-1 tvg-id=\"a\" tvg-chno=\"7\" group-title=\"News\",A\nhttp://p.example/1.ts\n"
                           "#EXTINF:-1 tvg-id=\"b\" group-title=\"Sport\",B\nhttp://p.example/2.ts\n";
    std::ofstream(xml_) << "<tv><channel id=\"a\"><display-name>A</display-name></channel></tv>";
    owner_ = testing::makeState(m3u_, xml_, tmp_.db.get());
    owner_->refresh();
    const auto& entries = owner_->snapshot().playlist->Entries;
    ASSERT_EQ(entries.size(), 2u);
    // The ids are read back from the loaded playlist, so the tests do not depend on how a
    // ContentID is formed.
    a_ = entries[0].ContentID;
    b_ = entries[1].ContentID;
  }

  // Returns null when the channel has no delta in the served view. The pointer is guaranteed only
  // until the next call, which replaces the map held in deltas_; callers therefore use it within
  // one expression.
  const playlist::Delta* delta(const std::string& id) const {
    auto deltas = state().effectiveDeltasSnapshot();
    deltas_ = deltas;  // kept alive for the returned pointer
    auto it = deltas->find(id);
    return it == deltas->end() ? nullptr : &it->second;
  }
  // A channel without a delta and one whose delta leaves Hidden unset both read as visible.
  bool hidden(const std::string& id) const {
    const auto* d = delta(id);
    return d != nullptr && d->Hidden.value_or(false);
  }
  playlistState& state() const { return *owner_; }
  // Refuses every write to `table` from now on.
  void refuseWrites(const std::string& table) {
    // Opens a second connection to the store's database file. Triggers are part of the schema, so
    // they also bind the connection the state already uses. The file name must be the one
    // TempStore uses, or the triggers would land in a different database.
    auto raw = store::Database::open((tmp_.dir() / "test.db").string());
    ASSERT_TRUE(raw) << raw.error().message();
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // The ABORT text becomes the error message of the failed write, which lets a test recognise
      // this refusal.
      ASSERT_TRUE(raw->exec("CREATE TRIGGER refuse_" + table + "_" + op + " BEFORE " + op + " ON " + table +
                            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
    }
  }

  // Declared first because the paths below are initialised from its directory, and destroyed last
  // because owner_ was given a raw pointer to its database.
  testing::TempStore tmp_;
  std::string m3u_ = (tmp_.dir() / "list.m3u").string();
  std::string xml_ = (tmp_.dir() / "epg.xml").string();
  std::unique_ptr<playlistState> owner_;
  std::string a_, b_;
  mutable std::shared_ptr<const playlist::DeltaMap> deltas_;
};

// All cases run against one state, and their order matters: removing the overlay, clearing the
// number and switching the category back on each undo what an earlier case stored.
TEST_F(LineUpEditsTest, EachEditIsServedWithOneNewVersion) {
  struct Case {
    const char* name;
    std::function<core::Result<void>(LineUpEditsTest&)> edit;
    std::function<bool(LineUpEditsTest&)> served;
  };
  const Case cases[] = {
      {"save a channel's overlay",
       [](auto& t) { return saveChannelDelta(t.state(), t.a_, {.DisplayName = std::string("Renamed")}); },
       [](auto& t) { return t.delta(t.a_) != nullptr && t.delta(t.a_)->DisplayName == "Renamed"; }},
      {"remove it again", [](auto& t) { return removeChannelDelta(t.state(), t.a_); },
       [](auto& t) { return t.delta(t.a_) == nullptr || !t.delta(t.a_)->DisplayName.has_value(); }},
      {"patch channels",
       [](auto& t) -> core::Result<void> {
         // One patched channel must give one replaced row, even though no earlier case has edited
         // b_.
         auto previous = VEL_TRY(patchChannels(t.state(), {{t.b_, {{"favorite", true}}}}));
         if (previous.size() != 1) return core::fail(core::Error("expected one replaced row"));
         return {};
       },
       [](auto& t) { return t.delta(t.b_) != nullptr && t.delta(t.b_)->Favorite == true; }},
      {"hide channels", [](auto& t) { return setChannelsHidden(t.state(), {t.a_}, true); },
       [](auto& t) { return t.hidden(t.a_); }},
      {"save a number", [](auto& t) { return saveChannelDelta(t.state(), t.b_, {.ChannelNumber = 42}); },
       [](auto& t) { return t.delta(t.b_) != nullptr && t.delta(t.b_)->ChannelNumber == 42; }},
      {"clear numbers", [](auto& t) { return clearChannelNumbers(t.state(), {t.b_}); },
       [](auto& t) { return t.delta(t.b_) == nullptr || !t.delta(t.b_)->ChannelNumber.has_value(); }},
      {"hide a category", [](auto& t) { return saveHiddenCategories(t.state(), "live", {"Sport"}); },
       [](auto& t) { return t.hidden(t.b_); }},
      {"switch it back on",
       [](auto& t) -> core::Result<void> {
         // The call returns the list as it was before the switch, which must be just the "Sport"
         // stored by the preceding case; the empty name passed along must not get in the way.
         auto before = VEL_TRY(switchHiddenCategories(t.state(), "live", {"Sport", ""}, false));
         if (before != std::vector<std::string>{"Sport"}) return core::fail(core::Error("wrong list before"));
         return {};
       },
       [](auto& t) { return !t.hidden(t.b_); }},
      {"hide categories of every type",
       [](auto& t) { return saveAllHiddenCategories(t.state(), {{{"News"}, {}, {}}}); },
       [](auto& t) { return t.tmp_.db->GetHiddenCategories()->at("live") == std::vector<std::string>{"News"}; }},
      {"choose the source's numbering", [](auto& t) { return saveNumbering(t.state(), "", std::string("uk")); },
       [](auto& t) { return t.tmp_.db->NumberingMarket().value() == "uk"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so the check below measures this edit alone.
    const std::int64_t version = state().syncVersion();
    auto r = c.edit(*this);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The version in memory and the one in the store must both rise by exactly one: if a case
    // starts at 5, both must read 6 afterwards.
    EXPECT_EQ(state().syncVersion(), version + 1);
    EXPECT_EQ(tmp_.db->GetSyncVersion().value(), std::optional<std::int64_t>(version + 1));
    EXPECT_TRUE(c.served(*this));
  }
  // Every category edit made them the household's own.
  EXPECT_TRUE(tmp_.db->CategoryVisibilityOverride().value());
}

TEST_F(LineUpEditsTest, ARefusedEditChangesNeitherViewNorVersion) {
  // SQLite triggers fire per affected row, so a DELETE that finds no row would not be refused.
  // This stored row gives the removal below something to hit.
  ASSERT_TRUE(saveChannelDelta(state(), a_, {.DisplayName = std::string("Kept")}).has_value());
  // Taken after the accepted edit, so it records the view and version that each refused edit must
  // leave in place.
  const auto before = state().snapshot();
  refuseWrites("playlist_deltas");
  refuseWrites("hidden_categories");
  // The edits are wrapped in functions so that each one runs inside the loop, with its own trace
  // and checks.
  const std::function<core::Result<void>()> refused[] = {
      [&] { return saveChannelDelta(state(), a_, {.DisplayName = std::string("Lost")}); },
      [&] { return removeChannelDelta(state(), a_); },
      [&] { return setChannelsHidden(state(), {a_, b_}, true); },
      [&] { return withoutValue(patchChannels(state(), {{a_, {{"hidden", true}}}})); },
      [&] { return saveHiddenCategories(state(), "live", {"News"}); },
      [&] { return withoutValue(switchHiddenCategories(state(), "live", {"News"}, true)); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    auto r = refused[i]();
    ASSERT_FALSE(r.has_value());
    // Finding the trigger's text shows that the edit got as far as the write and failed there, not
    // at an earlier check of its arguments.
    EXPECT_NE(r.error().message().find("refused by test"), std::string::npos) << r.error().message();
    auto after = state().snapshot();
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.deltas, before.deltas);  // the same installed view, not a rebuilt one
  }
}

// A state can be made with a null store. An edit must then return an error instead of changing
// only the view in memory, and the version stays at 0.
TEST(LineUpEdits, WithoutAStoreNothingIsEdited) {
  auto state = testing::makeState("", "", nullptr);
  auto r = saveChannelDelta(*state, "a", {.Hidden = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "line-up edit: no store");
  EXPECT_EQ(state->syncVersion(), 0);
}

}  // namespace
}  // namespace veltrano::lineup
