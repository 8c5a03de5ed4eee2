#include "api/static_files.h"

namespace veltrano::server {

namespace {

std::string_view contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

// The page and its pieces come only from this server: no outside fonts,
// scripts or styles, no framing by other sites.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

}  // namespace

void staticFiles::handle(const Request& req, Response& res) const {
  std::string_view path = req.http.path;  // already decoded by the transport
  if (path == "/index.html") {
    // One address for the page, as browsers bookmark it.
    res.status = 301;
    res.setHeader("Location", "./");
    return;
  }
  std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(path.empty() ? 0 : 1);
  for (const EmbeddedFile& f : files_) {
    if (f.name == name) {
      res.status = 200;
      res.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
      res.setHeader("X-Content-Type-Options", "nosniff");
      setContent(res, std::string(f.data), contentType(f.name));
      return;
    }
  }
  writeError(res, 404, "404 page not found");
}

}  // namespace veltrano::server
