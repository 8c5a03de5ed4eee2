/*
 * Builds the route table and sends requests through it. Registration cuts a pattern into literal
 * and braced segments, checks it against the routes already held and appends it, or records an
 * error and leaves the table as it was. Dispatch runs the cross-origin guard, picks the most
 * specific match, checks the body against that route's limit and only then calls the handler. A
 * match points into the table, so registration has to be finished before requests are served.
 */
#include "http/router.h"

#include "core/text.h"

#include <algorithm>
#include <exception>

#include "core/quote.h"

namespace veltrano::server {

namespace {

// Cuts at every slash and keeps empty pieces: "/a//b/" gives "a", "", "b", "", and "/" gives one
// empty piece. Text without a leading slash gives none. The pieces are views into the argument.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one segment; a malformed escape leaves the segment as sent
// (it then simply matches no literal).
std::string decodeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after the '%'. Returning s drops whatever was already
    // decoded, so "%41%zz" stays whole rather than becoming "A%zz".
    if (i + 2 >= s.size()) return std::string(s);
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

using core::lowerAscii;

// host[:port] without the scheme's default port, lower case.
std::string normalAuthority(std::string_view authority, std::string_view scheme) {
  // Under https, "Box:443" becomes "box"; with a scheme other than http and https the port stays.
  std::string_view def = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  // The port has no letters, so it is cut before lower-casing.
  if (!def.empty() && authority.ends_with(def)) authority.remove_suffix(def.size());
  return lowerAscii(authority);
}

BodyRule bodyRule(const RouteOptions& options) {
  return BodyRule{options.bodyLimit, options.oversizedStatus, options.oversizedMessage};
}

bool methodListed(const std::vector<std::string>& methods, std::string_view method) {
  return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

bool isCrossOriginWrite(std::string_view method, std::string_view origin, std::string_view host) {
  if (method == "GET" || method == "HEAD") return false;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return true;  // "null" and other opaque origins
  std::string scheme = lowerAscii(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return true;
  // The Host header carries no scheme, so the Origin's decides which default port is cut from
  // both: authority "box:80" under http equals Host "box".
  return normalAuthority(authority, scheme) != normalAuthority(host, scheme);
}

std::string_view rawRequestPath(const HttpRequest& req) {
  std::string_view target = req.target;
  if (target.empty() || target.front() != '/') return req.path;
  return target.substr(0, target.find('?'));
}

void Router::recordError(core::Error e) {
  if (!error_) error_ = std::move(e);
}

void Router::add(std::string_view pattern, std::vector<std::string> methods, Handler handler,
                 RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/' || pattern == "/") {
    recordError(core::errorf("route pattern {} must be a path other than \"/\"", core::quote(pattern)));
    return;
  }
  Route route{std::string(pattern), {}, std::move(methods), std::move(handler), bodyRule(options)};
  // Empty segments are refused, so neither "/a/" nor "/a//b" can be registered. Braces may only
  // enclose a whole segment: "{id}" is a parameter, "x{id}" an error.
  for (std::string_view seg : splitSegments(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
        recordError(core::errorf("route pattern {}: bad segment {}", core::quote(pattern), core::quote(seg)));
        return;
      }
      route.segments.push_back({std::string(name), true});
    } else if (seg.empty() || seg.find_first_of("{}") != std::string_view::npos) {
      recordError(core::errorf("route pattern {}: bad segment {}", core::quote(pattern), core::quote(seg)));
      return;
    } else {
      route.segments.push_back({std::string(seg), false});
    }
  }
  // Two routes clash when their wildcards sit in the same places, their literals agree and some
  // method is served by both. Parameter names don't count: "/a/{x}" clashes with "/a/{y}". An
  // empty method list overlaps with every other list. match() relies on this check, because it
  // leaves no two equally specific candidates for one request.
  for (const Route& other : routes_) {
    bool sameShape = other.segments.size() == route.segments.size();
    for (std::size_t i = 0; sameShape && i < route.segments.size(); ++i) {
      const auto& a = other.segments[i];
      const auto& b = route.segments[i];
      sameShape = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    bool disjointMethods = !other.methods.empty() && !route.methods.empty() &&
                           std::none_of(route.methods.begin(), route.methods.end(),
                                        [&](const std::string& m) { return methodListed(other.methods, m); });
    if (sameShape && !disjointMethods) {
      recordError(core::errorf("route pattern {} conflicts with {}", core::quote(pattern), core::quote(other.pattern)));
      return;
    }
  }
  // This cap starts at the default and can only grow, so a route's smaller limit takes effect in
  // serve().
  maxBodyLimit_ = std::max(maxBodyLimit_, route.body.limit);
  routes_.push_back(std::move(route));
}

void Router::handle(std::string_view pattern, Handler handler, RouteOptions options) {
  add(pattern, {}, std::move(handler), options);
}

void Router::handleMethods(std::string_view pattern, std::vector<std::string> methods, Handler handler,
                           RouteOptions options) {
  if (methods.empty()) {
    recordError(core::errorf("route pattern {}: empty method list", core::quote(pattern)));
    return;
  }
  add(pattern, std::move(methods), std::move(handler), options);
}

void Router::setCatchAll(Handler handler, RouteOptions options) {
  maxBodyLimit_ = std::max(maxBodyLimit_, options.bodyLimit);
  catchAll_ = Route{"", {}, {}, std::move(handler), bodyRule(options)};
}

Router::Match Router::match(std::string_view method, std::string_view rawPath) const {
  // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb/c"
  // gives "a/b" and "c", two segments and not three.
  auto raw = splitSegments(rawPath);
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (auto s : raw) segs.push_back(decodeSegment(s));

  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size() || !methodListed(r.methods, method)) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segs.size(); ++i) {
      const Segment& p = r.segments[i];
      ok = p.wildcard ? !segs[i].empty() : p.text == segs[i];
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // The first position where one is literal and the other braced decides:
    // the literal one is more specific.
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // For "/a/b", the route "/a/{x}" beats "/{x}/b": position 0 decides and later ones no longer
      // count. The conflict check in add() ensures that two candidates differ somewhere, so
      // registration order has no effect.
      if (r.segments[i].wildcard != best->segments[i].wildcard) {
        if (!r.segments[i].wildcard) best = &r;
        break;
      }
    }
  }

  Match m;
  if (best == nullptr) {
    if (catchAll_) {
      m.handler = &catchAll_->handler;
      m.setBody(catchAll_->body);
    }
    return m;
  }
  m.handler = &best->handler;
  m.pattern = best->pattern;
  m.setBody(best->body);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (best->segments[i].wildcard) m.params.emplace_back(best->segments[i].text, std::move(segs[i]));
  }
  return m;
}

void Router::serve(const HttpRequest& req, Response& res, const core::Context& ctx) const {
  if (req.hasHeader("Origin") && isCrossOriginWrite(req.method, req.header("Origin"), req.header("Host"))) {
    writeError(res, 403, "cross-origin request refused");
    return;
  }
  Match m = match(req.method, rawRequestPath(req));
  // This comes before the handler check, so without any matching route or catch-all an oversized
  // body gets the default 413 and not the 404.
  if (req.body.size() > m.bodyLimit) {
    writeError(res, m.oversizedStatus, m.oversizedMessage);
    return;
  }
  if (m.handler == nullptr) {
    writeError(res, 404, "404 page not found");
    return;
  }
  Request request{req, m.params, ctx};
  try {
    (*m.handler)(request, res);
  } catch (const std::exception& e) {
    // Starting from a fresh Response drops whatever status, headers or body source the handler had
    // set before it threw.
    res = Response{};
    writeError(res, 500, std::string("internal error: ") + e.what());
  }
}

}  // namespace veltrano::server
