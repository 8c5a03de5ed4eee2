#include "platform/open.h"

#include <filesystem>
#include <system_error>

#include "core/context.h"
#include "core/quote.h"
#include "core/subprocess.h"

namespace veltrano::platform {
namespace {

using namespace std::chrono_literals;

// xdg-open hands the target to the desktop and returns; one that takes this
// long is stuck (for example waiting on a terminal browser).
constexpr auto kOpenTimeout = 15s;

core::Result<void> xdgOpen(const std::string& target, std::string_view what) {
  core::Command c;
  c.argv = {"xdg-open", target};
  c.stdoutMode = core::StdoutMode::Discard;
  c.stderrMode = core::StderrMode::Capture;
  c.captureLimit = 4096;
  c.keepTail = true;
  c.stopMode = core::StopMode::Kill;
  auto ctx = core::Context::background().withTimeout(kOpenTimeout);
  auto r = core::run(ctx, std::move(c));
  if (!r) return core::fail(core::wrapf(r.error(), "{}: {}", what, r.error()));
  if (r->stopped) return core::fail(core::errorf("{}: xdg-open did not finish within 15s", what));
  if (!r->status.success()) {
    std::string detail = r->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) return core::fail(core::errorf("{}: xdg-open: {}", what, r->status.text()));
    return core::fail(core::errorf("{}: xdg-open: {}: {}", what, r->status.text(), detail));
  }
  return {};
}

bool hasScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::Result<void> OpenURL(std::string_view url) {
  std::string what = "opening " + core::quote(url);
  // Anything else could be taken for an option or a local file name.
  if (!hasScheme(url)) return core::fail(core::errorf("{}: not an absolute address", what));
  return xdgOpen(std::string(url), what);
}

core::Result<void> RevealFile(std::string_view path) {
  std::string what = "revealing " + core::quote(path);
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return core::fail(core::errorf("{}: {}", what, ec.message()));
  if (!std::filesystem::exists(abs, ec)) {
    return core::fail(core::errorf("{}: {}", what, ec ? ec.message() : "no such file or directory"));
  }
  // No file manager call selects a file portably; open its folder.
  auto folder = abs.parent_path();
  if (std::filesystem::is_directory(abs, ec) && abs.filename().empty()) folder = abs;
  return xdgOpen(folder.string(), what);
}

}  // namespace veltrano::platform
