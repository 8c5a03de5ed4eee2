// The request and the answer as the transport carries them, our own types:
// header fields by case-insensitive name, the decoded query, and an answer
// whose body is one immutable buffer shared with whoever made it (a cache,
// typically) or bytes pulled from a provider while the transfer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrano::server {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  void clear() { fields_.clear(); }

  // The first value of that name, or null.
  const std::string* find(std::string_view name) const;
  // The first value of that name, or empty.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// One request as read from the wire.
struct HttpRequest {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // decoded
  Headers headers;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string body;
  std::string remoteAddr;
  int remotePort = 0;
  std::string localAddr;
  int localPort = 0;

  std::string header(std::string_view name) const { return headers.value(name); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }
  std::size_t headerCount(std::string_view name) const { return headers.count(name); }
  // First query parameter of that name, or empty.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

// Where a provider puts the bytes of an answer; write() returns false when
// the transfer has failed, and the provider should then stop.
struct DataSink {
  std::function<bool(const char* data, std::size_t length)> write;
  // Ends a chunked or unsized answer.
  std::function<void()> done;
};

// Produces up to `length` bytes of the answer from `offset` on (at least
// one, or done()); false aborts the transfer.
using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink& sink)>;
// The same for an answer sent in chunks, whose size is not known ahead.
using ChunkedContentProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

class Response {
 public:
  // -1 until a handler sets one: 200, or 206 when a range of it was asked.
  int status = -1;
  Headers headers;

  void setHeader(std::string_view name, std::string value) { headers.set(name, std::move(value)); }
  std::string header(std::string_view name) const { return headers.value(name); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }

  // The body and its Content-Type; a shared body is sent from the caller's
  // buffer without a copy.
  void setContent(std::string body, std::string_view contentType);
  void setContent(std::shared_ptr<const std::string> body, std::string_view contentType);
  const std::string& body() const;
  const std::shared_ptr<const std::string>& sharedBody() const { return body_; }
  void clearBody() { body_.reset(); }

  // A body of `length` bytes pulled while it is sent (0: unknown, the
  // connection's close ends it).
  void setProvider(std::uint64_t length, std::string_view contentType, ContentProvider provider);
  void setChunkedProvider(std::string_view contentType, ChunkedContentProvider provider);

  bool provided() const { return provider_ != nullptr || chunkedProvider_ != nullptr; }
  std::uint64_t providedLength() const { return providedLength_; }
  const ContentProvider& provider() const { return provider_; }
  const ChunkedContentProvider& chunkedProvider() const { return chunkedProvider_; }

 private:
  std::shared_ptr<const std::string> body_;
  ContentProvider provider_;
  ChunkedContentProvider chunkedProvider_;
  std::uint64_t providedLength_ = 0;
};

}  // namespace veltrano::server
