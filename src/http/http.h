// The conventions every handler shares: the request as handlers see it, and
// the answer forms (JSON, plain-text errors, 204), plus reading JSON bodies.
// The transport's own request and answer types carry the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "http/message.h"

namespace veltrano::server {

// Values of the braced segments of the matched route, by name.
using PathParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  const HttpRequest& http;
  const PathParams& params;
  // Ends when the server shuts down; bound to work a handler starts.
  core::Context ctx;

  const std::string& method() const { return http.method; }
  const std::string& body() const { return http.body; }
  // The decoded value of segment {name}; empty when the route has none.
  std::string_view pathValue(std::string_view name) const;
  // First query parameter of that name, or empty.
  std::string query(const std::string& name) const;
};

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;  // 1 MiB

// The body and its Content-Type, moved in.
void setContent(Response& res, std::string body, std::string_view contentType);

// Plain-text error: status, text/plain, nosniff, message + "\n".
void writeError(Response& res, int status, std::string_view message);
// 405 "method not allowed".
void writeMethodNotAllowed(Response& res);
// 400 "invalid request body: " + the reader's text.
void writeBadBody(Response& res, const core::Error& err);
// 500 with the error's own text.
void writeInternalError(Response& res, const core::Error& err);
// 204, no body.
void writeNoContent(Response& res);
// 200 (or status) with Content-Type application/json; body = compact value + "\n".
// Object members keep their order with ordered_json; plain json sorts them.
void writeJson(Response& res, const nlohmann::json& value, int status = 200);
void writeJson(Response& res, const nlohmann::ordered_json& value, int status = 200);
// Same for text already produced by core::JsonWriter (the "\n" is added here).
void writeJsonText(Response& res, std::string json, int status = 200);

// True when the method is one of `allowed`; otherwise answers 405 and
// returns false. Handlers call it first.
bool allowMethods(const Request& req, Response& res, std::initializer_list<std::string_view> allowed);

// True when the request's Accept-Encoding admits gzip (or any coding).
bool acceptsGzip(const Request& req);
// True when an If-None-Match header names `etag` (quoted) or is "*";
// weak tags compare by their value.
bool matchesETag(std::string_view header, std::string_view etag);

// "object", "string", "number", ...: the kind of a JSON value, for error texts.
std::string_view jsonTypeName(const nlohmann::json& v);

// Reads one JSON value from the start of the body; what follows it is not
// read. The error text is the reader's, ready for writeBadBody.
core::Result<nlohmann::json> decodeJsonBody(std::string_view body);
// decodeJsonBody, and the value must be an object.
core::Result<nlohmann::json> decodeJsonObject(std::string_view body);

// Member lookup in a decoded request object: an exact key match first, then
// one that differs only in ASCII letter case. A null member counts as absent.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key);

// Typed reads of optional members; a value of the wrong type is an error
// naming the key.
core::Result<std::optional<std::string>> readString(const nlohmann::json& object, std::string_view key);
core::Result<std::optional<bool>> readBool(const nlohmann::json& object, std::string_view key);
core::Result<std::optional<std::int64_t>> readInt(const nlohmann::json& object, std::string_view key);
core::Result<std::optional<double>> readNumber(const nlohmann::json& object, std::string_view key);
core::Result<std::optional<std::vector<std::string>>> readStrings(const nlohmann::json& object,
                                                                  std::string_view key);

}  // namespace veltrano::server
