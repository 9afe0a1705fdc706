// The checks every path of an installation script passes before an operation plans anything with
// it. Script paths come from outside (the patch's lists, generated scripts), so a path that could
// walk out of the folder its element names, or one holding control bytes, is refused outright, and a
// recursive deletion stays below what the install owns.
#pragma once

#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Contain/Contain.h"

// Checks a path that an operation joins to base (the current source or target path, engine form).
// Trailing separators are dropped first; under an empty base (location root) the path may start with
// a separator, as an absolute path must. An empty path passes only with allowEmpty (the base folder
// itself). Empty, "." and ".." components, drive names and control bytes are refused with code 3
// naming the path, the cause and the operation, and so is a path with a symbolic link among its
// folders below base (below the install folder, for a path under an empty base that lies in it): it
// would leave base through the link. A link as the last component is the link itself and passes.
OpResult CheckScriptPath(const std::string& base, const std::string& path, bool allowEmpty, const char* operation);

// While one lives, CheckScriptPath on its thread asks each folder of the paths it checks once: for
// a run of checks during which nothing replaces a folder by a link, such as the conflict check,
// which writes nothing. What a check refuses is asked again each time. Scopes nest; the innermost
// serves.
class ScriptPathFolders {
public:
    ScriptPathFolders();
    ~ScriptPathFolders();
    ScriptPathFolders(const ScriptPathFolders&) = delete;
    ScriptPathFolders& operator=(const ScriptPathFolders&) = delete;

private:
    friend OpResult CheckScriptPath(const std::string&, const std::string&, bool, const char*);
    Tarnwick::Contain::RealFolders folders_;
    ScriptPathFolders* outer_;
};

// Whether a folder (engine or native form) is one that no script may remove with everything in it: a
// volume root or any mount point, a system folder, a folder that holds others' files (the users',
// programs', removable volumes'), the user's own system folders, or a folder holding any of these or
// the install folder.
bool IsProtectedFolder(const std::string& folder);
