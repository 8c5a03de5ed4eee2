#include "platform/open.h"

#include <cstdlib>
#include <filesystem>
#include <vector>
#include <system_error>

#include "core/context.h"
#include "core/duration.h"
#include "core/quote.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace veltrano::platform {
namespace {

using namespace std::chrono_literals;

// xdg-open hands the target to the desktop and returns; one that takes this
// long is stuck (for example waiting on a terminal browser).
constexpr auto kOpenTimeout = 15s;

// Revealing a file must answer the household quickly; the page offers the
// download instead.
constexpr auto kRevealTimeout = 5s;

core::Result<void> runDesktopTool(std::vector<std::string> argv, std::string_view what,
                                  std::chrono::nanoseconds limit) {
  const std::string tool = argv.front();
  core::Command c;
  c.argv = std::move(argv);
  c.stdoutMode = core::StdoutMode::Discard;
  c.stderrMode = core::StderrMode::Capture;
  c.captureLimit = 4096;
  c.keepTail = true;
  c.stopMode = core::StopMode::Kill;
  auto ctx = core::Context::background().withTimeout(limit);
  auto r = core::run(ctx, std::move(c));
  if (!r) return core::fail(core::wrapf(r.error(), "{}: {}", what, r.error()));
  if (r->stopped) {
    return core::fail(core::errorf("{}: {} did not finish within {}", what, tool, core::formatDuration(limit)));
  }
  if (!r->status.success()) {
    std::string detail = r->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) return core::fail(core::errorf("{}: {}: {}", what, tool, r->status.text()));
    return core::fail(core::errorf("{}: {}: {}: {}", what, tool, r->status.text(), detail));
  }
  return {};
}

core::Result<void> xdgOpen(const std::string& target, std::string_view what,
                           std::chrono::nanoseconds limit = kOpenTimeout) {
  return runDesktopTool({"xdg-open", target}, what, limit);
}

// A file: URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string fileURI(const std::string& path) { return "file://" + core::percentEncode(path, "/"); }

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
  // The desktop's file manager can show the file selected when a session
  // bus is there; otherwise open its folder.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && *bus != '\0') {
    auto shown = runDesktopTool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                 "array:string:" + fileURI(abs.string()), "string:"},
                                what, kRevealTimeout);
    if (shown) return {};
  }
  auto folder = abs.parent_path();
  if (std::filesystem::is_directory(abs, ec) && abs.filename().empty()) folder = abs;
  return xdgOpen(folder.string(), what, kRevealTimeout);
}

}  // namespace veltrano::platform
