/*
 * Answers the installer's questions about the machine and does its small desktop jobs: where an
 * installation may go, whether the system is recent enough, shortcuts, notifications, paths read
 * from the registry emulation, and clean-up at quit. Limits and preferred folders come from the
 * product symbols, and the base location is chosen by filtering candidates and then probing them
 * with a real write. Paths move between the internal "\" form and the native "/" form on the way.
 * The list of paths to delete at quit is shared between threads under its own mutex and is emptied
 * by the deletion.
 */
#include "Installer/Source/Runtime/InstallerPlatform.h"

#include <climits>
#include <cstdio>
#include <mutex>

#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/AliasRecord.h"
#include "Platform/BundleStrings.h"
#include "Platform/DesktopFolder.h"
#include "Platform/Gestalt.h"
#include "Platform/NoFollow.h"
#include "Platform/Notification.h"
#include "Shared/KRegCompat/KRegCompat.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"

namespace {

struct DeleteOnQuitList {
    std::mutex lock;
    std::vector<std::string> paths;
};

DeleteOnQuitList& GetDeleteOnQuitList()
{
    static DeleteOnQuitList list;
    return list;
}

// Empty when the bundle path can't be had or doesn't fit the buffer's PATH_MAX bytes.
std::string MainBundlePath()
{
    char bundle[PATH_MAX];
    if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) return std::string();
    return bundle;
}

// The text with the case of every ASCII letter turned round.
std::string SwapCase(const std::string& text)
{
    std::string out(text);
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact:
    // "/Games/Qel" becomes "/gAMES/qEL".
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string InstallerGetDesktopFolder()
{
    const std::string desktop = Platform::GetDesktopFolder();
    if (desktop.empty() || !Tarnwick::File::DirectoryExists(desktop.c_str())) return std::string();
    return EnsureTrailingChar(ToInternalPath(desktop), '\\');
}

std::string InstallerGetSystemFolder() { return "\\System\\"; }

// The lowest version is read as hexadecimal digits, so the text "1058" means 0x1058 and is
// compared as a number with the system's version. If the system's version can't be read the answer
// is no, even when the product asks for no lowest one.
bool InstallerIsSupportedOS()
{
    const ProductSymbolTable& product = GetProductSymbolTable();
    unsigned int lowest = 0;
    // Without a readable lowest version the product asks for none.
    if (product.HasSymbol("MacOS_SupportedOS") &&
        std::sscanf(product.Substitute("{MacOS_SupportedOS}").c_str(), "%x", &lowest) != 1)
        lowest = 0;
    int32_t version = 0;
    if (!Platform::Gestalt(Platform::kGestaltSystemVersion, &version)) return false;
    return version >= static_cast<int32_t>(lowest);
}

std::string InstallerGetLanguage()
{
    std::string language;
    if (Platform::LoadLocalizedString(MainBundlePath(), "Language", &language) && !language.empty()) return language;
    return "English";
}

// Tests by creating and removing a folder, which also catches refusals that permission bits don't
// show. The probe name is appended as it is, so folder must end in its separator for the probe to
// land inside it.
bool InstallerIsFolderWritable(const std::string& folder)
{
    // A probe name that is taken already is not ours to remove: draw another.
    std::string probe;
    for (int attempt = 0; attempt < 16; ++attempt) {
        probe = folder + PlainFormat("Tarnwick Installer Temporary - %08x", InstallerRandom());
        if (Platform::PathTypeNoFollow(probe.c_str()) == Tarnwick::File::kPathNone) break;
        probe.clear();
    }
    // An empty probe means that all 16 names drawn were taken; the folder then counts as not
    // writable.
    if (probe.empty() || !Tarnwick::File::CreateDirectory(probe.c_str(), 0)) return false;
    Tarnwick::File::RemoveDirectory(probe.c_str());
    return true;
}

namespace {

// A folder a new installation may go below: never a volume root nor a system folder, which a run as
// root could write into all the same.
bool IsSensibleBaseFolder(const std::string& folder)
{
    // The root and the folder are compared without trailing separators, so a volume root is
    // recognized whether or not it was given with one.
    const std::string native = StripTrailingSeparators(ToNativePath(folder));
    if (native.empty() || !Tarnwick::File::IsAbsolutePath(native.c_str())) return false;
    const std::string root = GetVolumeRoot(native + "/");
    if (root == "<unknown>" || StripTrailingSeparators(root) == native) return false;
    return !IsInSystemFolder(native + "/");
}

// The folder that holds the game's own folder (the bootstrap folder, else the running application's
// folder): where an installation of the game is found beside others; empty when there is none.
std::string GameFolderParent()
{
    // The application folder is stored in native form and needs converting; the bootstrap folder
    // is already internal. The trailing separator has to go before FolderOfPath, so that the step
    // leads out of the game's folder.
    std::string game = GetBootstrapPath();
    if (game.empty()) game = ToInternalPath(GetApplicationFolder());
    game = StripTrailingSeparators(game);
    if (game.empty()) return std::string();
    return FolderOfPath(game);
}

}  // namespace

std::string InstallerGetBaseInstallLocation()
{
    // Worked out once, on the first call, and kept for the life of the process. The product
    // symbols, the bootstrap path and the application folder must be set before then, since later
    // changes have no effect.
    static const std::string location = [] {
        const ProductSymbolTable& product = GetProductSymbolTable();
        if (product.HasSymbol("MacOS_BaseInstallLocation")) {
            const std::string configured = product.Substitute("{MacOS_BaseInstallLocation}");
            // The order matters: a folder that is refused by its place is never probed, so nothing
            // is written into it.
            if (IsSensibleBaseFolder(configured) && InstallerIsFolderWritable(configured)) return configured;
        }
        const std::string parent = GameFolderParent();
        if (IsSensibleBaseFolder(parent) && InstallerIsFolderWritable(parent)) return parent;
        // The home folder is the last resort and is taken without a check or a probe.
        return EnsureTrailingChar(ToInternalPath(Platform::GetHomeFolder()), '\\');
    }();
    return location;
}

// An empty path passes, as no folder has been chosen yet to object to. A system folder or an
// unreadable location is an error, while a case-sensitive volume only gives a warning.
OpResult InstallerCanInstallToPath(const std::string& path)
{
    if (path.empty()) return OpResult();
    if (IsInSystemFolder(path)) return OpResult(kResultError, LocalizedFormat("{CannotInstallInSystemDirectory}"));

    // The install folder itself may not exist yet, so the checks run on the closest folder above
    // it that does.
    const std::string folder = NearestExistingFolder(ToNativePath(path));
    Tarnwick::File::Info info;
    if (folder.empty() || !Tarnwick::File::GetFileInfo(folder.c_str(), &info))
        return OpResult(
            kResultError,
            LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSPathMakeRef)",
                            Tarnwick::File::GetLastError(), folder));

    // Names are found whatever their letter case when the folder is found under its name with every
    // letter's case turned round, be it by the volume or by the file layer's own look-up.
    const std::string swapped = SwapCase(folder);
    // For "/Games" the look-up tries "/gAMES"; not finding it means that letter case counts there.
    // A path without letters, such as "/", is the same after swapping and proves nothing, so it
    // passes.
    if (swapped != folder && !Tarnwick::File::DirectoryExists(swapped.c_str()))
        return OpResult(kResultWarning, LocalizedFormat("{CantInstall%sOnCaseSensitiveVolume}",
                                                        GetProductSymbolTable().Substitute("{ProductName}")));
    return OpResult();
}

// No outcome here is an error: a shortcut that can't be made gives a warning, and success gives an
// information message with the shortcut's path.
OpResult InstallerCreateShortcut(const std::string& targetPath, const std::string& shortcutPath)
{
    const std::string target = ToNativePath(targetPath);
    const std::string shortcut = ToNativePath(shortcutPath);
    const std::string targetName = Tarnwick::Path::FindFileName(target.c_str());
    // An earlier shortcut is a link, even one to a folder; only a real folder is left alone.
    if (Platform::PathTypeNoFollow(shortcut.c_str()) == Tarnwick::File::kPathDirectory)
        return OpResult(kResultWarning, LocalizedFormat("{CouldntCreateShortcut%s} ", targetName) +
                                            LocalizedFormat("{Folder%sAlreadyExists}", shortcut));
    // The result is not looked at, since usually there is nothing to delete; WriteAliasFile's own
    // result decides what is reported.
    Tarnwick::File::Delete(shortcut.c_str());
    if (Platform::WriteAliasFile(target, shortcut))
        return OpResult(kResultInformation, LocalizedFormat("{CreatedShortcut%s}", shortcut));
    return OpResult(kResultWarning, LocalizedFormat("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", targetName));
}

void InstallerNotifyCompletion(const std::string& applicationName, const std::string& message)
{
    std::string icon;
    const std::string bundle = MainBundlePath();
    if (!bundle.empty()) {
        const std::string candidate = bundle + "/Contents/Resources/Icon.icns";
        if (Tarnwick::File::FileExists(candidate.c_str())) icon = candidate;
    }
    Platform::PostNotification(applicationName, message, icon);
}

// Looks for the path in two forms: first as an alias record, then, if that is missing or doesn't
// resolve, as plain text naming something that exists. The result is in internal form, with a
// trailing "\" for a folder, or empty when neither form works.
std::string ReadPathFromRegistry(const std::string& key, const std::string& valueName, uint32_t hiveFlags)
{
    std::string result;
    uint32_t size = 0;
    // The first call passes no buffer and only asks for the size; the second one fetches the
    // record, and got tells how many bytes are valid.
    if (KRegLoadData(key.c_str(), valueName.c_str(), hiveFlags, nullptr, 0, &size) && size > 0) {
        std::vector<uint8_t> record(size);
        uint32_t got = 0;
        std::string path;
        if (KRegLoadData(key.c_str(), valueName.c_str(), hiveFlags, record.data(), size, &got) &&
            Platform::ResolveAliasRecord(record.data(), got, &path))
            result = ToInternalPath(path);
    }
    if (result.empty()) {
        // A string that fills the buffer may have been cut, and a cut path names another file.
        char text[PATH_MAX + 1];
        // The buffer has PATH_MAX + 1 bytes, so a text of PATH_MAX - 1 characters is accepted and
        // one of PATH_MAX characters is refused as possibly cut.
        if (KRegLoadString(key.c_str(), valueName.c_str(), hiveFlags, text, sizeof text) &&
            Tarnwick::String::Length(text) < sizeof text - 1 &&
            Tarnwick::File::Exists(text) != Tarnwick::File::kPathNone)
            result = ToInternalPath(text);
    }
    if (!result.empty() && Tarnwick::File::DirectoryExists(result.c_str())) result = EnsureTrailingChar(result, '\\');

    // An install path may name the application bundle instead of its folder: "\Games\Qel\Qel.app\"
    // becomes "\Games\Qel\". The separator is stripped first so that the extension is the end of
    // the text. Values with other names keep the bundle's path.
    if (valueName == "InstallPath" && !result.empty()) {
        const std::string stripped = StripTrailingSeparators(result);
        const std::string folder = FolderOfPath(stripped);
        const char* extension = Tarnwick::Path::FindExtension(stripped.c_str());
        if (Tarnwick::String::EqualI(extension, "app")) result = folder;
        result = EnsureTrailingChar(result, '\\');
    }
    return result;
}

// The text is the key and the value name joined by "/", as in "Software\Qel/InstallPath", so
// neither part may contain a "/" itself.
std::string ReadPathFromRegistryKey(const std::string& keyAndValue, uint32_t hiveFlags)
{
    return ReadPathFromRegistry(GetField(keyAndValue, '/', 0), GetField(keyAndValue, '/', 1), hiveFlags);
}

OpResult InstallerDeleteOnQuit(const std::string& path)
{
    DeleteOnQuitList& list = GetDeleteOnQuitList();
    std::lock_guard<std::mutex> guard(list.lock);
    // Paths are kept as given and in order. Folders are later removed in that order, so an inner
    // folder must be recorded before the one that holds it.
    list.paths.push_back(path);
    return OpResult();
}

std::vector<std::string> InstallerGetDeleteOnQuitList()
{
    DeleteOnQuitList& list = GetDeleteOnQuitList();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.paths;
}

void InstallerDeleteQuitPaths()
{
    std::vector<std::string> paths;
    {
        DeleteOnQuitList& list = GetDeleteOnQuitList();
        std::lock_guard<std::mutex> guard(list.lock);
        // Taking the whole list at once keeps the lock out of the disk work. A second call finds
        // nothing left to do, and a path recorded meanwhile waits for the next call.
        paths.swap(list.paths);
    }
    // Files (a link being a file of its own) first, then the folders they emptied.
    for (std::string& path : paths) {
        if (Platform::PathTypeNoFollow(path.c_str()) == Tarnwick::File::kPathFile) {
            Tarnwick::File::Delete(path.c_str());
            // An emptied entry is skipped by the folder pass below.
            path.clear();
        }
    }
    for (const std::string& path : paths) {
        // The type is looked up again without following links, so a link to a folder is not taken
        // for the folder itself.
        if (!path.empty() && Platform::PathTypeNoFollow(path.c_str()) == Tarnwick::File::kPathDirectory)
            Tarnwick::File::RemoveDirectory(path.c_str());
    }
}
