// The reader written directly from its regular-expression definitions. It is
// slow and kept only to check the fast reader against (same results for any
// input).
#pragma once

#include <string_view>

#include "playlist/model.h"

namespace veltrano::playlist::reference {

Playlist ParseM3U(std::string_view text);

ContentType DetectContentType(std::string_view group, std::string_view streamURL, std::string_view name,
                              double duration);

}  // namespace veltrano::playlist::reference
