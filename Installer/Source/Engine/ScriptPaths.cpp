#include "Installer/Source/Engine/ScriptPaths.h"

#include <cstdlib>

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/String/String.h"

OpResult CheckScriptPath(const std::string& base, const std::string& path, bool allowEmpty, const char* operation)
{
    std::string relative = StripTrailingSeparators(path);
    if (base.empty()) {
        const std::string::size_type start = relative.find_first_not_of("\\/");
        relative = start == std::string::npos ? std::string() : relative.substr(start);
    }
    if (relative.empty() && allowEmpty) return OpResult();
    const Tarnwick::Contain::Refusal why = Tarnwick::Contain::CheckRelativeName(relative.c_str());
    if (why == Tarnwick::Contain::Refusal::None) return OpResult();
    return OpResult(kResultError, PlainFormat("The path \"%s\" is refused: %s. (%s)", ToNativePath(path),
                                              Tarnwick::Contain::RefusalText(why), operation));
}

bool IsProtectedFolder(const std::string& folder)
{
    const std::string native = StripTrailingSeparators(ToNativePath(folder));
    if (native.empty()) return true;
    // A volume root, the start-up volume's included.
    const std::string root = GetVolumeRoot(native + "/");
    if (root == "<unknown>" || StripTrailingSeparators(root) == native) return true;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        const std::string homeFolder = StripTrailingSeparators(home);
        if (homeFolder.empty() || Tarnwick::String::EqualI(homeFolder.c_str(), native.c_str()) ||
            IsPathUnder(homeFolder, native, true))
            return true;
    }
    return IsInSystemFolder(native + "/");
}
