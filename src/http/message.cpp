/*
 * Backs header lookup and the choice of an answer's body. Header names are found by a linear scan
 * that ignores ASCII case, while query names must match exactly. An answer holds at most one of
 * three body sources, a shared buffer, a sized provider or a chunked provider: each setter
 * installs its own, drops the other two and replaces Content-Type.
 */
#include "http/message.h"

#include <algorithm>

#include "core/text.h"

namespace veltrano::server {

namespace {

bool sameName(std::string_view a, std::string_view b) { return core::equalFoldAscii(a, b); }

}  // namespace

void Headers::set(std::string_view name, std::string value) {
  // Erasing first leaves exactly one field of that name, now last in order. The name must not be a
  // view into this object's own fields, which the erase may destroy before the copy is made.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return &v;
  }
  return nullptr;
}

std::string Headers::value(std::string_view name) const {
  const std::string* v = find(name);
  return v != nullptr ? *v : std::string();
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); }));
}

// A missing parameter and one sent without a value both give the empty string; hasQuery tells them
// apart.
std::string HttpRequest::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

bool HttpRequest::hasQuery(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

void Response::setContent(std::string body, std::string_view contentType) {
  setContent(std::make_shared<const std::string>(std::move(body)), contentType);
}

void Response::setContent(std::shared_ptr<const std::string> body, std::string_view contentType) {
  body_ = std::move(body);
  provider_ = nullptr;
  chunkedProvider_ = nullptr;
  setHeader("Content-Type", std::string(contentType));
}

// A null buffer reads as an empty body, so the reference is valid for provider answers too.
const std::string& Response::body() const {
  static const std::string empty;
  return body_ ? *body_ : empty;
}

void Response::setProvider(std::uint64_t length, std::string_view contentType, ContentProvider provider) {
  body_.reset();
  chunkedProvider_ = nullptr;
  provider_ = std::move(provider);
  providedLength_ = length;
  setHeader("Content-Type", std::string(contentType));
}

void Response::setChunkedProvider(std::string_view contentType, ChunkedContentProvider provider) {
  body_.reset();
  provider_ = nullptr;
  chunkedProvider_ = std::move(provider);
  providedLength_ = 0;
  setHeader("Content-Type", std::string(contentType));
}

}  // namespace veltrano::server
