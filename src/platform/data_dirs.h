// Where the server keeps its files; shared by the server and the launcher.
#pragma once

#include <string>

#include "core/error.h"

namespace veltrano::platform {

// $XDG_DATA_HOME/veltrano, else ~/.local/share/veltrano; "." when no home
// folder is known.
std::string DefaultDataDir();

// DefaultDataDir() + "/server-addr.txt".
std::string AddrFilePath();

// $XDG_CONFIG_HOME/veltrano, else ~/.config/veltrano; "." when no home folder
// is known. Holds the credential key file.
std::string DefaultConfigDir();

// Creates `dir` and its missing parents, each new folder 0700: the data
// folder holds the database and the saved sources, readable by their owner
// only. With tightenExisting an existing `dir` is set to 0700 too (only for
// folders the server owns, never a folder the user pointed it at).
core::Result<void> MakePrivateDir(const std::string& dir, bool tightenExisting);

// The user's home folder: $HOME, else the password database; empty when
// neither knows it.
std::string HomeDir();

}  // namespace veltrano::platform
