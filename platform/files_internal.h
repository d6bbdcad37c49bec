// Helpers shared by the file layer, the profile functions and the program
// starter; not part of the interface the programs use.
#pragma once

#include <string>

namespace ws_platform {

// An XDG base directory: $var when it is an absolute path, else
// $HOME/<fallback> (the password database's home when HOME is unset).
std::string XdgDir(const char* var, const char* fallback);

// The user's home directory.
std::string HomeDir();

}  // namespace ws_platform
