// Where a recording is written: a cleaned, unique file name inside the
// recordings folder. Titles and rule names come from the guide and the LAN,
// so the path is checked again after it is built.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time_text.h"
#include "store/recordings.h"

namespace veltrano::recording {

inline const core::NamedError ErrUnsafeRecordingPath{"unsafe recording path"};
// A ledger path that leads outside the recordings folder.
inline const core::NamedError ErrOutsideRecordingsFolder{"file outside the recordings folder"};

// Keeps letters, numbers, combining marks and space . _ - ' ( ) &; every
// other character becomes a space; stops before 120 bytes; collapses white
// space and strips spaces, dots, underscores and hyphens at both ends. An
// empty result is "Recording".
std::string cleanRecordingName(std::string_view name);

// "<name> - <YYYY-MM-DD HH-MM-SS> - <12 hex digits>.ts" in `folder`. The
// name and start come from the episode key ("title@RFC 3339 start") when it
// has them (one-off rules keep their own name), the time is shown in the
// rule's zone, else the machine's (TZ, then the system setting).
core::Result<std::string> recordingFilePath(std::string_view folder, const store::EpisodeRef& ref, core::Time start,
                                            const store::Rule& rule);

// OK when `path` is a direct child of `folder` whose file name holds no
// separator, control character or "..", and is neither "." nor "..".
core::Result<void> checkRecordingPath(std::string_view folder, std::string_view path);

// The one guard on every use of a ledger path (the database may have been
// written by something else): `path` with its links resolved, when that
// lies strictly inside `folder` (links resolved too); else
// ErrOutsideRecordingsFolder. A path need not exist.
core::Result<std::string> insideRecordingsFolder(std::string_view folder, std::string_view path);

}  // namespace veltrano::recording
