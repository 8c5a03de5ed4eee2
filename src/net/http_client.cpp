/*
 * Runs one blocking HTTP request through libcurl and gathers the whole reply in memory. perform
 * sets up a handle for the call, and libcurl calls onHeader, onBody and onProgress on the same
 * thread while curl_easy_perform runs; they share a Transfer on perform's stack. A callback stops
 * the transfer by its return value, and perform then turns the curl code into an error, with
 * ErrBodyTooLarge for an exceeded limit. Handles are not reused, so each call opens its own
 * connection.
 */
#include "net/http_client.h"

#include "core/text.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace veltrano::net {

namespace {

// libcurl's global set-up must come before any handle is made. call_once makes simultaneous first
// callers wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// Holds plain pointers: the response and request must stay in place until curl_easy_perform
// returns. tooLarge records why onBody stopped, since libcurl itself reports just a write error.
struct Transfer {
  Response* response;
  const Request* request;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::uint64_t limit = t->request->maxBodyBytes;
  // A limit of 0 means none. With a limit of 100 and 90 bytes held, a piece of 10 still fits and
  // one of 11 ends the transfer.
  if (limit > 0 && t->response->body.size() + size * n > limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer before the excess is buffered
  }
  t->response->body.append(data, size * n);
  return size * n;
}

// libcurl passes one complete header line per call, without a terminating zero, hence the view
// with an explicit length. Returning anything but the full size would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (redirect or 100-continue): keep only the last.
    t->response->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are accepted but not
  // stored.
  if (colon == std::string_view::npos) return size * n;
  std::string name(core::trimAscii(line.substr(0, colon)));
  std::string value(core::trimAscii(line.substr(colon + 1)));
  if (core::equalFoldAscii(name, "Content-Length")) {
    // Reserve once so large bodies are not grown by repeated doubling.
    char* end = nullptr;
    unsigned long long len = std::strtoull(value.c_str(), &end, 10);
    const std::uint64_t limit = t->request->maxBodyBytes;
    // The announced length is merely a hint for reserving memory. Text without leading digits,
    // zero, lengths from 2^34 (17,179,869,184) bytes up and those over the limit reserve nothing;
    // the body then grows as it arrives.
    if (end != value.c_str() && len > 0 && len < (1ull << 34) && (limit == 0 || len <= limit)) {
      t->response->body.reserve(len);
    }
  }
  t->response->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. On an idle connection
// libcurl calls this about once a second, so cancelling can take that long. A request without a
// cancelled function runs on.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->request->cancelled && t->request->cancelled()) ? 1 : 0;
}

}  // namespace

// Gives the first match, ignoring ASCII case. A missing header and one with an empty value look
// the same, and repeated headers have to be read from `headers` directly.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::equalFoldAscii(k, name)) return v;
  }
  return {};
}

core::Result<Response> perform(const Request& request) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::fail(core::errorf("{} {}: curl_easy_init failed", request.method, request.url));
  CURL* c = easy.get();

  Response response;
  Transfer transfer{&response, &request};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    // curl_slist_append returns the head of the extended list. Ownership is released first, as
    // reset would otherwise free the list that was just extended.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time limits, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a reply cannot lead the client to a file:
  // address, for example.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the whole transfer, from connecting to the last body byte. libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default in libcurl; without this line onProgress would not run and
  // cancelling would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "veltrano-server");
  // Refuses an announced length past the limit before any body arrives; the
  // write callback enforces it for bodies of unknown length.
  if (request.maxBodyBytes > 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    // A body set on a GET or HEAD request is not sent.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl that no body follows. Changing just the method word to HEAD would leave it
    // waiting for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      // libcurl does not copy this data, so request.body must stay unchanged until the transfer
      // ends. The explicit size lets it contain zero bytes, and an empty POST, PUT or PATCH still
      // announces a length of 0. Unless the caller sets a Content-Type, libcurl sends its form
      // default.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // errbuf starts out zeroed, so an empty one means libcurl left no detail and its general text
    // for the code is used.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) detail = "context canceled";
    // Both ways of passing the limit end in the same error: onBody stopping the transfer, and
    // libcurl refusing an announced length. Callers can thus tell it from a transport failure.
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return core::fail(core::wrapf(ErrBodyTooLarge, "{} {}: response body exceeds the limit of {} bytes",
                                    request.method, request.url, request.maxBodyBytes));
    }
    return core::fail(core::errorf("{} {}: {}", request.method, request.url, detail));
  }
  // libcurl writes a long here, so an int must not be passed. The code belongs to the last
  // response after redirects, and a 404 or 500 is still returned as a successful Result for the
  // caller to judge.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

// The views point at string literals and stay valid for the life of the program. An unlisted code
// gives an empty phrase, so callers must cope with having no text.
std::string_view reasonPhrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace veltrano::net
