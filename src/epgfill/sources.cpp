/*
 * Merges the built-in catalogue with the stored guides into one list, and turns requests to add or
 * remove a guide into store calls. sourceViews and resolveAddition work without the store;
 * listSources and addSource call them with the base read afresh from the environment. A stored
 * guide carries no catalogue id here, so its address alone ties it to an entry, and listing and
 * removing both go through catalogueEntryForAddress.
 */
#include "epgfill/sources.h"

#include <algorithm>
#include <cctype>

#include "epgfill/catalogue.h"

namespace veltrano::epgfill {

namespace {

core::Error badRequest(std::string message) { return core::Error::wrap(std::move(message), ErrBadSourceRequest); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `s` is folded, so `prefix` must be in lower case. The cast matters because tolower is
    // undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The length of the scheme and "://" of a web address; 0 for any other.
std::size_t webSchemeLength(std::string_view url) noexcept {
  if (startsWithNoCase(url, "http://")) return 7;
  if (startsWithNoCase(url, "https://")) return 8;
  return 0;
}

}  // namespace

bool isWebGuideAddress(std::string_view url) noexcept {
  const std::size_t scheme = webSchemeLength(url);
  if (scheme == 0) return false;
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Compared as unsigned, so bytes from 0x80 up pass and raw UTF-8 in an address is
        // accepted; as negative chars they would count as control characters.
        return u <= 0x20 || u == 0x7F;
      })) {
    return false;
  }
  std::string_view rest = url.substr(scheme);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host.front() != ':';
}

std::vector<epgSourceView> sourceViews(const std::vector<store::SecondaryEpgSource>& stored, std::string_view base) {
  std::vector<epgSourceView> out;
  std::vector<bool> activeEntry(catalogue().size(), false);
  std::vector<const store::SecondaryEpgSource*> others;
  for (const auto& s : stored) {
    if (const CatalogueEntry* e = catalogueEntryForAddress(s.URL, base)) {
      // The entry pointer points into the array that catalogue() spans, so the difference is its
      // index. A guide stored under both hosts sets the same flag twice and still gives one row.
      activeEntry[static_cast<std::size_t>(e - catalogue().data())] = true;
    } else {
      others.push_back(&s);
    }
  }
  for (std::size_t i = 0; i < catalogue().size(); ++i) {
    const CatalogueEntry& e = catalogue()[i];
    out.push_back(epgSourceView{std::string(e.ID), std::string(e.Name), std::string(e.CountryCode),
                                catalogueAddress(e, base), std::string(e.Description), activeEntry[i]});
  }
  for (const auto* s : others) out.push_back(epgSourceView{.Name = s->Name, .URL = s->URL, .Active = true});
  return out;
}

core::Result<SourceAddition> resolveAddition(std::string_view id, std::string_view url, std::string_view base) {
  // An id takes precedence; a url sent along with it is ignored.
  if (!id.empty()) {
    const CatalogueEntry* e = findCatalogueEntry(id);
    if (e == nullptr) return core::fail(badRequest("unknown catalog source id: " + std::string(id)));
    return SourceAddition{catalogueAddress(*e, base), std::string(e->Name)};
  }
  if (url.empty()) return core::fail(badRequest("either id or url is required"));
  if (!isWebGuideAddress(url)) return core::fail(badRequest("url must be an http or https address"));
  std::string stored(url);
  const std::size_t scheme = webSchemeLength(stored);
  std::transform(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(scheme), stored.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return SourceAddition{stored, stored};
}

core::Result<std::vector<epgSourceView>> listSources(store::Store& db) {
  auto stored = VEL_TRY(db.ListSecondaryEpgSources());
  return sourceViews(stored, catalogueBase());
}

core::Result<void> addSource(store::Store& db, std::string_view id, std::string_view url) {
  SourceAddition add = VEL_TRY(resolveAddition(id, url, catalogueBase()));
  return db.AddSecondaryEpgSource(add.url, add.name);
}

core::Result<void> removeSource(store::Store& db, std::string_view url) {
  VEL_TRY(db.RemoveSecondaryEpgSource(url));
  // The list shows a catalogue entry under the current host; it may have
  // been stored under the other one.
  const std::string base = catalogueBase();
  if (const CatalogueEntry* e = catalogueEntryForAddress(url, base)) {
    // At least one of these two calls repeats the removal above, so this relies on the store
    // accepting an address it does not hold.
    VEL_TRY(db.RemoveSecondaryEpgSource(catalogueAddress(*e, base)));
    VEL_TRY(db.RemoveSecondaryEpgSource(catalogueAddress(*e, kDefaultCatalogueBase)));
  }
  return {};
}

}  // namespace veltrano::epgfill
