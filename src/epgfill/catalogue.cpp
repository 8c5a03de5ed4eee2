/*
 * Keeps a fixed table of guides and translates both ways between its entries and web addresses. An
 * address is a base joined to an entry's path, and it is recognised by comparing it with that same
 * join, under the given base or the default one. fetchAddress chains the two steps, so a guide
 * stored under one host is read from the current one. The table is constant, so pointers to its
 * entries stay valid for the whole run.
 */
#include "epgfill/catalogue.h"

#include <array>
#include <cstdlib>

namespace veltrano::epgfill {

namespace {

constexpr std::array<CatalogueEntry, 4> kCatalogue{{
    {"epgshare01-uk", "United Kingdom", "GB", "/epgshare01/epg_ripper_UK1.xml.gz",
     "Regional UK XMLTV guide, useful for common UK channel IDs."},
    {"epgshare01-us-locals", "United States locals", "US", "/epgshare01/epg_ripper_US_LOCALS1.xml.gz",
     "Large US local-channel XMLTV guide for regional and network channels."},
    {"epgshare01-france", "France", "FR", "/epgshare01/epg_ripper_FR1.xml.gz",
     "Regional French XMLTV guide for national and popular French channels."},
    {"epgshare01-brazil", "Brazil", "BR", "/epgshare01/epg_ripper_BR1.xml.gz",
     "Regional Brazilian XMLTV guide for major Brazilian channels."},
}};

std::string_view trimTrailingSlashes(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isAddressUnder(std::string_view address, std::string_view base, std::string_view path) noexcept {
  base = trimTrailingSlashes(base);
  // The exact length makes prefix and suffix meet without a gap or an overlap, so this equals
  // address == base + path without building a string.
  return address.size() == base.size() + path.size() && address.starts_with(base) && address.ends_with(path);
}

}  // namespace

std::span<const CatalogueEntry> catalogue() noexcept { return kCatalogue; }

const CatalogueEntry* findCatalogueEntry(std::string_view id) noexcept {
  for (const auto& e : kCatalogue) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

std::string catalogueBase() {
  const char* v = std::getenv(kCatalogueBaseVariable);
  // A value made only of slashes trims to nothing and falls back to the default as well.
  std::string_view base = v != nullptr ? trimTrailingSlashes(v) : std::string_view();
  return std::string(base.empty() ? kDefaultCatalogueBase : base);
}

std::string catalogueAddress(const CatalogueEntry& entry, std::string_view base) {
  std::string out(trimTrailingSlashes(base));
  out.append(entry.Path);
  return out;
}

const CatalogueEntry* catalogueEntryForAddress(std::string_view address, std::string_view base) noexcept {
  for (const auto& e : kCatalogue) {
    if (isAddressUnder(address, base, e.Path) || isAddressUnder(address, kDefaultCatalogueBase, e.Path)) return &e;
  }
  return nullptr;
}

std::string fetchAddress(std::string_view stored, std::string_view base) {
  if (const CatalogueEntry* e = catalogueEntryForAddress(stored, base)) return catalogueAddress(*e, base);
  return std::string(stored);
}

}  // namespace veltrano::epgfill
