// The built-in catalogue of secondary guides: gzip XMLTV files on one public
// sharing service, whose host (scheme, host and port) is a setting read from
// VELTRANO_GUIDE_CATALOGUE_BASE each time it is needed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace veltrano::epgfill {

struct CatalogueEntry {
  std::string_view ID;
  std::string_view Name;
  std::string_view CountryCode;
  std::string_view Path;  // on the sharing host, starts with "/"
  std::string_view Description;
};

inline constexpr std::string_view kDefaultCatalogueBase = "https://epgshare01.online";
inline constexpr const char* kCatalogueBaseVariable = "VELTRANO_GUIDE_CATALOGUE_BASE";

// Every entry, in catalogue order.
std::span<const CatalogueEntry> catalogue() noexcept;

// The entry with this id, or null.
const CatalogueEntry* findCatalogueEntry(std::string_view id) noexcept;

// The sharing host from the environment, without a trailing "/"; the
// default when the variable is unset or empty.
std::string catalogueBase();

// base + path.
std::string catalogueAddress(const CatalogueEntry& entry, std::string_view base);

// The entry whose address under `base`, or under the default host, is
// `address`; null for any other address. A guide added from the catalogue
// before the host was changed stays that catalogue entry.
const CatalogueEntry* catalogueEntryForAddress(std::string_view address, std::string_view base) noexcept;

// Where a stored guide is read from: a catalogue entry from the current
// host, any other address as stored.
std::string fetchAddress(std::string_view stored, std::string_view base);

}  // namespace veltrano::epgfill
