// The household's secondary guides as the API shows and changes them: the
// catalogue entries first (active when stored), then the guides added by
// address. Adding stores only; the guide takes part from the next refresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace veltrano::epgfill {

// One row of the source list.
struct epgSourceView {
  std::string ID;           // "" for guides added by address
  std::string Name;
  std::string CountryCode;  // "" for guides added by address
  std::string URL;
  std::string Description;  // "" for guides added by address
  bool Active = false;

  bool operator==(const epgSourceView&) const = default;
};

// Wrapped by every refusal of a request (an unknown id, no address, an
// address that is not http or https); the message is the answer's text.
inline const core::NamedError ErrBadSourceRequest{"bad guide source request"};

// The list over the stored guides, catalogue addresses under `base`.
std::vector<epgSourceView> sourceViews(const std::vector<store::SecondaryEpgSource>& stored, std::string_view base);

// The address and name a request adds: with an id the catalogue entry's
// address under `base` and its name; otherwise the url, which must be an
// http or https address (a local path would let any client on the network
// make the server read its files), as both address and name. The scheme is
// stored in lower case, as the fetcher recognises it.
struct SourceAddition {
  std::string url;
  std::string name;
};
core::Result<SourceAddition> resolveAddition(std::string_view id, std::string_view url, std::string_view base);

// True for "http://" or "https://" (scheme in any case) followed by a host,
// with no white space or control characters anywhere.
bool isWebGuideAddress(std::string_view url) noexcept;

// The store-backed operations of the API, catalogue under catalogueBase().
core::Result<std::vector<epgSourceView>> listSources(store::Store& db);
core::Result<void> addSource(store::Store& db, std::string_view id, std::string_view url);
core::Result<void> removeSource(store::Store& db, std::string_view url);

}  // namespace veltrano::epgfill
