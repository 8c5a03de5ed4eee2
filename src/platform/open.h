// Handing things to the desktop: open a web address in the browser, show a
// file in the file manager. Both run xdg-open from an argument list.
#pragma once

#include <string_view>

#include "core/error.h"

namespace veltrano::platform {

// Opens an http(s) address with the desktop's default handler. Errors when
// the address is not http(s), xdg-open cannot start or reports failure.
core::Result<void> OpenURL(std::string_view url);

// Opens the folder containing path (which must exist) in the file manager.
core::Result<void> RevealFile(std::string_view path);

}  // namespace veltrano::platform
