/*
 * Looks up a film or series by name at TMDB and turns the first hit into a Result. newLookup
 * settles the key and addresses; Search then builds the address, sends it through the replaceable
 * HTTPClient.perform and reads the JSON reply. An absent or null value in the reply means no match
 * or a default field, while a value of the wrong type fails the whole lookup.
 */
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "metadata/metadata.h"

namespace veltrano::metadata {

namespace {

// Lets a base be configured with or without a final slash: "/3//" becomes "/3". The result is a
// view of the caller's text and must not outlive it.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// An empty variable counts as unset. The value is copied, because the pointer from getenv can be
// invalidated by later changes to the environment.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::string(fallback);
  return v;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string readerText(const std::exception& e) {
  // A view into the exception's own text, so it is copied on return. Text without the expected
  // prefix passes through whole.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// The members read from a result: a missing or null member is empty, any
// other type makes the reply unreadable.
core::Result<std::string> textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::fail(core::errorf("metadata: reading TMDB reply: {} is not a string", key));
  return it->get<std::string>();
}

// A missing id becomes "0", not an empty string. A number with a fraction part, such as 3.0, is a
// float to the parser and is refused.
core::Result<std::string> idMember(const nlohmann::json& obj) {
  auto it = obj.find("id");
  if (it == obj.end() || it->is_null()) return std::string("0");
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // signed 64-bit maximum would come out wrong through int64_t.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return core::fail(core::errorf("metadata: reading TMDB reply: id is not an integer"));
}

// Without a path the result stays empty instead of being the bare image root. Otherwise exactly
// one slash joins the two: "w500/" and "a.jpg" give "w500/a.jpg".
std::string posterURL(std::string_view imageBase, std::string_view path) {
  if (path.empty()) return {};
  std::string out(withoutTrailingSlashes(imageBase));
  if (!path.starts_with('/')) out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

Settings Settings::FromEnvironment() {
  return Settings{.APIBase = envOr("VELTRANO_TMDB_API_BASE", kDefaultAPIBase),
                  .ImageBase = envOr("VELTRANO_TMDB_IMAGE_BASE", kDefaultImageBase),
                  .APIKey = envOr("VELTRANO_TMDB_API_KEY", "")};
}

std::string queryEscape(std::string_view s) {
  // Form encoding: a space is "+" (and a literal "+" is escaped). Only a
  // space encodes as "%20", so every one of those is a space.
  std::string encoded = core::percentEncode(s);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // "a b+c" arrives as "a%20b%2Bc" and leaves as "a+b%2Bc". The step of 2 and the loop's own
    // increment pass over the three characters.
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

std::string searchURL(std::string_view base, std::string_view apiKey, std::string_view query, bool movie) {
  std::string url(withoutTrailingSlashes(base));
  url.append(movie ? "/search/movie" : "/search/tv");
  // The key is escaped like the query, so an "&" or "=" in it cannot begin another parameter.
  url.append("?api_key=").append(queryEscape(apiKey));
  url.append("&query=").append(queryEscape(query));
  return url;
}

core::Result<std::optional<Result>> TMDBClient::Search(const core::Context& ctx, std::string_view query,
                                                       bool movie) {
  if (APIKey.empty()) return core::fail(core::Error("metadata: no TMDB API key configured"));

  net::Request req;
  req.url = searchURL(BaseURL.empty() ? kDefaultAPIBase : std::string_view(BaseURL), APIKey, query, movie);
  req.headers.emplace_back("Accept", "application/json");
  req.timeout = HTTPClient.timeout;
  // Holds ctx by reference, so the request must not be kept beyond this call. It lets a transfer
  // in progress stop when ctx ends.
  req.cancelled = [&ctx] { return ctx.done(); };
  req.maxBodyBytes = kMaxReplyBytes;
  auto res = HTTPClient.perform(req);
  if (!res) return core::fail(std::move(res).error());
  if (res->status != 200) return core::fail(core::errorf("metadata: TMDB returned HTTP {}", res->status));

  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::errorf("metadata: reading TMDB reply: {}", readerText(e)));
  }
  // A reply of plain null, like a missing, null or empty result list below, means nothing matched
  // and is not an error.
  if (reply.is_null()) return std::nullopt;
  if (!reply.is_object()) return core::fail(core::Error("metadata: reading TMDB reply: not an object"));
  auto results = reply.find("results");
  if (results == reply.end() || results->is_null()) return std::nullopt;
  if (!results->is_array()) return core::fail(core::Error("metadata: reading TMDB reply: results is not a list"));
  if (results->empty()) return std::nullopt;

  const auto& first = results->front();
  if (!first.is_object()) return core::fail(core::Error("metadata: reading TMDB reply: a result is not an object"));
  Result out;
  std::string title = VEL_TRY(textMember(first, "title"));
  std::string name = VEL_TRY(textMember(first, "name"));
  // TMDB names films in "title" and series in "name". Both are read before choosing, so a wrongly
  // typed "name" fails the lookup even when the title is present.
  out.Title = title.empty() ? std::move(name) : std::move(title);
  out.Overview = VEL_TRY(textMember(first, "overview"));
  out.PosterURL = posterURL(ImageBaseURL.empty() ? kDefaultImageBase : std::string_view(ImageBaseURL),
                            VEL_TRY(textMember(first, "poster_path")));
  out.ExternalID = VEL_TRY(idMember(first));
  return out;
}

std::shared_ptr<Lookup> newLookup(std::string apiKey, const Settings& settings) {
  // The key passed in has priority over the one from the settings.
  if (apiKey.empty()) apiKey = settings.APIKey;
  if (apiKey.empty()) return nullptr;
  auto client = std::make_shared<TMDBClient>();
  client->APIKey = std::move(apiKey);
  client->BaseURL = settings.APIBase;
  client->ImageBaseURL = settings.ImageBase;
  client->HTTPClient.timeout = kRequestTimeout;
  return client;
}

}  // namespace veltrano::metadata
