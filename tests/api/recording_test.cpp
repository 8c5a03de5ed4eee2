#include "api/recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "support/router_server.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "support/line_up_state.h"

namespace veltrano::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class RecordingAPITest : public ::testing::Test {
 protected:
  RecordingAPITest() : stateOwner_(veltrano::testing::makeState("", "", db_.db.get())), state_(*stateOwner_) {
    RecordingRoutesDeps deps;
    deps.store = db_.db.get();
    deps.state = &state_;
    deps.wake = &wake_;
    deps.recordingsDir = recDir().string();
    deps.reveal = [this](const std::string& p) -> core::Result<void> {
      revealed_ = p;
      if (revealFails_) return core::fail(core::errorf("no desktop"));
      return {};
    };
    fs::create_directories(recDir());
    registerRecordingRoutes(router_, owners_, deps);
    server_ = std::make_unique<testing::RouterServer>(router_);
  }

  fs::path recDir() const { return db_.dir() / "rec"; }

  httplib::Result post(const std::string& path, const std::string& body) {
    return server_->client().Post(path, body, "application/json");
  }

  // A finished ledger row whose file holds `bytes`.
  std::string finished(const std::string& key, const fs::path& file, const std::string& bytes, std::string err = "") {
    if (!file.empty()) {
      std::ofstream(file, std::ios::binary) << bytes;
    }
    store::EpisodeResult r;
    r.OutPath = file.string();
    r.StartedAt = r.FinishedAt = core::Time::now();
    r.Error = std::move(err);
    EXPECT_TRUE(db_.db->RecordEpisode("rule", store::EpisodeRef{"", key, {}, {}}, r));
    return "/api/recordings/rule/" + key;
  }

  testing::TempStore db_;
  std::unique_ptr<lineup::playlistState> stateOwner_;
  lineup::playlistState& state_;
  core::Signal wake_;
  Router router_;
  std::vector<std::shared_ptr<void>> owners_;
  std::unique_ptr<testing::RouterServer> server_;
  std::string revealed_;
  bool revealFails_ = false;
};

TEST_F(RecordingAPITest, RuleBodiesThePartRejectsWriteNothing) {
  std::string future = "2099-01-01T20:00:00Z", later = "2099-01-01T21:00:00Z", past = "2000-01-01T20:00:00Z";
  struct Case {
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
      // A zone the database does not know is refused, not read as UTC.
      {json{{"name", "x"}, {"type", "ONCE"}, {"channelId", "c"}, {"streamUrl", "http://h/s"}, {"startAt", future},
            {"endAt", later}, {"timezoneId", "Mars/Olympus"}},
       R"(unknown time zone "Mars/Olympus")"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/rules", c.body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body.dump();
    EXPECT_EQ(r->body, c.message + "\n") << c.body.dump();
  }
  auto bad = post("/api/rules", "{");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("invalid request body: "));
  EXPECT_TRUE(db_.db->ListRules(false).value().empty());
  EXPECT_FALSE(wake_.tryTake());

  // Two providers: a recurring rule must name one.
  ASSERT_TRUE(db_.db->SaveRecordingProvider(store::ProviderSave{"p1", "One", "http://g/1.xml", {}, {}, false}));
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
  EXPECT_EQ(rule["SeriesKey"], "news at ten");
  EXPECT_EQ(rule["TimezoneID"], "UTC");
  EXPECT_EQ(rule["RecordMode"], "ALL");
  EXPECT_EQ(rule["Enabled"], true);
  EXPECT_TRUE(rule["StartAt"].is_null());
  EXPECT_TRUE(wake_.tryTake());

  // Updates: checks, not-found, and a partial change keeping the rest.
  std::string path = "/api/rules/" + rule["ID"].get<std::string>();
  auto cli = server_->client();
  struct Patch {
    std::string body;
    int status;
    std::string message;
  } patches[] = {
      {R"({"name":""})", 400, "name cannot be empty\n"},
      {R"({"prePaddingMinutes":-1})", 400, "numeric fields must be between 0 and 1000\n"},
      {R"({"recordMode":"SOME"})", 400, "recordMode must be ALL or NEW_ONLY\n"},
  };
  for (const auto& p : patches) {
    auto r = cli.Patch(path, p.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status);
    EXPECT_EQ(r->body, p.message);
  }
  auto unknown = cli.Patch("/api/rules/nope", R"({"enabled":false})", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "rule not found\n");
  auto off = cli.Patch(path, R"({"enabled":false})", "application/json");
  ASSERT_EQ(off->status, 200);
  EXPECT_EQ(json::parse(off->body)["Enabled"], false);
  EXPECT_EQ(json::parse(off->body)["KeepLatestN"], 1000);
  EXPECT_TRUE(wake_.tryTake());
  EXPECT_EQ(cli.Delete(path)->status, 204);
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
  EXPECT_EQ(db_.db->ListRecordingProviders().value().size(), 1u);
  // Only "default" may follow a local guide file.
  EXPECT_EQ(cli.Put("/api/recording/providers/default", R"({"name":"Default","epgUrl":"/tmp/g.xml"})",
                    "application/json")->status,
            200);
  EXPECT_EQ(cli.Delete("/api/recording/providers/default")->status, 409);
  EXPECT_EQ(cli.Delete("/api/recording/providers/ghost")->body, "provider not found\n");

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
  EXPECT_EQ(db_.db->GetRecordingConfig().value(), store::RecordingConfig{});
  EXPECT_EQ(post("/api/config/recording", R"({"container":"","audioLanguage":"en-GB"})")->status, 204);
  EXPECT_EQ(json::parse(cli.Get("/api/config/recording")->body),
            (json{{"container", "ts"}, {"maxHeight", 0}, {"audioLanguage", "en-GB"}}));
}

TEST_F(RecordingAPITest, RetentionReportsUsageAndPauseOnlyUnderAQuota) {
  std::ofstream(recDir() / "a.ts", std::ios::binary) << std::string(60, 'x');
  fs::create_directories(recDir() / "show");
  std::ofstream(recDir() / "show" / "b.ts", std::ios::binary) << std::string(40, 'x');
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
    EXPECT_EQ(json::parse(r->body), c.want) << c.quota;
  }
}

TEST(CaptureStateTest, PendingRowsShowTheirLiveState) {
  testing::TempDir dir("veltrano-state");
  auto file = dir.path() / "f.ts";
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
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.bytes, 'x');
    auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - c.modifiedAgo);
    utimbuf times{when, when};
    ::utime(file.c_str(), &times);
    store::Recording r;
    r.Status = "pending";
    r.OutPath = c.outPath;
    r.StartedAt = now.add(-c.startedAgo);
    r.StopRequested = c.stop;
    deriveCaptureState(r, now);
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
  auto range = cli.Get(inside, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "234");

  // A ledger path elsewhere (the database is shared) is neither served nor
  // removed.
  testing::TempDir other("veltrano-elsewhere");
  auto secret = other.path() / "secret.ts";
  std::string outside = finished("out", secret, "secret");
  EXPECT_EQ(cli.Get(outside)->status, 403);
  EXPECT_EQ(cli.Delete(outside)->status, 204);
  EXPECT_TRUE(fs::exists(secret));

  // Pending rows cannot be deleted; failed ones with no file can.
  ASSERT_TRUE(db_.db->ClaimEpisode("rule", store::EpisodeRef{"", "pend", {}, {}}, core::Time::now(),
                                   core::Time::now().add(1h)));
  auto busy = cli.Delete("/api/recordings/rule/pend");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "recording is still in progress\n");
  EXPECT_EQ(cli.Get("/api/recordings/rule/pend")->body, "recording has no output file yet\n");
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
  EXPECT_EQ(cli.Post("/api/recordings/rule/pend/reveal")->body, "finished recording not found\n");
  EXPECT_EQ(cli.Post(inside + "/stop")->status, 409);
}

}  // namespace
}  // namespace veltrano::server
