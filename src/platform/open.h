// Handing things to the desktop: open a web address in the browser, show a
// file in the file manager. Both run xdg-open from an argument list.
#pragma once

#include <string_view>

#include "core/error.h"

namespace veltrano::platform {

// Opens an absolute address ("http://127.0.0.1:8080/") with the desktop's
// default handler. Errors when the text has no scheme, xdg-open cannot start,
// reports failure or does not finish within 15 s.
core::Result<void> OpenURL(std::string_view url);

// Shows path (which must exist) selected in the desktop's file manager over
// the session bus, else opens its folder with xdg-open; 5 s limit each.
core::Result<void> RevealFile(std::string_view path);

}  // namespace veltrano::platform
