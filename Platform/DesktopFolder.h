// The user's desktop folder, as the desktop names it.
#pragma once

#include <string>

namespace Platform {

// The desktop folder's path ("/" separators, no trailing separator), whether or not it exists:
// XDG_DESKTOP_DIR when set; else the XDG_DESKTOP_DIR line of the user's folder settings
// ($XDG_CONFIG_HOME/user-dirs.dirs, XDG_CONFIG_HOME defaulting to ~/.config); else ~/Desktop. Empty
// when there is no home folder.
std::string GetDesktopFolder();

// The user's home folder: HOME, else the account's home folder; empty when neither is known.
std::string GetHomeFolder();

}  // namespace Platform
