#include "Installer/Source/Engine/ScriptPaths.h"

#include <cstdlib>
#include <iterator>
#include <vector>

#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/OpticalMedia.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/String/String.h"

namespace {

// The innermost scope of this thread.
thread_local ScriptPathFolders* tFolders = nullptr;

}  // namespace

ScriptPathFolders::ScriptPathFolders() : outer_(tFolders) { tFolders = this; }

ScriptPathFolders::~ScriptPathFolders() { tFolders = outer_; }

OpResult CheckScriptPath(const std::string& base, const std::string& path, bool allowEmpty, const char* operation)
{
    std::string relative = StripTrailingSeparators(path);
    if (base.empty()) {
        const std::string::size_type start = relative.find_first_not_of("\\/");
        relative = start == std::string::npos ? std::string() : relative.substr(start);
    }
    if (relative.empty() && allowEmpty) return OpResult();
    Tarnwick::Contain::Refusal why = Tarnwick::Contain::CheckRelativeName(relative.c_str());
    if (why == Tarnwick::Contain::Refusal::None) {
        // Nor may the path leave its base through a link among its folders. A path under the location
        // root that lies in the install folder is judged from there, as it is under that location.
        std::string folder = base.empty() ? std::string("\\") : base;
        std::string below = relative;
        const std::string install = StripTrailingSeparators(GetInstallerState().installFolder);
        if (base.empty() && !install.empty() && IsPathUnder("\\" + relative, install, true)) {
            folder = install;
            below = relative.substr(install.size());
        }
        why = Tarnwick::Contain::CheckNoLinkedFolder(folder.c_str(), below.c_str(), nullptr, 0,
                                                     tFolders ? &tFolders->folders_ : nullptr);
        if (why == Tarnwick::Contain::Refusal::None) return OpResult();
    }
    return OpResult(kResultError, PlainFormat("The path \"%s\" is refused: %s. (%s)", ToNativePath(path),
                                              Tarnwick::Contain::RefusalText(why), operation));
}

namespace {

// Folders that hold what belongs to others: the folders of every user, of programs and of removable
// volumes. A recursive delete may go below them, never take one of them or a folder holding one.
const char* const kSharedFolders[] = {"/var", "/opt",  "/srv",          "/mnt",   "/media",   "/home",
                                      "/tmp", "/root", "/Applications", "/Users", "/Volumes", "/Library"};

// The user's own system folders, as the environment names them.
const char* const kUserFolderVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                            "XDG_RUNTIME_DIR"};

bool IsOrHolds(const std::string& folder, const std::string& guarded)
{
    const std::string plain = StripTrailingSeparators(guarded);
    if (plain.empty()) return false;  // the root: no folder but itself is it or holds it
    return Tarnwick::String::EqualI(plain.c_str(), folder.c_str()) || IsPathUnder(plain, folder, true);
}

// The folders a removal with everything in it must neither be nor hold.
std::vector<std::string> GuardedFolders()
{
    std::vector<std::string> guarded(std::begin(kSharedFolders), std::end(kSharedFolders));
    for (const char* variable : kUserFolderVariables) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] == '/') guarded.push_back(value);
    }
    const std::string desktop = InstallerGetDesktopFolder();
    if (!desktop.empty()) guarded.push_back(ToNativePath(desktop));
    // Another volume mounted below would be emptied with it.
    for (const std::string& point : Platform::OpticalMedia::ListMountPoints()) guarded.push_back(point);
    return guarded;
}

}  // namespace

bool IsProtectedFolder(const std::string& folder)
{
    const std::string native = StripTrailingSeparators(ToNativePath(folder));
    if (native.empty()) return true;
    // A volume root, the start-up volume's included.
    const std::string root = GetVolumeRoot(native + "/");
    if (root == "<unknown>" || StripTrailingSeparators(root) == native) return true;
    if (IsInSystemFolder(native + "/")) return true;

    // Judged as written and again with its links resolved, so that neither form can name a guarded
    // folder unseen.
    const std::vector<std::string> guarded = GuardedFolders();
    const std::string installFolder = ToNativePath(GetInstallerState().installFolder);
    for (const bool resolveLinks : {false, true}) {
        const std::string form = StripTrailingSeparators(AbsoluteNativePath(native, resolveLinks));
        if (form.empty()) return true;
        for (const std::string& item : guarded) {
            if (IsOrHolds(form, item)) return true;
        }
        // What the install owns is its folder and below: never a folder that holds it.
        if (IsPathUnder(installFolder, form, true)) return true;
    }
    return false;
}
