// Where the server keeps its files; shared by the server and the launcher.
#pragma once

#include <string>

namespace veltrano::platform {

// $XDG_DATA_HOME/veltrano, else ~/.local/share/veltrano; "." when no home
// folder is known.
std::string DefaultDataDir();

// DefaultDataDir() + "/server-addr.txt".
std::string AddrFilePath();

// $XDG_CONFIG_HOME/veltrano, else ~/.config/veltrano; "." when no home folder
// is known. Holds the credential key file.
std::string DefaultConfigDir();

// The user's home folder: $HOME, else the password database; empty when
// neither knows it.
std::string HomeDir();

}  // namespace veltrano::platform
