/*
 * Drives the real server binary from outside and checks what a user or script could see: exit
 * status, both output streams, files on disk and HTTP answers. Each test declares its TempDir
 * before its ServerProcess, so a process still running is killed and reaped before the folder
 * object is destroyed. Tests that serve wait for the "listening on" log line first, take the port
 * from the address file or from the log, and only then connect. They end with a signal and expect
 * status 0, so an unclean stop fails them too.
 */
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/server_process.h"

namespace veltrano::e2e {
namespace {

using namespace std::chrono_literals;

// Used both as the -addr argument and as the exact content expected in the address file, which
// therefore holds no trailing line break.
std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Arguments every serving test passes: a loopback port (0: the system picks
// one and the test reads it back), a private database, no LAN announcement.
std::vector<std::string> servingArgs(const TempDir& t, int port = 0, std::vector<std::string> extra = {}) {
  // The db folder does not exist yet, so the server has to create the parent of its database
  // before it can serve.
  std::vector<std::string> args = {"-addr", loopback(port), "-db", (t.path() / "db" / "veltrano.db").string(),
                                   "-no-mdns"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A database path is given along with -version to show that the answer comes before storage is
// touched: neither that folder nor the default database in the data folder may appear.
TEST(ServerProcessTest, VersionPrintsOneLineAndOpensNoDatabase) {
  TempDir t;
  ServerProcess p(t.path(), {"-version", "-db", (t.path() / "db" / "v.db").string()});
  ASSERT_TRUE(p.started());
  // Wait for the exit before reading the output. out() and err() return what the files hold at
  // that moment, which is complete only once the process has ended.
  EXPECT_EQ(p.wait(), 0);
  std::string out = p.out();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("Veltrano Server 0.1.0-rc2", 0), 0u) << out;
  // The date of the build, not a fixed one.
  EXPECT_TRUE(std::regex_search(out, std::regex(" built [0-9]{4}-[0-9]{2}-[0-9]{2}, "))) << out;
  // The first line break must also be the last character. Empty output would satisfy this
  // comparison, because size() - 1 wraps round to npos, but the prefix check above already fails
  // on it.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line, nothing else
  EXPECT_EQ(p.err(), "");  // an answer, not a start: no start-up line
  EXPECT_FALSE(fs::exists(t.path() / "db"));
  EXPECT_FALSE(fs::exists(p.dataDir() / "veltrano.db"));
}

// Status 2 means the options were rejected, 0 that help was asked for, and 1 that the options were
// accepted but start-up failed.
TEST(ServerProcessTest, ExitStatusesForOptionsAndFatalErrors) {
  TempDir t;
  fs::create_directories(t.path() / "a-folder");
  // One command line, the status it must end with, and a fragment that must occur in standard
  // error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inStderr;
  };
  // Durations are echoed in normalised form, so "-1h" comes back as "-1h0m0s" and "0" as "0s".
  // Both spellings, "-name value" and "-name=value", are covered.
  const std::vector<Case> cases = {
      {{"-no-such-option"}, 2, "Usage of "},
      {{"-recording-tick", "soon"}, 2, "-recording-tick"},
      {{"-recording-tick=0"}, 2, "invalid value \"0s\" for flag -recording-tick: must be positive"},
      {{"-playlist-tick", "-1h"}, 2, "invalid value \"-1h0m0s\" for flag -playlist-tick: must be positive"},
      {{"-info-channel-tick=0s"}, 2, "invalid value \"0s\" for flag -info-channel-tick: must be positive"},
      {{"-max-concurrent-recordings", "many"}, 2, "Usage of "},
      {{"-h"}, 0, "path to the SQLite database file (recording rules and history, playlist edits)"},
      {{"-help"}, 0, "how often to frame-grab + OCR confirmed info channels"},
      // The database path is a folder: the store cannot be opened.
      {{"-db", (t.path() / "a-folder").string(), "-addr", "127.0.0.1:0", "-no-mdns"},
       1,
       "opening store at " + (t.path() / "a-folder").string() + ": "},
      // Its parent cannot be created.
      {{"-db", "/proc/veltrano-denied/x.db", "-addr", "127.0.0.1:0", "-no-mdns"},
       1,
       "creating database directory /proc/veltrano-denied: "},
      {{"-db", (t.path() / "x.db").string(), "-addr", "127.0.0.1", "-no-mdns"},
       1,
       "failed to bind an address starting from 127.0.0.1: address 127.0.0.1: missing port in address"},
      {{"-db", (t.path() / "x.db").string(), "-addr", "127.0.0.1:http", "-no-mdns"},
       1,
       "failed to bind an address starting from 127.0.0.1:http: "},
  };
  // The runs share one folder, one after another. ServerProcess numbers its capture files, so p
  // reads only its own output.
  for (const auto& c : cases) {
    ServerProcess p(t.path(), c.args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), c.status) << c.args[0] << "\n" << p.err();
    EXPECT_NE(p.err().find(c.inStderr), std::string::npos) << c.args[0] << "\n" << p.err();
    // Usage, help and errors all go to standard error, and standard output stays empty even when
    // the status is 0.
    EXPECT_EQ(p.out(), "") << c.args[0];
    // Only a run past its options announces a start.
    EXPECT_EQ(p.err().find("Server starting (process ") != std::string::npos, c.status == 1)
        << c.args[0] << "\n" << p.err();
  }
}

// Checks the wording of the help: options are described by their effect, and project-internal
// terms do not show through.
TEST(ServerProcessTest, HelpSpeaksToTheHouseholdAndEndsWithALineBreak) {
  TempDir t;
  ServerProcess p(t.path(), {"-h"});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(), 0);
  const std::string help = p.err();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.rfind("Usage of ", 0), 0u) << help;
  EXPECT_EQ(help.back(), '\n');
  for (std::string text : {"show the playlist editor and guide tools in the admin page (hidden by default)",
                           "start no new recordings while the recordings directory holds more than this many bytes "
                           "(0 = no quota)"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  // These words must appear nowhere in the help, so a new option description that mentions one
  // fails here.
  for (std::string internal : {"Track A", "Track B", "MVP"}) {
    EXPECT_EQ(help.find(internal), std::string::npos) << internal << "\n" << help;
  }
}

TEST(ServerProcessTest, ServesRecordsItsAddressAndStopsOnSigterm) {
  TempDir t;
  // A stale address file from an earlier run is replaced.
  fs::create_directories(t.path() / "data" / "veltrano");
  // The stale text would parse as port 9999, so reading the file too early would give a plausible
  // but wrong port. waitForAddress() avoids that by waiting for the log line, which follows the
  // write.
  std::ofstream(t.path() / "data" / "veltrano" / "server-addr.txt") << ":9999\n";
  // Mode 0600 differs on purpose from the 0644 expected below: rewriting only the content of the
  // old file would leave the narrower mode in place.
  fs::permissions(t.path() / "data" / "veltrano" / "server-addr.txt", fs::perms::owner_read | fs::perms::owner_write);

  ServerProcess p(t.path(), servingArgs(t));
  std::string addr = p.waitForAddress();
  int port = portOf(addr);
  ASSERT_GT(port, 0) << addr << "\n" << p.err();
  EXPECT_EQ(addr, loopback(port));
  // No -recording-tick is passed, so 1m0s is the default interval.
  EXPECT_NE(p.err().find("listening on " + addr + " (recording tick every 1m0s, recordings -> "), std::string::npos)
      << p.err();

  fs::path addrFile = p.dataDir() / "server-addr.txt";
  // The mask keeps the nine read, write and execute bits, which must come to 0644.
  EXPECT_EQ(fs::status(addrFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(fs::exists(t.path() / "db" / "veltrano.db"));

  httplib::Client c("127.0.0.1", port);
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");

  // An idle keep-alive connection must not hold the shutdown up.
  httplib::Client idle("127.0.0.1", port);
  // The client object outlives the shutdown, so its connection stays open after the answer below
  // and is idle when the signal arrives.
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/healthz"));

  // (The time to stop is measured by a benchmark; a connection holding the
  // shutdown up shows here as no exit before the deadline.)
  p.signal(SIGTERM);
  // The server must handle the signal and return by itself. Had SIGTERM (15) killed it, wait()
  // would give 128 + 15 = 143.
  EXPECT_EQ(p.wait(), 0) << p.err();
  // With the process gone nothing accepts on the port, so the request yields no response at all.
  EXPECT_FALSE(c.Get("/healthz"));
  // -no-mdns must silence the announcer completely, including its log lines.
  EXPECT_EQ(p.err().find("mdns:"), std::string::npos) << p.err();
  EXPECT_EQ(readFile(addrFile), loopback(port));  // left in place at exit
}

// Ctrl+C has to take the orderly way out as well; death by SIGINT (2) would show as 130.
TEST(ServerProcessTest, SigintEndsServingToo) {
  TempDir t;
  ServerProcess p(t.path(), servingArgs(t));
  ASSERT_TRUE(p.waitForLog("listening on ")) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

// As the tray launches it: an option that does nothing yet is named on
// stderr and the server starts anyway.
TEST(ServerProcessTest, OptionsNotAvailableYetAreNamedAndStartUpGoesOn) {
  TempDir t;
  // One option here takes a value and the other is a plain switch, so the parser must consume the
  // path as the value of -ocr-binary and still see the switch.
  ServerProcess p(t.path(), servingArgs(t, 0, {"-ocr-binary", "/opt/veltrano/veltrano-ocr", "-stream-health-checks"}));
  ASSERT_TRUE(p.waitForLog("listening on ")) << p.err();
  EXPECT_NE(p.err().find("-ocr-binary: not available yet; ignored\n"), std::string::npos) << p.err();
  // This switch was passed but must not be reported as ignored, and the tick below was not passed,
  // so it must not be mentioned either.
  EXPECT_EQ(p.err().find("-stream-health-checks:"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("-info-channel-tick:"), std::string::npos) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST(ServerProcessTest, TakenPortFallsBackToTheNext) {
  TempDir t;
  // Must outlive the server's start: the listening socket makes the first bind fail, while the
  // reserved one keeps the successor free for the server.
  TakenPortPair ports;
  ASSERT_TRUE(ports.ok());
  int port = ports.port();
  ServerProcess p(t.path(), servingArgs(t, port));
  // If the pair starts at 24000, the server must say that 24000 was unavailable and that it bound
  // 24001.
  std::string want = "requested address " + loopback(port) + " was unavailable, bound " + loopback(port + 1) + " instead";
  EXPECT_EQ(p.waitForAddress(), loopback(port + 1)) << p.err();
  EXPECT_NE(p.err().find(want), std::string::npos) << p.err();
  httplib::Client c("127.0.0.1", port + 1);
  auto r = c.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(ServerProcessTest, HttpConventionsThroughTheRealServer) {
  TempDir t;
  ServerProcess p(t.path(), servingArgs(t, 0, {"-playlist-features"}));
  int port = portOf(p.waitForAddress());
  ASSERT_GT(port, 0) << p.err();
  httplib::Client c("127.0.0.1", port);

  // The switch given on the command line must come back as true, with a line break ending the
  // JSON.
  auto features = c.Get("/api/config/features");
  ASSERT_TRUE(features);
  EXPECT_EQ(features->body, "{\"playlistFeatures\":true}\n");
  // A wrong method on this route answers 404, whereas /api/logs below answers 405. The difference
  // is part of the expected behaviour, so do not unify the two.
  auto postFeatures = c.Post("/api/config/features", "{}", "application/json");
  ASSERT_TRUE(postFeatures);
  EXPECT_EQ(postFeatures->status, 404);
  EXPECT_EQ(postFeatures->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto logs = c.Put("/api/logs", "", "text/plain");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 405);
  EXPECT_EQ(logs->body, "method not allowed\n");

  // The start-up line is logged before any client can connect, so finding it here shows that the
  // log history reaches back to the start.
  auto history = c.Get("/api/logs");
  ASSERT_TRUE(history);
  EXPECT_NE(history->body.find("Server starting (process "), std::string::npos);

  auto missing = c.Get("/api/not-a-route");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");

  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>Veltrano Server</title>"), std::string::npos);

  // The request is built by hand so that one loop can send different methods; the health check
  // must answer all three alike.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/healthz";
    auto r = c.send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, "ok") << method;
  }

  // The same path accepted a POST without an Origin just above, so the foreign Origin alone causes
  // this 403.
  auto refused = c.Post("/healthz", {{"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "cross-origin request refused\n");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(ServerProcessTest, DatabaseBesideTheCurrentFolderAndUnwritableDataFolder) {
  TempDir t;
  fs::create_directories(t.path() / "work");
  // The data folder cannot be created (a file is in the way): the address
  // file is skipped with a log line and the server serves all the same.
  std::ofstream(t.path() / "data") << "not a folder";
  // servingArgs() would give an absolute database path. Here the bare name must resolve against
  // the child's own current folder, set through the last argument.
  ServerProcess p(t.path(), {"-addr", loopback(0), "-db", "plain.db", "-no-mdns"}, t.path() / "work");
  ASSERT_TRUE(p.waitForLog("listening on ")) << p.err();
  EXPECT_NE(p.err().find("failed to create app data directory: "), std::string::npos) << p.err();
  int port = portOf(p.loggedAddress());  // no address file without a data folder
  ASSERT_GT(port, 0) << p.err();
  EXPECT_TRUE(fs::is_regular_file(t.path() / "work" / "plain.db"));
  // No folder made for a bare file name: only the database and its lock.
  std::set<std::string> entries;
  // The comparison is exact, so one more file or folder beside the database would fail it. The
  // listing is taken while the server is running.
  for (const auto& e : fs::directory_iterator(t.path() / "work")) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"plain.db", "plain.db.lock"}));
  httplib::Client c("127.0.0.1", port);
  EXPECT_TRUE(c.Get("/healthz"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace veltrano::e2e
