// /api/epg/sources over HTTP: the list, additions by catalogue id or
// address, refusals, and removal.
#include "api/epg_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "epgfill/catalogue.h"
#include "support/router_server.h"
#include "support/temp_store.h"

namespace veltrano::server {
namespace {

using json = nlohmann::ordered_json;

// Serves the routes over a temporary store, with the catalogue's base address pointed at a fixed
// local one so that expected URLs can be written out in full.
class EpgSourcesAPITest : public ::testing::Test {
 protected:
  // The variable is set before the routes are registered, so it is in place whenever they read it.
  // It belongs to the whole process, hence the unset in TearDown.
  void SetUp() override {
    ::setenv(epgfill::kCatalogueBaseVariable, "http://127.0.0.1:8123", 1);
    registerEpgSourcesRoutes(router_, owners_, *tmp_.db);
    server_.emplace(router_);
  }
  void TearDown() override { ::unsetenv(epgfill::kCatalogueBaseVariable); }

  json list() {
    auto res = server_->client().Get("/api/epg/sources");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  }
  httplib::Result post(const std::string& body) {
    return server_->client().Post("/api/epg/sources", body, "application/json");
  }

  testing::TempStore tmp_;
  Router router_;
  std::vector<std::shared_ptr<void>> owners_;
  // Optional because the server is built only after the routes are registered. Being last, it is
  // destroyed first, while the router, owners and store still exist.
  std::optional<testing::RouterServer> server_;
};

TEST_F(EpgSourcesAPITest, CatalogueEntriesThenAddedAddresses) {
  json before = list();
  // The store is still empty, so these four entries come from the catalogue itself.
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0].dump(),
            R"({"id":"epgshare01-uk","name":"United Kingdom","countryCode":"GB",)"
            R"("url":"http://127.0.0.1:8123/epgshare01/epg_ripper_UK1.xml.gz",)"
            R"("description":"Regional UK XMLTV guide, useful for common UK channel IDs.","active":false})");

  auto byID = post(R"({"id":"epgshare01-uk"})");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->status, 204);
  // The key is upper case here and lower case in the refusal test, and both are understood.
  auto byURL = post(R"({"URL":"https://guides.example/extra.xml"})");
  ASSERT_TRUE(byURL);
  EXPECT_EQ(byURL->status, 204);

  // Two sources are stored but the list grows by one, from 4 to 5: the catalogue source just turns
  // active in its existing entry.
  auto stored = tmp_.db->ListSecondaryEpgSources().value();
  ASSERT_EQ(stored.size(), 2u);
  json after = list();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_TRUE(after[0]["active"].get<bool>());
  // An address outside the catalogue has no id, country or description, and its URL doubles as its
  // name.
  EXPECT_EQ(after[4].dump(),
            R"({"name":"https://guides.example/extra.xml","url":"https://guides.example/extra.xml","active":true})");

  // The address travels as a query value, so its colon and slashes are percent-encoded.
  auto removed = server_->client().Delete("/api/epg/sources/remove?url=https%3A%2F%2Fguides.example%2Fextra.xml");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  EXPECT_EQ(list().size(), 4u);
}

TEST_F(EpgSourcesAPITest, RefusalsStoreNothing) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Messages are compared as prefixes, because the text after "invalid request body: " comes from
  // the parse error.
  const Case cases[] = {
      {"{", 400, "invalid request body: "},
      {R"({"id":"nope"})", 400, "unknown catalog source id: nope\n"},
      {R"({})", 400, "either id or url is required\n"},
      {R"({"url":"/etc/passwd"})", 400, "url must be an http or https address\n"},
      {R"({"url":"file:///etc/passwd"})", 400, "url must be an http or https address\n"},
      {R"({"url":7})", 400, "invalid request body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body.starts_with(c.message)) << res->body;
  }
  EXPECT_TRUE(tmp_.db->ListSecondaryEpgSources().value().empty());

  auto noURL = server_->client().Delete("/api/epg/sources/remove");
  ASSERT_TRUE(noURL);
  EXPECT_EQ(noURL->status, 400);
  EXPECT_EQ(noURL->body, "missing url query parameter\n");
  auto put = server_->client().Put("/api/epg/sources", "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  // The removal path refuses GET even with a url given.
  auto get = server_->client().Get("/api/epg/sources/remove?url=x");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

}  // namespace
}  // namespace veltrano::server
