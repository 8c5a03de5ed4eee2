/*
 * Parses HTTP/1.x requests from text already in memory and reads single header values. A request
 * goes through in order: parseHead fills in the request line, decoded path, query and fields,
 * bodyFraming works out from those fields how the body ends, and a chunked body is then fed to a
 * decoder that remembers its place between calls. Input that breaks the grammar in these steps
 * comes back as a refusal with a status and a text, not as an exception.
 */
#include "http/wire.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.h"

namespace veltrano::server::wire {

namespace {

using core::equalFoldAscii;
using core::trimAscii;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only, no sign or space, and no overflow.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  // Nineteen digits fit: 9999999999999999999 is below the 64-bit maximum of 18446744073709551615.
  // Leading zeros count towards the nineteen. from_chars stops at the first foreign character
  // without an error, so the check on end is what refuses "5x".
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Refusal refuse(int status, std::string message) { return Refusal{status, std::move(message)}; }

bool isOws(char c) { return c == ' ' || c == '\t'; }

// Optional whitespace is space and tab only: a value ending in VT or FF is
// not the value a lenient peer sees.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// Field-value bytes: visible characters, space, tab and obs-text.
bool valueByteAllowed(char c) {
  // The cast matters where char is signed: a byte such as 0xE9 would otherwise compare as negative
  // and be refused like a control character.
  auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

// One field line: token ":" OWS value OWS, with no obsolete folding.
std::optional<std::pair<std::string_view, std::string_view>> splitFieldLine(std::string_view field) {
  // A leading space or tab marks a folded line. The name must be a token right up to the colon, so
  // "Host : x" is refused; the value may be empty.
  if (field.empty() || isOws(field.front())) return std::nullopt;
  auto colon = field.find(':');
  if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return std::nullopt;
  std::string_view value = trimOws(field.substr(colon + 1));
  for (char c : value) {
    if (!valueByteAllowed(c)) return std::nullopt;
  }
  return std::pair{field.substr(0, colon), value};
}

bool isHexDigit(char c) { return hexValue(c) >= 0; }

// chunk-size [ chunk-ext ]: 1*HEXDIG *( BWS ";" BWS token [ BWS "=" BWS
// ( token / quoted-string ) ] ). Anything else (bare CR or LF, NUL, a
// stray byte in an extension) is a line another parser may split
// differently, so it is refused rather than skipped.
std::optional<std::uint64_t> parseChunkSizeLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isHexDigit(line[i])) ++i;
  // At most fifteen hex digits, leading zeros included, keep the size below 2^60, so the
  // conversion can't overflow and feed() has room to add the size to what it already holds.
  if (i == 0 || i > 15) return std::nullopt;
  std::uint64_t size = 0;
  std::from_chars(line.data(), line.data() + i, size, 16);
  auto skipBws = [&] {
    while (i < line.size() && isOws(line[i])) ++i;
  };
  auto token = [&] {
    std::size_t from = i;
    while (i < line.size() && isTokenChar(line[i])) ++i;
    return i > from;
  };
  // Moves past a quoted string, closing quote included. A backslash takes the next byte with it,
  // so an escaped quote doesn't end the string. Reaching the end of the line first is a failure.
  auto quoted = [&] {
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    while (i < line.size()) {
      char c = line[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= line.size() || !valueByteAllowed(line[i + 1])) return false;
        i += 2;
        continue;
      }
      if (!valueByteAllowed(c)) return false;
      ++i;
    }
    return false;
  };
  // Each round takes one extension. "5;a=b" has already given size 5; the round reads name a and
  // value b, and the next one finds the end of the line and returns 5.
  while (true) {
    skipBws();
    if (i == line.size()) {
      // Whitespace may only come before an extension, not end the line.
      return isOws(line.back()) ? std::nullopt : std::optional(size);
    }
    if (line[i] != ';') return std::nullopt;
    ++i;
    skipBws();
    if (!token()) return std::nullopt;
    std::size_t afterName = i;
    skipBws();
    if (i < line.size() && line[i] == '=') {
      ++i;
      skipBws();
      // A failed token() consumes nothing, so quoted() tries from the same byte.
      if (!token() && !quoted()) return std::nullopt;
    } else {
      i = afterName;
    }
  }
}

// Order and repeats are kept and empty pairs skipped: "a=1&&b&a=2" gives a=1, b with an empty
// value, then a=2. Cutting at '&' and '=' comes before decoding, so an encoded "%26" stays part of
// its name or value.
void parseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& params) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = decodeUrl(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : decodeUrl(pair.substr(eq + 1), true);
    params.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace

// A malformed or cut-off escape stays as literal text and decoding goes on after it: "%zz%41"
// gives "%zzA". The caller asks for '+' as space in query text only; in a path it stays a plus.
std::string decodeUrl(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// Returns a refusal, or nothing when the head is well formed. The head must come without its
// closing empty line: one final CRLF is accepted, but a second would be read as an empty field
// line and refused. Fields and query parameters are appended to req, so it has to start out
// without any, and after a refusal it may be partly filled.
std::optional<Refusal> parseHead(std::string_view head, HttpRequest& req) {
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  head = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line must hold exactly two spaces, so a doubled space, a target with a space in it and a
  // line without a version are all refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return refuse(400, "malformed request line");
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse(400, "malformed request line");
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return refuse(400, "malformed request line");
  }
  // The shape was checked first, so a well-formed but different version such as "HTTP/2.0" gets
  // 505, while "HTTP/11" has already got 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505, "HTTP version not supported");
  req.method = std::string(method);
  req.target = std::string(target);
  req.version = std::string(version);

  // Origin form "/p?q"; absolute form "http://host/p?q" names the path
  // after its authority; "*" (OPTIONS) has no path.
  std::string_view pathAndQuery = target;
  if (!target.starts_with('/') && target != "*") {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return refuse(400, "malformed request target");
    // The search starts past the "://", whose own slashes would otherwise be taken for the start
    // of the path. With no slash after the authority the path is "/".
    auto slash = target.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = pathAndQuery.find('?');
  req.path = decodeUrl(pathAndQuery.substr(0, q), false);
  if (q != std::string_view::npos) parseQuery(pathAndQuery.substr(q + 1), req.query);

  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view field = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    // Folded continuation lines are obsolete and a smuggling vector; an
    // empty line inside the head cannot be one either.
    auto parsed = splitFieldLine(field);
    if (!parsed) return refuse(400, "malformed header line");
    req.headers.add(std::string(parsed->first), std::string(parsed->second));
  }
  return std::nullopt;
}

// Decides how the end of the body is found. With neither header the length is 0, meaning no body.
// Both headers together are refused, since two parsers could then disagree on where this body ends
// and the next request begins.
std::variant<BodyFraming, Refusal> bodyFraming(const HttpRequest& req) {
  BodyFraming framing;
  bool hasLength = false;
  std::uint64_t length = 0;
  for (const auto& field : req.headers) {
    if (!equalFoldAscii(field.first, "Content-Length")) continue;
    // A list ("5, 5") counts as repeated fields.
    std::string_view rest = field.second;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = trimOws(rest.substr(0, comma));
      auto value = parseDecimal(item);
      if (!value) return refuse(400, "invalid Content-Length");
      // Repeats are accepted only if they agree: "5, 5" gives 5, "5, 6" is refused. An empty item,
      // as after the comma in "5,", has already failed in parseDecimal.
      if (hasLength && *value != length) return refuse(400, "conflicting Content-Length");
      hasLength = true;
      length = *value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (req.hasHeader("Transfer-Encoding")) {
    if (hasLength) return refuse(400, "both Content-Length and Transfer-Encoding");
    // Exactly one field holding just chunked is accepted; "gzip, chunked" or a repeated field gets
    // 501.
    if (req.headerCount("Transfer-Encoding") != 1 ||
        !equalFoldAscii(trimOws(req.header("Transfer-Encoding")), "chunked")) {
      return refuse(501, "unsupported transfer encoding");
    }
    framing.chunked = true;
    return framing;
  }
  framing.length = length;
  return framing;
}

bool wantsKeepAlive(const HttpRequest& req) {
  bool close = false, keep = false;
  for (const auto& field : req.headers) {
    if (!equalFoldAscii(field.first, "Connection")) continue;
    std::string_view rest = field.second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = trimAscii(rest.substr(0, comma));
      if (equalFoldAscii(token, "close")) close = true;
      if (equalFoldAscii(token, "keep-alive")) keep = true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  // close wins over keep-alive, wherever each stands. With neither, HTTP/1.1 stays open and
  // HTTP/1.0 closes.
  if (close) return false;
  return req.version == "HTTP/1.1" || keep;
}

bool acceptsGzip(const HttpRequest& req) {
  for (const auto& field : req.headers) {
    if (!equalFoldAscii(field.first, "Accept-Encoding")) continue;
    std::string_view rest = field.second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trimAscii(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view coding = trimAscii(item.substr(0, semi));
      // The first gzip item settles the answer. Other codings, "*" included, are passed over, so a
      // request that doesn't name gzip gets false.
      if (!equalFoldAscii(coding, "gzip")) continue;
      if (semi == std::string_view::npos) return true;
      std::string_view param = trimAscii(item.substr(semi + 1));
      // q=0, q=0.0, q=0.000 refuse the coding.
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        std::string_view qv = param.substr(2);
        // A weight is zero when it starts with '0' and holds nothing but zeros and dots: "0.000"
        // refuses gzip, "0.5" accepts it.
        bool zero = !qv.empty() && qv.front() == '0' && qv.find_first_not_of("0.", 0) == std::string_view::npos;
        return !zero;
      }
      return true;
    }
  }
  return false;
}

bool compressibleType(std::string_view contentType) {
  // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html". The
  // comparisons are case-sensitive.
  std::string_view type = trimAscii(contentType.substr(0, contentType.find(';')));
  if (type.starts_with("text/")) return type != "text/event-stream";
  return type == "application/json" || type == "application/xml" || type == "application/javascript" ||
         type == "image/svg+xml" || type == "application/xhtml+xml";
}

// Gives nothing when the header isn't one well-formed byte range, RangeResult{true, {}} when it is
// but covers no byte of the content, and otherwise a start and a length. With size 1000,
// "bytes=200-299" gives {200, 100} and "bytes=-300" gives {700, 300}.
std::optional<RangeResult> singleRange(std::string_view header, std::uint64_t size) {
  header = trimAscii(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trimAscii(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = trimAscii(spec.substr(0, dash));
  std::string_view last = trimAscii(spec.substr(dash + 1));
  RangeResult out;
  if (first.empty()) {
    // Suffix form: the last N bytes.
    auto n = parseDecimal(last);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return RangeResult{true, {}};
    std::uint64_t len = std::min(*n, size);
    out.range = {size - len, len};
    return out;
  }
  auto start = parseDecimal(first);
  if (!start) return std::nullopt;
  // size - 1 would wrap for empty content, so 0 is used; the start check below then turns away any
  // start.
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto e = parseDecimal(last);
    // A backwards range such as "5-2" counts as malformed, while an end past the content is
    // clipped: "900-5000" of 1000 bytes gives {900, 100}.
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, end);
  }
  if (*start >= size) return RangeResult{true, {}};
  out.range = {*start, end - *start + 1};
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// Takes what it can from the input and appends the decoded bytes to body. After NeedMore the
// caller adds input behind the unconsumed tail and calls again; state_, remaining_ and
// trailerBytes_ carry the position across. After Done, bytes behind the body, such as the next
// request, are still in the input. "5\r\nhello\r\n0\r\n\r\n" passes through Size, Data, DataEnd,
// Size and Trailer and yields "hello".
ChunkedDecoder::Status ChunkedDecoder::feed(std::string& in, std::string& body, std::size_t limit) {
  std::size_t pos = 0;
  auto finish = [&](Status s) {
    in.erase(0, pos);
    return s;
  };
  while (true) {
    switch (state_) {
      case State::Size: {
        // A bare LF ends the line for some parsers and not for others.
        auto end = in.find('\n', pos);
        if (end == std::string::npos) {
          if (in.size() - pos > 1024) {
            refusal_ = refuse(400, "malformed chunk size");
            return finish(Status::Refused);
          }
          return finish(Status::NeedMore);
        }
        auto size = end > pos && in[end - 1] == '\r'
                        ? parseChunkSizeLine(std::string_view(in.data() + pos, end - 1 - pos))
                        : std::nullopt;
        if (!size) {
          refusal_ = refuse(400, "malformed chunk size");
          return finish(Status::Refused);
        }
        // end moves back from the LF to the CR, so end + 2 is the byte after the line: for "5\r\n"
        // at pos 0, end goes from 2 to 1 and pos becomes 3.
        end -= 1;
        pos = end + 2;
        if (*size == 0) {
          state_ = State::Trailer;
          trailerBytes_ = 0;
          break;
        }
        // The announced size is checked before any data is copied, so a chunk that would pass the
        // limit adds nothing to body.
        if (body.size() + *size > limit) {
          refusal_ = refuse(413, "request body too large");
          return finish(Status::Refused);
        }
        remaining_ = *size;
        state_ = State::Data;
        break;
      }
      case State::Data: {
        std::size_t take = std::min<std::uint64_t>(remaining_, in.size() - pos);
        body.append(in, pos, take);
        pos += take;
        remaining_ -= take;
        if (remaining_ > 0) return finish(Status::NeedMore);
        state_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        // CR and LF can arrive in separate calls, so both are awaited before comparing.
        if (in.size() - pos < 2) return finish(Status::NeedMore);
        if (in.compare(pos, 2, "\r\n") != 0) {
          refusal_ = refuse(400, "malformed chunk");
          return finish(Status::Refused);
        }
        pos += 2;
        state_ = State::Size;
        break;
      }
      case State::Trailer: {
        // Trailer fields are read as field lines (a request line hidden
        // there is refused) and then dropped; an empty line ends the body.
        auto end = in.find('\n', pos);
        if (end == std::string::npos) {
          // The partial line is counted here but not added to trailerBytes_, because the next call
          // scans it again from its start.
          if (trailerBytes_ + (in.size() - pos) > kMaxTrailerBytes) {
            refusal_ = refuse(400, "malformed chunk trailer");
            return finish(Status::Refused);
          }
          return finish(Status::NeedMore);
        }
        trailerBytes_ += end + 1 - pos;
        if (end == pos || in[end - 1] != '\r' || trailerBytes_ > kMaxTrailerBytes) {
          refusal_ = refuse(400, "malformed chunk trailer");
          return finish(Status::Refused);
        }
        end -= 1;
        if (end != pos && !splitFieldLine(std::string_view(in.data() + pos, end - pos))) {
          refusal_ = refuse(400, "malformed chunk trailer");
          return finish(Status::Refused);
        }
        // With the CR cut off, an empty line has end == pos.
        bool last = end == pos;
        pos = end + 2;
        if (last) return finish(Status::Done);
        break;
      }
    }
  }
}

}  // namespace veltrano::server::wire
