/*
 * Exercises the film and series lookup, from building a search address to reading the reply,
 * mostly against a fake server on the local machine. The fixture points a client at that server; a
 * test sets a reply, runs a search and then checks the outcome, the requests the server recorded,
 * or both. An outcome is an error, a success holding nothing (no match), or a success holding a
 * result. The settings test changes environment variables, which belong to the whole process, so
 * it must not run alongside code that reads them.
 */
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.h"
#include "metadata/fake_tmdb.h"

namespace veltrano::metadata {
namespace {

using testing::FakeTMDB;

// The '&', '=' and spaces would split or garble the query string if the key were added unescaped.
// The piece "k3y" is letters and digits, so it looks the same raw or escaped, and the leak checks
// below search for it.
constexpr const char* kKey = "k3y&with=odd chars";

// A space becomes '+', so a real plus has to become %2B: "d~e+f" turns into "d~e%2Bf". "é" is
// escaped as its two UTF-8 bytes, C3 A9. The second base ends in a slash and must still give a
// single slash before "search".
TEST(SearchURL, EscapesKeyAndQueryAsQueryComponents) {
  struct Case {
    std::string base;
    std::string query;
    bool movie;
    std::string want;
  } cases[] = {
      {"https://api.themoviedb.org/3", "The Matrix", true,
       "https://api.themoviedb.org/3/search/movie?api_key=k&query=The+Matrix"},
      {"https://api.themoviedb.org/3/", "Amélie & Co/2?", false,
       "https://api.themoviedb.org/3/search/tv?api_key=k&query=Am%C3%A9lie+%26+Co%2F2%3F"},
      {"http://127.0.0.1:9/3", "a-b_c.d~e+f", true, "http://127.0.0.1:9/3/search/movie?api_key=k&query=a-b_c.d~e%2Bf"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchURL(c.base, "k", c.query, c.movie), c.want) << c.query;
}

TEST(Settings, EnvironmentOverridesTheDefaults) {
  ::unsetenv("VELTRANO_TMDB_API_BASE");
  ::setenv("VELTRANO_TMDB_IMAGE_BASE", "", 1);
  ::unsetenv("VELTRANO_TMDB_API_KEY");
  // Settings are a snapshot, so each change to the environment below needs a new FromEnvironment()
  // call before it shows.
  Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.APIBase, "https://api.themoviedb.org/3");
  EXPECT_EQ(s.ImageBase, "https://image.tmdb.org/t/p/w500");
  EXPECT_EQ(s.APIKey, "");
  EXPECT_EQ(newLookup("", s), nullptr);

  // The key from the environment turns the lookup on; a key given on the
  // command line wins over it.
  ::setenv("VELTRANO_TMDB_API_KEY", "envkey", 1);
  s = Settings::FromEnvironment();
  EXPECT_EQ(s.APIKey, "envkey");
  // newLookup returns a pointer to a base type; the cast proves which client was built and gives
  // access to its fields.
  auto fromEnv = std::dynamic_pointer_cast<TMDBClient>(newLookup("", s));
  ASSERT_NE(fromEnv, nullptr);
  EXPECT_EQ(fromEnv->APIKey, "envkey");
  auto fromFlag = std::dynamic_pointer_cast<TMDBClient>(newLookup("flagkey", s));
  ASSERT_NE(fromFlag, nullptr);
  EXPECT_EQ(fromFlag->APIKey, "flagkey");
  ::unsetenv("VELTRANO_TMDB_API_KEY");

  ::setenv("VELTRANO_TMDB_API_BASE", "http://127.0.0.1:1/3", 1);
  ::setenv("VELTRANO_TMDB_IMAGE_BASE", "http://127.0.0.1:1/img", 1);
  s = Settings::FromEnvironment();
  EXPECT_EQ(s.APIBase, "http://127.0.0.1:1/3");
  EXPECT_EQ(s.ImageBase, "http://127.0.0.1:1/img");
  ::unsetenv("VELTRANO_TMDB_API_BASE");
  ::unsetenv("VELTRANO_TMDB_IMAGE_BASE");
}

TEST(NewLookup, OnlyWithAKey) {
  EXPECT_EQ(newLookup("", Settings{}), nullptr);
  auto lookup = newLookup("abc", Settings{.APIBase = "http://127.0.0.1:1/3", .ImageBase = "http://img/w500"});
  auto* client = dynamic_cast<TMDBClient*>(lookup.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->APIKey, "abc");
  EXPECT_EQ(client->BaseURL, "http://127.0.0.1:1/3");
  EXPECT_EQ(client->ImageBaseURL, "http://img/w500");
  // The default wait for a reply. The transport test shortens it to 300 ms so that a held request
  // fails quickly.
  EXPECT_EQ(client->HTTPClient.timeout, std::chrono::seconds(10));
}

// The fake is declared before the client, so it is already listening, with its port known, when
// the constructor body calls apiBase(). GoogleTest builds a new fixture for each test, so recorded
// requests start at zero every time.
class TMDBClientTest : public ::testing::Test {
 protected:
  TMDBClientTest() {
    client.APIKey = kKey;
    client.BaseURL = fake.apiBase();
    // Ends in a slash on purpose: poster paths start with one too, and "/m.jpg" must give
    // ".../w500/m.jpg" with one slash between.
    client.ImageBaseURL = "https://img.example/t/p/w500/";
  }
  // Searches under a context that nobody cancels. The outer layer of the return value tells
  // failure from success, the inner one tells a match from none, hence the double dereference in
  // the tests.
  core::Result<std::optional<Result>> search(std::string_view query, bool movie) {
    return client.Search(core::Context::background(), query, movie);
  }

  FakeTMDB fake;
  TMDBClient client;
};

TEST_F(TMDBClientTest, AsksTheRightSearchAndReadsTheFirstResult) {
  // Only the first entry counts, "title" wins over "name", and the numeric id 603 comes back as
  // the text "603".
  fake.reply({200, R"({"page":1,"results":[
      {"id":603,"title":"The Matrix","name":"ignored","overview":"A hacker.","poster_path":"/m.jpg","vote":8.2},
      {"id":604,"title":"Reloaded","overview":"","poster_path":"/r.jpg"}]})"});
  auto r = search("The Matrix (1999)", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (Result{"The Matrix", "A hacker.", "https://img.example/t/p/w500/m.jpg", "603"}));

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/3/search/movie");
  // The server has decoded the parameters by now, so equality shows that the whole key arrived as
  // one value despite its '&' and '='.
  EXPECT_EQ(seen[0].apiKey, kKey);
  EXPECT_EQ(seen[0].query, "The Matrix (1999)");
}

// A title that is missing or empty falls back to "name". A poster that is null or absent gives an
// empty address, not the bare image base.
TEST_F(TMDBClientTest, SeriesSearchTVAndTakeNameWhenTitleIsEmpty) {
  struct Case {
    std::string body;
    Result want;
  } cases[] = {
      {R"({"results":[{"id":1399,"name":"Game of Thrones","overview":"Kings.","poster_path":"/g.jpg"}]})",
       {"Game of Thrones", "Kings.", "https://img.example/t/p/w500/g.jpg", "1399"}},
      {R"({"results":[{"id":7,"title":"","name":"Named","poster_path":null}]})", {"Named", "", "", "7"}},
      {R"({"results":[{"id":8,"title":"No Poster","overview":"o"}]})", {"No Poster", "o", "", "8"}},
  };
  for (const auto& c : cases) {
    fake.reply({200, c.body});
    auto r = search("Game of Thrones", false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value()) << c.body;
    EXPECT_EQ(**r, c.want) << c.body;
  }
  // The fake keeps its record across all three replies, so this looks at the last request.
  EXPECT_EQ(fake.seen().back().path, "/3/search/tv");
}

// An empty list, a missing list and a null list all mean "no match", which callers must be able to
// tell from a failure.
TEST_F(TMDBClientTest, NoResultsIsNotFoundWithoutError) {
  for (std::string body : {R"({"results":[]})", R"({"page":1})", R"({"results":null})"}) {
    fake.reply({200, body});
    auto r = search("Nothing", true);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << body;
  }
}

// The 500 and 401 bodies are valid JSON without results, so a client that skipped the status check
// would report "no match" instead. Wrong types are errors as well: a quoted id is refused, and so
// is an object where the list belongs, although null is accepted there.
TEST_F(TMDBClientTest, FailuresAreErrors) {
  struct Case {
    FakeTMDB::Reply reply;
    std::string want;  // prefix of the error text
  } cases[] = {
      {{500, R"({"status_message":"boom"})"}, "metadata: TMDB returned HTTP 500"},
      {{401, R"({"status_message":"Invalid API key"})"}, "metadata: TMDB returned HTTP 401"},
      {{200, "<html>"}, "metadata: reading TMDB reply: "},
      {{200, R"({"results":[{"id":"603","title":"x"}]})"}, "metadata: reading TMDB reply: id is not an integer"},
      {{200, R"({"results":{"id":1}})"}, "metadata: reading TMDB reply: results is not a list"},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply);
    auto r = search("x", true);
    ASSERT_FALSE(r.has_value()) << c.reply.body;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(r.error().message().find("k3y"), std::string::npos) << r.error().message();
  }
}

TEST_F(TMDBClientTest, AnOversizedReplyIsRefused) {
  // Valid JSON, so only the limit can refuse it.
  std::string big = R"({"results":[{"id":1,"title":")" + std::string(kMaxReplyBytes, 'x') + R"("}]})";
  // The title alone fills kMaxReplyBytes, so the JSON around it pushes the body over the limit.
  fake.reply({200, big});
  auto r = search("x", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(net::ErrBodyTooLarge)) << r.error().message();
  EXPECT_EQ(core::redactLog(r.error().message()).find("k3y"), std::string::npos);

  // Just under the limit is still read.
  const std::string head = R"({"results":[{"id":1,"title":")", tail = R"("}]})";
  // The text around the title takes 29 + 4 = 33 bytes, so a title of kMaxReplyBytes - 33 brings
  // the body to exactly the limit, which is still accepted.
  const std::size_t titleSize = kMaxReplyBytes - head.size() - tail.size();
  std::string fits = head + std::string(titleSize, 'y') + tail;
  ASSERT_EQ(fits.size(), kMaxReplyBytes);
  fake.reply({200, fits});
  auto ok = search("x", true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->Title.size(), titleSize);
}

TEST_F(TMDBClientTest, NoKeyAsksNothing) {
  client.APIKey.clear();
  auto r = search("x", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "metadata: no TMDB API key configured");
  // The key is checked before anything is sent, so the server sees no request at all.
  EXPECT_EQ(fake.requests(), 0);
}

// Transport failures carry the request address, key included; the redaction
// every log line and error answer goes through must remove it.
TEST_F(TMDBClientTest, TransportFailuresAreRedactable) {
  // The held request gets no answer, so this timeout is what ends the first search.
  client.HTTPClient.timeout = std::chrono::milliseconds(300);
  fake.hold();
  auto slow = search("slow", true);
  ASSERT_FALSE(slow.has_value());
  fake.release();

  client.BaseURL = "http://127.0.0.1:1/3";  // nothing listens on port 1
  auto unreachable = search("x", true);
  ASSERT_FALSE(unreachable.has_value());

  client.BaseURL = "127.0.0.1:1/3";  // an address without a scheme is not caught by the address rule
  auto bare = search("x", true);
  ASSERT_FALSE(bare.has_value());

  for (const auto* err : {&slow.error(), &unreachable.error(), &bare.error()}) {
    std::string shown = core::redactLog(err->message());
    EXPECT_EQ(shown.find("k3y"), std::string::npos) << shown;
    // This is the middle of the escaped key, '=' being %3D. It would survive a redaction that
    // removed only the start of the key.
    EXPECT_EQ(shown.find("with%3Dodd"), std::string::npos) << shown;
  }
}

TEST_F(TMDBClientTest, AnEndedContextStopsTheRequest) {
  fake.hold();
  auto ctx = core::Context::background().withCancel();
  // Waits until the server has recorded the request, so the cancellation hits one in flight. As
  // the reply is held back, it cannot arrive first.
  std::thread canceller([&] {
    fake.waitForRequests(1);
    ctx.cancel();
  });
  auto r = client.Search(ctx, "x", true);
  canceller.join();
  fake.release();
  ASSERT_FALSE(r.has_value());
  // The text tells a cancelled search from one that timed out.
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace veltrano::metadata
