/*
 * Gives handlers their answer writers and their readers for headers and JSON bodies. The writers
 * set a status and hand the finished body to setContent. On the way in, a body is decoded to a
 * JSON value, and the typed readers then fetch members through findMember, reporting bad input as
 * a core::Result error that writeBadBody can send. The functions keep no state between calls.
 */
#include "http/http.h"

#include "core/text.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "core/json.h"
#include "core/quote.h"

namespace veltrano::server {

namespace {


core::Error wrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return core::errorf("cannot read {} into field {} of type {}", jsonTypeName(got), core::quote(key), want);
}

using core::equalFoldAscii;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the client needs only the readable part.
std::string readerText(const std::exception& e) {
  // The view points into the exception's own text, so the result is returned as a copy that
  // outlives it.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

std::string_view jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    // The three number kinds share one name, so a fraction given to readInt is reported as a
    // "number" that does not fit "integer".
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::binary: return "binary";
    case nlohmann::json::value_t::discarded: return "discarded";
  }
  return "value";
}

// The first match wins. The view points into params and is valid only as long as they are.
std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::query(const std::string& name) const { return http.queryValue(name); }

void setContent(Response& res, std::string body, std::string_view contentType) {
  res.setContent(std::move(body), contentType);
}

void writeError(Response& res, int status, std::string_view message) {
  res.status = status;
  // Keeps a browser from guessing another type, such as HTML, from the message text.
  res.setHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  setContent(res, std::move(body), "text/plain; charset=utf-8");
}

void writeMethodNotAllowed(Response& res) { writeError(res, 405, "method not allowed"); }

void writeBadBody(Response& res, const core::Error& err) {
  writeError(res, 400, "invalid request body: " + err.message());
}

void writeInternalError(Response& res, const core::Error& err) { writeError(res, 500, err.message()); }

void writeNoContent(Response& res) {
  res.status = 204;
  // Drops a body set earlier on the same response.
  res.clearBody();
}

void writeJson(Response& res, const nlohmann::json& value, int status) {
  res.status = status;
  setContent(res, core::jsonAnswer(value), "application/json");
}

void writeJson(Response& res, const nlohmann::ordered_json& value, int status) {
  res.status = status;
  // Indent -1 gives the compact form. With the default strict handler, dump would throw on a
  // string that is not valid UTF-8; replace puts U+FFFD in place of the bad bytes.
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  setContent(res, std::move(text), "application/json");
}

// The text is sent as it stands, without a parse, so the caller must pass one complete JSON value.
void writeJsonText(Response& res, std::string json, int status) {
  res.status = status;
  json.push_back('\n');
  setContent(res, std::move(json), "application/json");
}

bool allowMethods(const Request& req, Response& res, std::initializer_list<std::string_view> allowed) {
  // The comparison is exact: "get" does not match "GET", and HEAD passes only when listed. On
  // false the 405 is already written, so the caller should just return.
  if (std::find(allowed.begin(), allowed.end(), std::string_view(req.method())) != allowed.end()) return true;
  writeMethodNotAllowed(res);
  return false;
}

bool acceptsGzip(const Request& req) {
  // The header value is returned by value: keep it alive while it is read.
  const std::string header = req.http.header("Accept-Encoding");
  std::string_view accept = header;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    auto part = core::trimAscii(accept.substr(0, comma));
    auto semi = part.find(';');
    auto coding = core::trimAscii(part.substr(0, semi));
    // Each item is split at its first semicolon. For "br, gzip;q=0.5" the second item gives the
    // coding "gzip" and the parameter "q=0.5", so gzip is accepted; "gzip;q=0" alone is refused.
    // Without the header the loop does not run and the answer is false.
    bool refused = semi != std::string_view::npos && core::trimAscii(part.substr(semi + 1)) == "q=0";
    if ((core::equalFoldAscii(coding, "gzip") || coding == "*") && !refused) return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

bool matchesETag(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    auto comma = header.find(',');
    auto tag = core::trimAscii(header.substr(0, comma));
    // Only the header's tags lose the weak mark, so etag must be passed without it: W/"a1" in the
    // header matches "a1". As the list is split at each comma, an etag that contains one cannot
    // match.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

core::Result<nlohmann::json> decodeJsonBody(std::string_view body) {
  // The stream form of the reader stops after the first complete value
  // instead of insisting on the end of input.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  // Malformed or empty input throws; the catch turns that into an error result. For {"a":1}
  // followed by other text, the object is returned.
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::Error(readerText(e)));
  }
  return value;
}

core::Result<nlohmann::json> decodeJsonObject(std::string_view body) {
  nlohmann::json value = VEL_TRY(decodeJsonBody(body));
  // Without this check a body such as [1] would look like an object with no members, because
  // findMember answers null for anything else, and each optional field would seem absent.
  if (!value.is_object()) return core::fail(core::errorf("expected a JSON object, got {}", jsonTypeName(value)));
  return value;
}

// The pointer refers into object, so it must not be used after object is changed or destroyed.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = object.find(key); it != object.end()) {
    found = &*it;
  } else {
    // Plain json iterates in key order, so if "NAME" and "Name" both exist and "name" is asked
    // for, "NAME" is taken.
    for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
      if (equalFoldAscii(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  // Tested after the search: an exact member that is null hides a non-null one in other letter
  // case.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

// There are three results, as in the readers below: an empty optional when the member is absent or
// null, its value, or an error for a wrong type.
core::Result<std::optional<std::string>> readString(const nlohmann::json& object, std::string_view key) {
  const auto* v = findMember(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return core::fail(wrongType(key, "string", *v));
  return v->get<std::string>();
}

core::Result<std::optional<bool>> readBool(const nlohmann::json& object, std::string_view key) {
  const auto* v = findMember(object, key);
  if (v == nullptr) return std::nullopt;
  // Nothing is converted: 1 and "true" are errors.
  if (!v->is_boolean()) return core::fail(wrongType(key, "bool", *v));
  return v->get<bool>();
}

core::Result<std::optional<std::int64_t>> readInt(const nlohmann::json& object, std::string_view key) {
  const auto* v = findMember(object, key);
  if (v == nullptr) return std::nullopt;
  // Must come before the is_number_integer test, which is also true for unsigned values. The
  // parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and is
  // refused instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return core::fail(core::errorf("number {} for field {} is out of range", u, core::quote(key)));
    }
    return static_cast<std::int64_t>(u);
  }
  // Parsed negative integers end up here. 3.0 is stored as a float and falls through to the error.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return core::fail(wrongType(key, "integer", *v));
}

core::Result<std::optional<double>> readNumber(const nlohmann::json& object, std::string_view key) {
  const auto* v = findMember(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) return core::fail(wrongType(key, "number", *v));
  // Integers are accepted too; beyond 2^53 the conversion to double may round them.
  return v->get<double>();
}

core::Result<std::optional<std::vector<std::string>>> readStrings(const nlohmann::json& object,
                                                                  std::string_view key) {
  const auto* v = findMember(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) return core::fail(wrongType(key, "array of strings", *v));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The first item that is not a string fails the whole read, and the error names that item's
    // kind. A null item is an error too, unlike a null member. An empty array gives an empty list,
    // which differs from an absent one.
    if (!item.is_string()) return core::fail(wrongType(key, "array of strings", item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace veltrano::server
