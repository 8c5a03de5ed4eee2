// HTTP/1.1 on the wire, for the transport: reading a request head into the
// request type handlers see, the body-length rules, and writing an answer's
// head. Pure functions, so the rules are tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.h"

namespace veltrano::server::wire {

// A refusal the transport answers itself (400, 413, 431, 501, 505), with the
// plain-text message; the connection is closed after it.
struct Refusal {
  int status = 400;
  std::string message;
};

// How the body of a request is framed.
struct BodyFraming {
  bool chunked = false;
  std::uint64_t length = 0;  // Content-Length; 0 when absent or chunked
};

// Parses a request head (request line and header lines, without the blank
// line that ends it) into `req`: method, target, version, decoded path,
// query parameters and headers. Leading empty lines are skipped.
std::optional<Refusal> parseHead(std::string_view head, HttpRequest& req);

// The body framing a parsed request declares. Refused: a Content-Length that
// is not a plain decimal number, duplicates that disagree, Content-Length
// together with Transfer-Encoding, and any transfer coding but chunked.
std::variant<BodyFraming, Refusal> bodyFraming(const HttpRequest& req);

// True when the client wants the connection kept after this request.
bool wantsKeepAlive(const HttpRequest& req);

// Percent-decoding; `plusIsSpace` for query components.
std::string decodeUrl(std::string_view s, bool plusIsSpace);

// True when Accept-Encoding admits gzip.
bool acceptsGzip(const HttpRequest& req);

// Whether the transport compresses an answer of this Content-Type.
bool compressibleType(std::string_view contentType);

// A single "bytes=" range resolved against a body of `size` bytes.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// nullopt: no usable single range (absent, several, or malformed: the whole
// body is sent). A range that starts past the end is unsatisfiable.
struct RangeResult {
  bool unsatisfiable = false;
  ByteRange range;
};
std::optional<RangeResult> singleRange(std::string_view header, std::uint64_t size);

std::string_view reasonPhrase(int status);

// Incremental decoder of a chunked request body. feed() consumes what it can
// of `in` and appends data to `body`; refusals are final.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Refused };
  Status feed(std::string& in, std::string& body, std::size_t limit);
  const Refusal& refusal() const { return refusal_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer };
  State state_ = State::Size;
  static constexpr std::size_t kMaxTrailerBytes = 8192;
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
  Refusal refusal_;
};

}  // namespace veltrano::server::wire
