#include "api/recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/router_server.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"
#include "recording/library.h"
#include "recording/providers.h"

namespace veltrano::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so comparing the result with known
// contents also fails when the file has been removed.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so rows, files and signals do not carry over from
// one test to the next.
class RecordingAPITest : public ::testing::Test {
 protected:
  // The folder has to exist before any test writes recordings into it. Empty sources are enough
  // for the tests that never look at a playlist; a test that needs one calls serve() again.
  RecordingAPITest() {
    fs::create_directories(recDir());
    serve("", "");
  }

  // The routes over a fresh playlist state with these sources (not yet
  // refreshed).
  void serve(const std::string& m3u, const std::string& xmltv) {
    // The order matters on a second call: the running server goes first, then the handles kept for
    // its routes, and only then are the router and state replaced. Otherwise live handlers could
    // reach objects that are already destroyed.
    server_.reset();
    owners_.clear();
    router_ = std::make_unique<Router>();
    state_ = veltrano::testing::makeState(m3u, xmltv, db_.db.get());
    RecordingRoutesDeps deps;
    // The store, state and signal are passed as plain pointers into the fixture, which keeps
    // ownership, so they must outlive the routes registered below.
    deps.store = db_.db.get();
    deps.state = state_.get();
    deps.wake = &wake_;
    deps.recordingsDir = recDir().string();
    deps.maxGuideBytes = kMaxGuideBytes;
    // The path is noted before the failure switch is looked at, so revealed_ shows that the
    // callback ran even when it reports an error.
    deps.reveal = [this](const std::string& p) -> core::Result<void> {
      revealed_ = p;
      if (revealFails_) return core::fail(core::errorf("no desktop"));
      return {};
    };
    registerRecordingRoutes(*router_, owners_, deps);
    server_ = std::make_unique<testing::RouterServer>(*router_);
  }

  // Lies one level below the store's own directory, so recDir()/".." is a real place outside the
  // recordings folder that path tests can climb through.
  fs::path recDir() const { return db_.dir() / "rec"; }

  httplib::Result post(const std::string& path, const std::string& body) {
    return server_->client().Post(path, body, "application/json");
  }

  // A finished ledger row whose file holds `bytes`.
  std::string finished(const std::string& key, const fs::path& file, const std::string& bytes, std::string err = "") {
    // With an empty path only the row is written, and it names no file.
    if (!file.empty()) {
      // The temporary stream closes at the end of the statement, so the bytes are on disk before a
      // request can ask for them.
      std::ofstream(file, std::ios::binary) << bytes;
    }
    store::EpisodeResult r;
    r.OutPath = file.string();
    r.StartedAt = r.FinishedAt = core::Time::now();
    r.Error = std::move(err);
    // EXPECT rather than ASSERT, because GoogleTest's fatal macros return without a value and this
    // helper returns a string.
    EXPECT_TRUE(db_.db->RecordEpisode("rule", store::EpisodeRef{"", key, {}, {}}, r));
    // The rule part of the address is the same fixed "rule" the row was saved under; the key is
    // appended unescaped, so callers pick keys that are valid in a URL.
    return "/api/recordings/rule/" + key;
  }

  // Fetches the whole list again on each call, so it shows the present state. Null means that no
  // row has the key, or that the list request itself did not succeed.
  json listed(const std::string& key) {
    auto r = server_->client().Get("/api/recordings");
    if (!r || r->status != 200) return json();
    for (const auto& row : json::parse(r->body)) {
      if (row["EpisodeKey"] == key) return row;
    }
    return json();
  }

  // 65536 bytes, small enough to exceed cheaply in a test. The refresh test expects a body of
  // exactly this size to be refused already.
  static constexpr std::uint64_t kMaxGuideBytes = 1 << 16;
  // Members are destroyed in reverse order of declaration, so server_ goes before the owners_,
  // router_, wake_, state_ and db_ that its routes work with. Keep it declared after them.
  testing::TempStore db_;
  std::unique_ptr<lineup::playlistState> state_;
  core::Signal wake_;
  std::unique_ptr<Router> router_;
  // Type-erased handles passed to route registration; they are held until the server using them is
  // gone.
  std::vector<std::shared_ptr<void>> owners_;
  std::unique_ptr<testing::RouterServer> server_;
  // Path from the latest reveal call. Empty means the callback has not run since the test last
  // cleared it.
  std::string revealed_;
  // Read on each reveal call, so a test can switch to failure while the server is running.
  bool revealFails_ = false;
};

TEST_F(RecordingAPITest, RuleBodiesThePartRejectsWriteNothing) {
  std::string future = "2030-01-01T20:00:00Z", later = "2030-01-01T21:00:00Z", past = "2000-01-01T20:00:00Z";
  struct Case {
    // Bodies are mostly valid up to the field at fault, which pins the answer to one check. Some
    // also pin the order of checks: the body with an unreadable startAt names the unregistered
    // "ghost" too, yet the parse error is the one reported. The 1999-12-31T23:00 start lies one
    // hour below the year 2000 bound.
    json body;
    std::string message;
  } cases[] = {
      {json{{"name", "x"}}, "name and type are required"},
      {json{{"name", "x"}, {"type", "WEEKLY"}}, "type must be SERIES, CHANNEL_DAILY_TIME or ONCE"},
      {json{{"name", "x"}, {"type", "SERIES"}, {"keepLatestN", -1}}, "numeric fields must be between 0 and 1000"},
      {json{{"name", "x"}, {"type", "SERIES"}, {"postPaddingMinutes", 1001}}, "numeric fields must be between 0 and 1000"},
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", " "}, {"streamUrl", "http://h/s"}},
       "one-off recording requires a channelId and an HTTP(S) streamUrl"},
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "file:///etc/passwd"}},
       "one-off recording requires a channelId and an HTTP(S) streamUrl"},
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"}, {"startAt", future}},
       "one-off recording requires startAt and a later endAt in the future"},
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"}, {"startAt", past},
            {"endAt", past}},
       "one-off recording requires startAt and a later endAt in the future"},
      {json{{"name", "x"}, {"type", "SERIES"}, {"sourceId", "ghost"}},
       "recording provider is not registered; update the server and register this playlist first"},
      {json{{"name", "x"}, {"type", "SERIES"}}, "this provider needs an XMLTV guide for recurring recordings"},
      // Times the recorder's arithmetic cannot hold are refused.
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"},
            {"startAt", "2400-01-01T20:00:00Z"}, {"endAt", "2400-01-01T21:00:00Z"}},
       "startAt/endAt must be between 2000 and 10 years from now"},
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"},
            {"startAt", "1999-12-31T23:00:00Z"}, {"endAt", future}},
       "startAt/endAt must be between 2000 and 10 years from now"},
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"}, {"startAt", future},
            {"endAt", "2611-01-01T00:00:00Z"}},
       "startAt/endAt must be between 2000 and 10 years from now"},
      {json{{"name", "x"}, {"type", "SERIES"}, {"sourceId", "ghost"}, {"startAt", "not a time"}},
       "invalid request body: "},
      // A zone the database does not know is refused, not read as UTC.
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"}, {"startAt", future},
            {"endAt", later}, {"timezoneId", "Mars/Olympus"}},
       R"(unknown time zone "Mars/Olympus")"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/rules", c.body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body.dump();
    // A message ending in ": " is only a prefix, because the parser's own detail follows it. The
    // others must match the entire body, including the newline that ends an error reply.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r->body.starts_with(c.message)) << r->body;
    } else {
      EXPECT_EQ(r->body, c.message + "\n") << c.body.dump();
    }
  }
  auto bad = post("/api/rules", "{");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("invalid request body: "));
  // Checked once after all the refusals: a single rule slipping through from any of them would
  // show up here.
  EXPECT_TRUE(db_.db->ListRules(false).value().empty());
  // tryTake consumes a posted signal, so each later check sees only the wake-ups posted since the
  // one before it.
  EXPECT_FALSE(wake_.tryTake());

  // Two providers: a recurring rule must name one.
  ASSERT_TRUE(db_.db->SaveRecordingProvider(store::ProviderSave{"p1", "One", "http://g/1.xml", {}, {}, false}));
  // The same body was answered with the missing-guide message while there was only the built-in
  // provider. Saving p1 makes the choice ambiguous, and that is now reported instead.
  auto choose = post("/api/rules", json{{"name", "x"}, {"type", "SERIES"}}.dump());
  EXPECT_EQ(choose->body,
            "choose a recording provider; update the app to schedule provider-aware recurring recordings\n");

  // A valid series rule: key canonicalised, defaults filled, wake-up posted.
  auto ok = post("/api/rules", json{{"name", "News"}, {"type", "SERIES"}, {"sourceId", "p1"},
                                    {"seriesKey", "  News At TEN "}, {"keepLatestN", 1000}}
                                   .dump());
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 201) << ok->body;
  json rule = json::parse(ok->body);
  // "  News At TEN " loses its outer spaces and its capitals but keeps the inner ones, giving
  // "news at ten".
  EXPECT_EQ(rule["SeriesKey"], "news at ten");
  // This and the next three values were not in the request, so they show what a new rule gets by
  // default.
  EXPECT_EQ(rule["TimezoneID"], "UTC");
  EXPECT_EQ(rule["RecordMode"], "ALL");
  EXPECT_EQ(rule["Enabled"], true);
  EXPECT_TRUE(rule["StartAt"].is_null());
  EXPECT_TRUE(wake_.tryTake());

  // Updates: checks, not-found, and a partial change keeping the rest.
  std::string path = "/api/rules/" + rule["ID"].get<std::string>();
  auto cli = server_->client();
  // 4294967297 is 2^32 + 1: narrowed to 32 bits before the range check it would turn into 1, a
  // legal value, so the check has to see the full number. The body pairing a good name with a
  // padding of 1001 is there for the nothing-written check after the loop.
  struct Patch {
    std::string body;
    int status;
    std::string message;
  } patches[] = {
      {R"({"name":""})", 400, "name cannot be empty\n"},
      {R"({"prePaddingMinutes":-1})", 400, "numeric fields must be between 0 and 1000\n"},
      {R"({"recordMode":"SOME"})", 400, "recordMode must be ALL or NEW_ONLY\n"},
      {R"({"keepLatestN":4294967297})", 400, "numeric fields must be between 0 and 1000\n"},
      {R"({"name":"Renamed","postPaddingMinutes":1001})", 400, "numeric fields must be between 0 and 1000\n"},
      {R"({"name":5})", 400, "invalid request body: "},
  };
  // Serialising the rule allows one string comparison to cover its serialised fields, instead of
  // naming each one that a refused patch might have touched.
  const std::string stored = ruleJson(db_.db->GetRule(rule["ID"].get<std::string>()).value());
  for (const auto& p : patches) {
    auto r = cli.Patch(path, p.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status) << p.body;
    if (p.message.ends_with(": ")) {
      EXPECT_TRUE(r->body.starts_with(p.message)) << r->body;
    } else {
      EXPECT_EQ(r->body, p.message) << p.body;
    }
  }
  // A refused change writes nothing, not even the valid part of it.
  EXPECT_EQ(ruleJson(db_.db->GetRule(rule["ID"].get<std::string>()).value()), stored);
  EXPECT_FALSE(wake_.tryTake());
  // The change itself is valid, so the 404 can only come from the unknown rule ID.
  auto unknown = cli.Patch("/api/rules/nope", R"({"enabled":false})", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "rule not found\n");
  auto off = cli.Patch(path, R"({"enabled":false})", "application/json");
  ASSERT_EQ(off->status, 200);
  EXPECT_EQ(json::parse(off->body)["Enabled"], false);
  // The patch held only "enabled", so the limit of 1000 set at creation must come through
  // unchanged.
  EXPECT_EQ(json::parse(off->body)["KeepLatestN"], 1000);
  EXPECT_TRUE(wake_.tryTake());
  EXPECT_EQ(cli.Delete(path)->status, 204);
  // The second delete finds no rule, which shows that the first one really removed it.
  EXPECT_EQ(cli.Delete(path)->status, 404);
}

TEST_F(RecordingAPITest, ProviderAndSettingsBodies) {
  auto cli = server_->client();
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/recording/providers/bad%20id", R"({"name":"x"})", 400, "invalid provider ID\n"},
      // Only dots would name a folder wherever the id becomes a path.
      {"/api/recording/providers/...", R"({"name":"x"})", 400, "invalid provider ID\n"},
      {"/api/recording/providers/%2E%2E", R"({"name":"x"})", 400, "invalid provider ID\n"},
      {"/api/recording/providers/" + std::string(129, 'a'), R"({"name":"x"})", 400, "invalid provider ID\n"},
      {"/api/recording/providers/p1", R"({"name":"x","epgUrl":"https://[::1/guide.xml"})", 400,
       "provider guide must be an HTTP(S) URL\n"},
      {"/api/recording/providers/p1", "[1", 400, "invalid provider configuration\n"},
      {"/api/recording/providers/p1", R"({"name":"   "})", 400, "provider name is required (maximum 200 characters)\n"},
      {"/api/recording/providers/p1", json{{"name", std::string(201, 'n')}}.dump(), 400,
       "provider name is required (maximum 200 characters)\n"},
      {"/api/recording/providers/p1", R"({"name":"x","epgUrl":"/tmp/guide.xml"})", 400,
       "provider guide must be an HTTP(S) URL\n"},
      {"/api/recording/providers/p1", R"({"name":"x","maxConcurrentRecordings":-1})", 400,
       "recording limit must be between 0 and 1000\n"},
  };
  for (const auto& c : cases) {
    auto r = cli.Put(c.path, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.message) << c.body;
  }
  // The one provider left is the built-in "default"; none of the refused requests created p1.
  EXPECT_EQ(db_.db->ListRecordingProviders().value().size(), 1u);
  EXPECT_FALSE(wake_.tryTake());
  EXPECT_EQ(cli.Delete("/api/recording/providers/..")->status, 400);
  // Only "default" may follow a local guide file.
  EXPECT_EQ(cli.Put("/api/recording/providers/default", R"({"name":"Default","epgUrl":"/tmp/g.xml"})",
                    "application/json")->status,
            200);
  // The built-in provider exists but may not be removed, hence a conflict, whereas an unknown ID
  // is simply not found.
  EXPECT_EQ(cli.Delete("/api/recording/providers/default")->status, 409);
  EXPECT_EQ(cli.Delete("/api/recording/providers/ghost")->body, "provider not found\n");

  // Where there is a bound the value sits just outside it: 4321 against a maximum height of 4320,
  // and -1 against a quota that may be 0.
  struct Setting {
    std::string path, body;
    int status;
    std::string message;
  } settings[] = {
      {"/api/config/recording", R"({"container":"mkv"})", 400, "container must be \"ts\" or \"mp4\"\n"},
      {"/api/config/recording", R"({"maxHeight":4321})", 400, "maxHeight must be between 0 (no cap) and 4320\n"},
      {"/api/config/recording", R"({"audioLanguage":"english"})", 400,
       "audioLanguage must be a language tag like \"eng\" or \"en\"\n"},
      {"/api/config/retention", R"({"storageQuotaBytes":-1})", 400, "storageQuotaBytes must be >= 0 (0 = no quota)\n"},
  };
  for (const auto& s : settings) {
    auto r = post(s.path, s.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, s.status);
    EXPECT_EQ(r->body, s.message);
  }
  // Equal to a default-constructed config, so none of the refused settings was stored, even in
  // part.
  EXPECT_EQ(db_.db->GetRecordingConfig().value(), store::RecordingConfig{});
  // An empty container is accepted and reads back as "ts", and the height that was not sent reads
  // back as 0. The language tag keeps its region and its capitals.
  EXPECT_EQ(post("/api/config/recording", R"({"container":"","audioLanguage":"en-GB"})")->status, 204);
  EXPECT_EQ(json::parse(cli.Get("/api/config/recording")->body),
            (json{{"container", "ts"}, {"maxHeight", 0}, {"audioLanguage", "en-GB"}}));
}

TEST_F(RecordingAPITest, RetentionReportsUsageAndPauseOnlyUnderAQuota) {
  // 60 bytes here and 40 in a subfolder make the 100 expected below, so the usage count has to
  // descend into folders.
  std::ofstream(recDir() / "a.ts", std::ios::binary) << std::string(60, 'x');
  fs::create_directories(recDir() / "show");
  std::ofstream(recDir() / "show" / "b.ts", std::ios::binary) << std::string(40, 'x');
  // Pausing starts only when usage exceeds the quota: 100 used of 100 is not paused, 100 used of
  // 99 is.
  struct Case {
    std::int64_t quota;
    json want;
  } cases[] = {
      {0, json{{"storageQuotaBytes", 0}}},  // no quota: the folder is not even walked
      {1000, json{{"storageQuotaBytes", 1000}, {"usedBytes", 100}, {"paused", false}}},
      {100, json{{"storageQuotaBytes", 100}, {"usedBytes", 100}, {"paused", false}}},  // full is not over
      {99, json{{"storageQuotaBytes", 99}, {"usedBytes", 100}, {"paused", true}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(post("/api/config/retention", json{{"storageQuotaBytes", c.quota}}.dump())->status, 204);
    auto r = server_->client().Get("/api/config/retention");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Comparing the whole object also catches extra keys: with quota 0, usedBytes and paused must
    // be absent, not zero or false.
    EXPECT_EQ(json::parse(r->body), c.want) << c.quota;
  }
}

// Which clock counts depends on whether data has arrived. An empty file is judged by the time
// since the start: 10s is still connecting and 31s is stalled, although the file was modified just
// now. A file with data is judged by its last write: 10s ago is recording, 50s ago is stalled. A
// requested stop wins even over data written 1s ago.
TEST(CaptureStateTest, PendingRowsShowTheirLiveState) {
  testing::TempDir dir("veltrano-state");
  auto file = dir.path() / "f.ts";
  // One instant is used for the whole table and passed on to the code under test, so the start
  // ages are exact however long the loop takes.
  core::Time now = core::Time::now();
  struct Case {
    std::string name;
    std::string outPath;
    std::size_t bytes;
    std::chrono::seconds startedAgo, modifiedAgo;
    bool stop;
    std::string state;
    bool recording;
  } cases[] = {
      {"claim only", "", 0, 0s, 0s, false, "pending", false},
      {"connecting", file.string(), 0, 10s, 0s, false, "connecting", false},
      {"no data after 31s", file.string(), 0, 31s, 0s, false, "stalled", false},
      {"data 10s ago", file.string(), 100, 60s, 10s, false, "recording", true},
      {"data 50s ago", file.string(), 100, 60s, 50s, false, "stalled", false},
      {"stop requested", file.string(), 100, 60s, 1s, true, "stopping", false},
  };
  for (const auto& c : cases) {
    // Rewriting the file sets its modification time to the present, so the time must be put back
    // after this line, not before it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.bytes, 'x');
    auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - c.modifiedAgo);
    utimbuf times{when, when};
    ::utime(file.c_str(), &times);
    store::Recording r;
    r.Status = "pending";
    // The claim-only case leaves this empty although the file exists on disk, so its "pending"
    // comes from the row having no path.
    r.OutPath = c.outPath;
    r.StartedAt = now.add(-c.startedAgo);
    r.StopRequested = c.stop;
    // Fills in CaptureState and IsRecording on the row itself. The folder passed here is the one
    // that holds the file, so the path counts as inside.
    recording::describeRecording(r, dir.path().string(), now);
    EXPECT_EQ(r.CaptureState, c.state) << c.name;
    EXPECT_EQ(r.IsRecording, c.recording) << c.name;
  }
}

TEST_F(RecordingAPITest, FilesAreServedDeletedAndRevealedOnlyFromTheRecordingsFolder) {
  auto cli = server_->client();
  std::string inside = finished("in", recDir() / "a.ts", "0123456789");
  auto whole = cli.Get(inside);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp2t");
  // Both ends of a byte range are inclusive, so 2-4 covers three bytes: "2", "3" and "4".
  auto range = cli.Get(inside, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "234");

  // Ledger paths that lead elsewhere (the database may be written by
  // something else): never statted, served, shown on the desktop or removed;
  // deleting drops only the row.
  testing::TempDir other("veltrano-elsewhere");
  auto secret = other.path() / "secret.ts";
  std::ofstream(secret, std::ios::binary) << "secret";
  fs::create_symlink(secret, recDir() / "link.ts");
  fs::create_directories(recDir() / "sub");
  fs::create_symlink(other.path(), recDir() / "sub" / "away");
  // The paths escape in different ways. "dotdot" begins with the recordings folder as text but
  // climbs out of it, "link" is itself a symlink, and "linked-folder" ends in an ordinary file
  // reached through a symlinked parent, so checking the last component alone would miss it.
  // "the-folder" is the recordings folder, not a file in it.
  struct Hostile {
    std::string key;
    fs::path path;
  } hostile[] = {
      {"absolute", secret},
      {"dotdot", recDir() / ".." / fs::relative(secret, recDir().parent_path())},
      {"link", recDir() / "link.ts"},
      {"linked-folder", recDir() / "sub" / "away" / "secret.ts"},
      {"the-folder", recDir()},
  };
  for (const auto& h : hostile) {
    std::string url = "/api/recordings/rule/" + h.key;
    // The row is written directly instead of through finished(), which would open the path for
    // writing and overwrite the very file that must stay untouched.
    store::EpisodeResult r;
    r.OutPath = h.path.string();
    r.StartedAt = r.FinishedAt = core::Time::now();
    ASSERT_TRUE(db_.db->RecordEpisode("rule", store::EpisodeRef{"", h.key, {}, {}}, r));
    json row = listed(h.key);
    // The target holds 6 bytes; a size of 0 shows that the listing does not give away anything
    // measured outside the folder.
    EXPECT_EQ(row["FileSizeBytes"], 0) << h.key;
    EXPECT_EQ(row["Error"], "file outside the recordings folder") << h.key;
    // "REVEAL" is only a label in this loop; it stands for a POST to the row's /reveal address.
    for (auto* method : {"GET", "REVEAL"}) {
      // Cleared for each request, so a non-empty value afterwards can only come from this one.
      revealed_.clear();
      auto answer = std::string(method) == "GET" ? cli.Get(url) : cli.Post(url + "/reveal");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 403) << h.key << " " << method;
      EXPECT_EQ(answer->body, "recording file is outside the recordings folder\n") << h.key << " " << method;
      EXPECT_EQ(revealed_, "") << h.key;
    }
    EXPECT_EQ(cli.Delete(url)->status, 204) << h.key;
    EXPECT_TRUE(listed(h.key).is_null()) << h.key;
    EXPECT_EQ(readFile(secret), "secret") << h.key;
  }
  // Deleting the row that named the recordings folder must not have taken the folder with it.
  EXPECT_TRUE(fs::is_directory(recDir()));

  // A resumed recording is deleted with every part; a part the ledger names
  // outside the folder stays.
  std::string resumed = finished("resumed", recDir() / "joined.ts", "whole");
  std::ofstream(recDir() / "part1.ts") << "p1";
  std::ofstream(recDir() / "part2.ts") << "p2";
  // Two parts inside the folder and one outside share a list: the outside one neither stops the
  // others from being removed nor turns the answer into an error.
  ASSERT_TRUE(db_.db->SetRecordingParts(
      "rule", "resumed", {(recDir() / "part1.ts").string(), (recDir() / "part2.ts").string(), secret.string()}));
  EXPECT_EQ(cli.Delete(resumed)->status, 204);
  for (auto name : {"joined.ts", "part1.ts", "part2.ts"}) EXPECT_FALSE(fs::exists(recDir() / name)) << name;
  EXPECT_EQ(readFile(secret), "secret");

  // Pending rows cannot be deleted; failed ones with no file can.
  ASSERT_TRUE(db_.db->ClaimEpisode("rule", store::EpisodeRef{"", "pend", {}, {}}, core::Time::now(),
                                   core::Time::now().add(1h)));
  auto busy = cli.Delete("/api/recordings/rule/pend");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "recording is still in progress\n");
  EXPECT_EQ(cli.Get("/api/recordings/rule/pend")->body, "recording has no output file yet\n");
  // finished() creates the file and the next line removes it, leaving a failed row that names a
  // missing file. Its deletion must still succeed, or such rows could not be cleared.
  std::string failed = finished("fail", recDir() / "gone.ts", "", "boom");
  fs::remove(recDir() / "gone.ts");
  EXPECT_EQ(cli.Delete(failed)->status, 204);
  EXPECT_EQ(cli.Get("/api/recordings/rule/missing")->body, "recording not found\n");

  // Reveal: the absolute path goes to the desktop; its failure is a 503.
  EXPECT_EQ(cli.Post(inside + "/reveal")->status, 204);
  EXPECT_EQ(revealed_, fs::absolute(recDir() / "a.ts").string());
  revealFails_ = true;
  auto down = cli.Post(inside + "/reveal");
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "Could not open the folder on the server. Download the file instead.\n");
  // The pending row exists, but only finished recordings can be revealed, so it gets a not-found
  // message.
  EXPECT_EQ(cli.Post("/api/recordings/rule/pend/reveal")->body, "finished recording not found\n");
  // A finished recording has nothing left to stop, which is a conflict and not a silent success.
  EXPECT_EQ(cli.Post(inside + "/stop")->status, 409);
}

// A guide address on 127.0.0.1 whose answer the test sets.
class FakeGuide {
 public:
  // The port is bound before the thread starts, so url() is right from the beginning.
  // listen_after_bind blocks, hence the thread, and waiting until the server runs keeps an early
  // request or stop() from racing its start.
  FakeGuide() {
    server_.Get("/g.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.status = status_;
      res.set_content(body_, "application/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testing::waitUntil([this] { return server_.is_running(); });
  }
  // stop() makes the listening call return, and the join then waits for the thread to end.
  // Destroying a std::thread that is still joinable would terminate the program.
  ~FakeGuide() {
    server_.stop();
    thread_.join();
  }
  // Status and body change under one lock, so a request sees either the old pair or the new one,
  // not a mix. The answer stays in force until the next call.
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/g.xml"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards status_ and body_, which the test sets while the server's threads read them.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// One channel with a single one-hour programme, 20:00 to 21:00 UTC. The id "ch1" is also the
// tvg-id in the playlist written by the last test.
constexpr std::string_view kGuide =
    R"(<?xml version="1.0"?><tv><channel id="ch1"><display-name>One</display-name></channel>)"
    R"(<programme channel="ch1" start="20300101200000 +0000" stop="20300101210000 +0000"><title>Film</title>)"
    R"(</programme></tv>)";

// p1 has a guide address of its own and p2 has none. The failures run first, while p1 has no saved
// copy, so any copy stored by mistake would be noticed.
TEST_F(RecordingAPITest, RefreshNowReadsAProvidersOwnGuideAgain) {
  FakeGuide guide;
  ASSERT_TRUE(db_.db->SaveRecordingProvider(store::ProviderSave{"p1", "Home", guide.url(), {}, {}, false}));
  ASSERT_TRUE(db_.db->SaveRecordingProvider(store::ProviderSave{"p2", "Two", "", {}, {}, false}));
  auto cli = server_->client();
  const std::string download = std::string(recording::kGuideDownloadProblem) + "\n";
  const std::string invalid = std::string(recording::kGuideInvalidProblem) + "\n";
  // For the first three cases the guide server offers a good document, so the refusal must come
  // from the provider itself. The web page arrives with status 200, so its content has to be
  // checked as well. The oversized body is all spaces and gets the download message, not the
  // invalid one, which shows that the size limit acts before the content is judged.
  struct Case {
    std::string name, id;
    int guideStatus;
    std::string guideBody;
    int status;
    std::string message;
  } cases[] = {
      {"unknown provider", "ghost", 200, std::string(kGuide), 404, "provider not found\n"},
      {"only dots", "...", 200, std::string(kGuide), 400, "invalid provider ID\n"},
      {"no guide address", "p2", 200, std::string(kGuide), 409, "provider \"Two\" has no recording guide\n"},
      {"guide answers 404", "p1", 404, "", 502, download},
      {"guide is a web page", "p1", 200, "<html><body>Sign in", 502, invalid},
      {"guide over the limit", "p1", 200, std::string(kMaxGuideBytes, ' '), 502, download},
  };
  for (const auto& c : cases) {
    guide.answer(c.guideStatus, c.guideBody);
    auto r = cli.Post("/api/recording/providers/" + c.id + "/refresh", "{}", "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.message) << c.name;
    // Checks p1 in each round, whichever provider the case names: no failed read may leave a copy
    // behind.
    EXPECT_FALSE(db_.db->GetRecordingGuideInfo("p1")) << c.name;
    EXPECT_FALSE(wake_.tryTake()) << c.name;
  }
  EXPECT_EQ(cli.Get("/api/recording/providers/p1/refresh")->status, 405);

  guide.answer(200, std::string(kGuide));
  auto ok = cli.Post("/api/recording/providers/p1/refresh", "{}", "application/json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  json answered = json::parse(ok->body);
  EXPECT_EQ(answered["id"], "p1");
  EXPECT_EQ(answered["guideError"], "");
  ASSERT_TRUE(answered.contains("guideFetchedAt"));
  EXPECT_TRUE(wake_.tryTake());  // the recorder reads the new copy at once
  // The saved copy is the document exactly as served, not a rewritten form of it.
  EXPECT_EQ(db_.db->GetRecordingGuide("p1").value().XMLTV, kGuide);

  // The list says when each provider's guide was read.
  json list = json::parse(cli.Get("/api/recording/providers")->body);
  for (const auto& p : list) {
    if (p["id"] == "p1") {
      EXPECT_EQ(p["guideFetchedAt"], answered["guideFetchedAt"]);
    } else if (p["id"] == "p2") {
      // For a guide that was never read the key is left out altogether, not sent as null or empty.
      EXPECT_FALSE(p.contains("guideFetchedAt"));
    }
  }

  // A failed read keeps the saved copy and shows the problem.
  guide.answer(500, "");
  auto failed = cli.Post("/api/recording/providers/p1/refresh", "{}", "application/json");
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(db_.db->GetRecordingGuide("p1").value().XMLTV, kGuide);
  for (const auto& p : json::parse(cli.Get("/api/recording/providers")->body)) {
    if (p["id"] != "p1") continue;
    // The time stays that of the last good read while guideError describes the newer failure, so a
    // client can show both.
    EXPECT_EQ(p["guideFetchedAt"], answered["guideFetchedAt"]);
    EXPECT_EQ(p["guideError"], recording::kGuideDownloadProblem);
  }
}

// The default provider follows the playlist's own guide, so its refresh must go through the
// playlist state and leave nothing in the table of saved guides.
TEST_F(RecordingAPITest, RefreshNowOfThePlaylistsGuideIsThePlaylistsRefresh) {
  auto m3u = db_.dir() / "list.m3u";
  auto xmltv = db_.dir() / "guide.xml";
  std::ofstream(m3u) << "#EXTM3U\n#EXTINF:-1 tvg-id=\"ch1\",One\nhttp://127.0.0.1/1.ts\n";
  std::ofstream(xmltv) << kGuide;
  // Replaces the server made by the constructor, so the client has to be taken after this call.
  serve(m3u.string(), xmltv.string());
  auto cli = server_->client();
  // Asks the server again on each call, so every expectation sees the current list. Null means the
  // default provider is not in it.
  auto defaultProvider = [&] {
    for (const auto& p : json::parse(cli.Get("/api/recording/providers")->body)) {
      if (p["id"] == "default") return p;
    }
    return json();
  };
  // Before any refresh there is no guide to record from.
  EXPECT_EQ(defaultProvider()["epgUrl"], xmltv.string());
  EXPECT_FALSE(defaultProvider().contains("guideFetchedAt"));

  auto r = cli.Post("/api/recording/providers/default/refresh", "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json answered = json::parse(r->body);
  ASSERT_TRUE(answered.contains("guideFetchedAt"));
  // Looks into the state behind the routes: the refresh installed the guide there, not just a time
  // in the reply.
  EXPECT_EQ(state_->primaryGuide().address, xmltv.string());
  EXPECT_EQ(state_->primaryGuide().count, 1u);
  EXPECT_EQ(defaultProvider()["guideFetchedAt"], answered["guideFetchedAt"]);
  // No copy of its own: the recorder uses what the refresh installed.
  EXPECT_FALSE(db_.db->GetRecordingGuideInfo("default"));

  // A refresh that fails answers with its reason; the installed guide stays.
  std::ofstream(xmltv, std::ios::trunc) << "<html>";
  auto failed = cli.Post("/api/recording/providers/default/refresh", "{}", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  // Only the presence of a reason is checked, so its wording can change without breaking this
  // test.
  EXPECT_FALSE(failed->body.empty());
  // An unchanged time shows that the failed refresh did not replace the guide installed before it.
  EXPECT_EQ(defaultProvider()["guideFetchedAt"], answered["guideFetchedAt"]);
}

}  // namespace
}  // namespace veltrano::server
