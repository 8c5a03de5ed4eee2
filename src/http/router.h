// The route table's matching rules, independent of the transport: exact
// paths, "{name}" segments that match any one non-empty segment and are passed
// by name, literal segments beating braced ones, routes that match only some
// methods (other methods fall through), and a catch-all.
//
// Every request first passes the cross-origin guard: a method other than GET
// or HEAD carrying an Origin whose host[:port] differs from the Host header is
// refused with 403, so a web page elsewhere cannot drive the API from a
// household browser. Request bodies are limited per route (1 MiB unless the
// route sets its own); a larger body is refused from the request head with
// the route's own status and text (413 "request body too large" unless the
// route says otherwise).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"

namespace veltrano::server {

using Handler = std::function<void(const Request&, Response&)>;

// What a route accepts as a request body, and how it refuses a larger one.
struct BodyRule {
  std::size_t limit = kDefaultBodyLimit;
  int oversizedStatus = 413;
  std::string oversizedMessage = "request body too large";
};

struct RouteOptions {
  std::size_t bodyLimit = kDefaultBodyLimit;
  // How a body over bodyLimit is answered.
  int oversizedStatus = 413;
  std::string oversizedMessage = "request body too large";
};

class Router {
 public:
  // Registers `pattern` for every method. Malformed or repeated patterns
  // are recorded and reported by error(); the route table is built once at
  // start-up, so a bad table stops the server before it listens.
  void handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Registers `pattern` for the listed methods only; any other method does
  // not match it and goes on to the next candidate (in the end the catch-all).
  void handleMethods(std::string_view pattern, std::vector<std::string> methods, Handler handler,
                     RouteOptions options = {});
  // Answers every request no route matches.
  void setCatchAll(Handler handler, RouteOptions options = {});

  // The first registration error, if any.
  const std::optional<core::Error>& error() const { return error_; }

  struct Match {
    const Handler* handler = nullptr;  // the catch-all when no route matches; null without one
    std::string pattern;               // "" for the catch-all
    PathParams params;
    std::size_t bodyLimit = kDefaultBodyLimit;
    // The answer to a body over the limit.
    int oversizedStatus = 413;
    std::string oversizedMessage = "request body too large";

    void setBody(const BodyRule& rule) {
      bodyLimit = rule.limit;
      oversizedStatus = rule.oversizedStatus;
      oversizedMessage = rule.oversizedMessage;
    }
  };
  // `rawPath` is the request path as sent (still percent-encoded).
  Match match(std::string_view method, std::string_view rawPath) const;

  // Full dispatch of one request whose body has been read: guard, match,
  // body limit, handler. Exceptions escaping a handler answer 500. Refusals
  // come after the body is read so the connection stays in step for the
  // next request.
  void serve(const HttpRequest& req, Response& res, const core::Context& ctx) const;

  // The largest body any route accepts; the transport reads no more.
  std::size_t maxBodyLimit() const { return maxBodyLimit_; }

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::string> methods;  // empty: every method
    Handler handler;
    BodyRule body;
  };

  void add(std::string_view pattern, std::vector<std::string> methods, Handler handler, RouteOptions options);
  void recordError(core::Error e);

  std::vector<Route> routes_;
  std::optional<Route> catchAll_;
  std::optional<core::Error> error_;
  std::size_t maxBodyLimit_ = kDefaultBodyLimit;
};

// The cross-origin rule on its own: true when the request must be refused.
bool isCrossOriginWrite(std::string_view method, std::string_view origin, std::string_view host);

// The request path as sent: the target up to "?", or the decoded path when
// the target is not in origin form.
std::string_view rawRequestPath(const HttpRequest& req);

}  // namespace veltrano::server
