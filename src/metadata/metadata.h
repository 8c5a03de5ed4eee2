// Movie and series metadata: a title, an overview and a poster for a film or
// series entry of the line-up, looked up by name in the movie database (TMDB).
// The lookup is optional: without an API key the server has none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace veltrano::metadata {

// What a search found.
struct Result {
  std::string Title;
  std::string Overview;
  std::string PosterURL;   // empty when the database has no poster
  std::string ExternalID;  // the database's own id, in decimal

  bool operator==(const Result&) const = default;
};

class Lookup {
 public:
  virtual ~Lookup() = default;
  // Searches movies (`movie`) or TV series for `query`; nullopt when nothing
  // matched. Ends early when `ctx` ends.
  virtual core::Result<std::optional<Result>> Search(const core::Context& ctx, std::string_view query,
                                                     bool movie) = 0;
};

// The database's version-3 API root and its poster image root (with the
// poster size); both can be changed from the environment.
inline constexpr std::string_view kDefaultAPIBase = "https://api.themoviedb.org/3";
inline constexpr std::string_view kDefaultImageBase = "https://image.tmdb.org/t/p/w500";
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// A search answer holds a page of short results; anything larger is not one.
inline constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

struct Settings {
  std::string APIBase{kDefaultAPIBase};
  std::string ImageBase{kDefaultImageBase};
  // The key when none is given on the command line, so it need not show in
  // the process list.
  std::string APIKey;

  // VELTRANO_TMDB_API_BASE, VELTRANO_TMDB_IMAGE_BASE and
  // VELTRANO_TMDB_API_KEY; unset or empty variables keep the defaults (no key).
  static Settings FromEnvironment();
};

// How the client reaches the network: one whole-body request with an overall
// time limit.
struct httpClient {
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::function<core::Result<net::Response>(const net::Request&)> perform = net::perform;
};

class TMDBClient final : public Lookup {
 public:
  std::string APIKey;
  std::string BaseURL;       // empty: kDefaultAPIBase
  std::string ImageBaseURL;  // empty: kDefaultImageBase
  httpClient HTTPClient;

  // Takes the first result only. Errors: no key, transport failures (their
  // text carries the request address, key included: redact before showing),
  // a reply over kMaxReplyBytes, a status other than 200, an unreadable reply.
  core::Result<std::optional<Result>> Search(const core::Context& ctx, std::string_view query, bool movie) override;
};

// The address Search asks: base, "/search/movie" or "/search/tv", then the
// key and the query as query components.
std::string searchURL(std::string_view base, std::string_view apiKey, std::string_view query, bool movie);

// Escapes a query component: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

// The lookup start-up installs: null without a key (the feature is off),
// otherwise a TMDBClient on the settings' addresses with the 10 s limit. An
// empty apiKey falls back to the settings' key.
std::shared_ptr<Lookup> newLookup(std::string apiKey, const Settings& settings = Settings::FromEnvironment());

}  // namespace veltrano::metadata
