// The answers only the operating system can give the engine: the desktop and system folders, the
// system version and the updater's language, whether a folder can be written and where to install by
// default, whether a folder is a sensible install location, shortcuts, the end-of-install
// notification, install paths kept in the registry emulation, and the list of paths deleted when the
// application quits.
//
// Paths come back in the internal form ("\" separators) unless said otherwise. Nothing here touches
// the user interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/OpResult.h"

// The user's desktop folder, ending in "\"; empty when it does not exist. It is the folder the
// desktop names (XDG_DESKTOP_DIR, or the user's folder settings), else "Desktop" in the home folder.
std::string InstallerGetDesktopFolder();

// "\System\": the system's own folder (IsInSystemFolder adds this platform's system folders).
std::string InstallerGetSystemFolder();

// Whether the system is at least the version that the product data's "{MacOS_SupportedOS}" gives in
// hexadecimal (1039 for 10.3.9). A product without that value, or with one that does not begin with a
// hexadecimal number, asks for no lowest version and is supported.
bool InstallerIsSupportedOS();

// The language the updater runs in, the name of the data files' language subfolders: the bundle's
// localized string for "Language", "English" when it has none.
std::string InstallerGetLanguage();

// Whether a folder can be created in the folder (given ending in a separator): a probe folder
// "Tarnwick Installer Temporary - xxxxxxxx" is made and removed again.
bool InstallerIsFolderWritable(const std::string& folder);

// Where to install by default, worked out on the first call: the product data's
// "{MacOS_BaseInstallLocation}" when writable, else the folder holding the game's own folder when
// writable, else the home folder; never a volume root nor a system folder.
std::string InstallerGetBaseInstallLocation();

// Success for an empty path and a sensible location; code 3 "{CannotInstallInSystemDirectory}" inside
// the system's folders; code 3 when the nearest existing folder cannot be examined; code 2
// "{CantInstall%sOnCaseSensitiveVolume}" on a volume where names differing only in case are different
// files.
OpResult InstallerCanInstallToPath(const std::string& path);

// Makes the shortcut file (a symbolic link) at shortcutPath pointing at targetPath, replacing a file
// or link that is there. Code 1 "{CreatedShortcut%s}" when made; code 2 when a folder stands at the
// shortcut path (left alone) or the link could not be made.
OpResult InstallerCreateShortcut(const std::string& targetPath, const std::string& shortcutPath);

// Tells the user that the install has ended, through the desktop's notification service when there is
// one (the texts are passed as they are); otherwise nothing. Called on the install thread.
void InstallerNotifyCompletion(const std::string& applicationName, const std::string& message);

// The folder that a registry value names, in internal form; empty when none. A binary value is an alias
// record (Platform/AliasRecord.h), a string value a path that must exist. An existing folder gets a
// trailing "\". For the value "InstallPath" a result naming an application bundle (".app", any case)
// becomes the folder that holds it.
std::string ReadPathFromRegistry(const std::string& key, const std::string& valueName, uint32_t hiveFlags);
// The same for a text "key/value name" (fields 0 and 1 at "/").
std::string ReadPathFromRegistryKey(const std::string& keyAndValue, uint32_t hiveFlags);

// ---- The delete-at-quit list

// Appends the path to the list (success).
OpResult InstallerDeleteOnQuit(const std::string& path);
// The paths recorded, in order.
std::vector<std::string> InstallerGetDeleteOnQuitList();
// The application's last act at quit: every listed path that is a file or a symbolic link is deleted
// (the link itself, never what it points to), then every listed path that is a folder is removed when
// empty; the list is emptied.
void InstallerDeleteQuitPaths();
