// The catalogue, the source list and what an addition may store.
#include "epgfill/sources.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "epgfill/catalogue.h"
#include "support/temp_store.h"

namespace veltrano::epgfill {
namespace {

// Differs from the default host, so the tests can tell an address built from the current host from
// one built from the default.
constexpr std::string_view kBase = "http://127.0.0.1:8123";

// An address is recognised as a catalogue entry under the default host or the current one, but not
// under a third host with the same path. The results are compared as pointers, so lookups must
// return the catalogue's own entry and not a copy.
TEST(Catalogue, AddressesFollowTheHostAndKnowTheDefaultOne) {
  const CatalogueEntry* uk = findCatalogueEntry("epgshare01-uk");
  ASSERT_NE(uk, nullptr);
  // The base ends in a slash here, and the result must not contain a double one.
  EXPECT_EQ(catalogueAddress(*uk, "https://epgshare01.online/"),
            "https://epgshare01.online/epgshare01/epg_ripper_UK1.xml.gz");
  EXPECT_EQ(findCatalogueEntry("nope"), nullptr);

  const std::string atDefault = catalogueAddress(*uk, kDefaultCatalogueBase);
  const std::string atBase = catalogueAddress(*uk, kBase);
  EXPECT_EQ(catalogueEntryForAddress(atDefault, kBase), uk);
  EXPECT_EQ(catalogueEntryForAddress(atBase, kBase), uk);
  EXPECT_EQ(catalogueEntryForAddress("http://elsewhere/epgshare01/epg_ripper_UK1.xml.gz", kBase), nullptr);
  // A guide added from the catalogue is read from the host of the moment.
  EXPECT_EQ(fetchAddress(atDefault, kBase), atBase);
  // An address outside the catalogue passes through unchanged.
  EXPECT_EQ(fetchAddress("http://a/b.xml", kBase), "http://a/b.xml");
}

// A trailing slash is removed and an empty variable counts as unset. The environment belongs to
// the whole process, so the variable is cleared again at the end for the tests that follow.
TEST(Catalogue, HostComesFromTheEnvironmentAtEachCall) {
  ::unsetenv(kCatalogueBaseVariable);
  EXPECT_EQ(catalogueBase(), "https://epgshare01.online");
  ::setenv(kCatalogueBaseVariable, "http://127.0.0.1:9/", 1);
  EXPECT_EQ(catalogueBase(), "http://127.0.0.1:9");
  ::setenv(kCatalogueBaseVariable, "", 1);
  EXPECT_EQ(catalogueBase(), "https://epgshare01.online");
  ::unsetenv(kCatalogueBaseVariable);
}

TEST(SourceAddition, CatalogueIdsAndWebAddressesOnly) {
  // A catalogue id takes precedence: the second argument is not even a valid address, yet nothing
  // is refused.
  auto uk = resolveAddition("epgshare01-uk", "ignored", kBase);
  ASSERT_TRUE(uk.has_value());
  EXPECT_EQ(uk->url, "http://127.0.0.1:8123/epgshare01/epg_ripper_UK1.xml.gz");
  EXPECT_EQ(uk->name, "United Kingdom");

  auto byURL = resolveAddition("", "HTTPS://user:pw@guides.example/x.xml.gz", kBase);
  ASSERT_TRUE(byURL.has_value());
  // The scheme is lowered to "https" while the login part stays in the stored address. With no
  // catalogue name to use, the address also serves as the name.
  EXPECT_EQ(byURL->url, "https://user:pw@guides.example/x.xml.gz");
  EXPECT_EQ(byURL->name, byURL->url);

  struct Refused {
    std::string id, url, message;
  };
  const Refused refused[] = {
      {"nope", "", "unknown catalog source id: nope"},
      {"", "", "either id or url is required"},
      {"", "/etc/passwd", "url must be an http or https address"},
      {"", "file:///etc/passwd", "url must be an http or https address"},
      {"", "ftp://host/guide.xml", "url must be an http or https address"},
      {"", "http://", "url must be an http or https address"},
      {"", "http:///etc/passwd", "url must be an http or https address"},
      {"", "http://host/a guide.xml", "url must be an http or https address"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.id + " " + r.url);
    auto got = resolveAddition(r.id, r.url, kBase);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrBadSourceRequest));
    EXPECT_EQ(got.error().message(), r.message);
  }
}

// addSource and listSources take no base, so this test hands them the host through the
// environment.
TEST(SourceList, CatalogueFirstThenAddedGuides) {
  testing::TempStore ts;
  ::setenv(kCatalogueBaseVariable, std::string(kBase).c_str(), 1);
  ASSERT_TRUE(addSource(*ts.db, "epgshare01-france", "").has_value());
  ASSERT_TRUE(addSource(*ts.db, "", "http://guides.example/extra.xml").has_value());
  // Added before the host was changed: still the catalogue entry.
  ASSERT_TRUE(ts.db->AddSecondaryEpgSource("https://epgshare01.online/epgshare01/epg_ripper_BR1.xml.gz", "Brazil")
                  .has_value());
  auto views = listSources(*ts.db);
  ASSERT_TRUE(views.has_value());
  // Four catalogue entries, added or not, plus the one foreign address. Brazil, stored under the
  // default host, is recognised and marks its catalogue row instead of adding a sixth.
  ASSERT_EQ(views->size(), 5u);
  EXPECT_EQ((*views)[0], (epgSourceView{"epgshare01-uk", "United Kingdom", "GB",
                                        "http://127.0.0.1:8123/epgshare01/epg_ripper_UK1.xml.gz",
                                        "Regional UK XMLTV guide, useful for common UK channel IDs.", false}));
  EXPECT_EQ((*views)[1].ID, "epgshare01-us-locals");
  EXPECT_FALSE((*views)[1].Active);
  EXPECT_TRUE((*views)[2].Active);  // France
  EXPECT_TRUE((*views)[3].Active);  // Brazil
  // An added guide has no catalogue id, country or description, so those fields stay empty.
  EXPECT_EQ((*views)[4], (epgSourceView{.Name = "http://guides.example/extra.xml",
                                        .URL = "http://guides.example/extra.xml",
                                        .Active = true}));

  // Removing the address the list shows removes the entry whatever host it
  // was stored under.
  ASSERT_TRUE(removeSource(*ts.db, (*views)[3].URL).has_value());
  // Removing an address that is not stored succeeds and changes nothing.
  ASSERT_TRUE(removeSource(*ts.db, "http://not-there/x.xml").has_value());
  // Three sources were stored and only Brazil was removed, which leaves France and the added
  // guide.
  EXPECT_EQ(ts.db->ListSecondaryEpgSources().value().size(), 2u);
  ::unsetenv(kCatalogueBaseVariable);
}

}  // namespace
}  // namespace veltrano::epgfill
