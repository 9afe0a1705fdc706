/*
 * Turns script attributes into two operations, one that makes a shortcut link and one that
 * registers the product in the system's list of installed programs. Attribute tables fill an
 * operation's fields, and Validate rejects it if a required one is empty. For a shortcut,
 * ConflictCheck then enters the link's path in the conflict manager, and Postflight asks that
 * manager again before it touches the disk. Execute does nothing in either operation; the visible
 * work happens in Postflight. Both read their base folders from the shared installer state, so the
 * results depend on the paths and pass number set there when each step runs.
 */
#include "Installer/Source/Engine/ShortcutOperations.h"

#include <sys/stat.h>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"

namespace {

const KeywordTable& Origins()
{
    // Static like the table built from it, so the rows live as long as the table does. The null
    // row marks the end and must stay last.
    static const KeywordTable::Entry entries[] = {
        {"source", CreateShortcut::kSource},
        {"user", CreateShortcut::kUser},
        {"uninstall", CreateShortcut::kUninstall},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

const AttributeParser<CreateShortcut>& ShortcutTable()
{
    using Op = CreateShortcut;
    // The conflict and uninstall values go through ExpandAttribute here, before their own parsers
    // see them, while origin hands its text on unexpanded.
    static const AttributeParser<Op>::Entry entries[] = {
        {"origin", [](Op& op, const char* v) { return op.SetOrigin(v); }},
        {"path", [](Op& op, const char* v) { return StoreText(op.path, v); }},
        {"shortcut_name", [](Op& op, const char* v) { return StoreText(op.shortcutName, v); }},
        {"tooltip", [](Op& op, const char* v) { return StoreText(op.tooltip, v); }},
        {"is_desktop_shortcut", [](Op& op, const char* v) { return StoreFlag(op.isDesktopShortcut, v); }},
        {"conflict", [](Op& op, const char* v) { return op.conflict.Parse(ExpandAttribute(v)); }},
        {"uninstall", [](Op& op, const char* v) { return op.uninstall.SetUninstallType(ExpandAttribute(v)); }},
        {"optional", [](Op& op, const char* v) { return StoreFlag(op.optional, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<Op> table(entries);
    return table;
}

const AttributeParser<CreateAddRemoveProgramsEntry>& ProgramsTable()
{
    using Op = CreateAddRemoveProgramsEntry;
    static const AttributeParser<Op>::Entry entries[] = {
        {"product", [](Op& op, const char* v) { return StoreText(op.product, v); }},
        {"icon_path", [](Op& op, const char* v) { return StoreText(op.iconPath, v); }},
        {"uninstaller_path", [](Op& op, const char* v) { return StoreText(op.uninstallerPath, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<Op> table(entries);
    return table;
}

// The name of the file or folder an engine path leads to: a folder's path may end in separators,
// and "a\b\" gives "b".
std::string FileOrFolderName(const std::string& path)
{
    return Tarnwick::Path::FindFileName(StripTrailingSeparators(path).c_str());
}

// Whether the link may be written at the native path: nothing there, an earlier link, or the empty
// file that the install made for it. Anything else belongs to someone and stays.
bool IsReplaceableShortcut(const std::string& native)
{
    struct stat status;
    // lstat looks at the link itself. With stat, an earlier link to a 10-byte file would look like
    // a regular file with content, and installing again would be refused.
    if (lstat(native.c_str(), &status) != 0) return true;
    if (S_ISLNK(status.st_mode)) return true;
    return S_ISREG(status.st_mode) && status.st_size == 0;
}

}  // namespace

// ---- CreateShortcut

OpResult CreateShortcut::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<CreateShortcut>(out, attributes, ShortcutTable());
}

OpResult CreateShortcut::SetOrigin(const char* keyword)
{
    return StoreKeyword(Origins(), keyword, origin,
                        LocalizedFormat("Unrecognized shortcut origin \"%s\". {ContactTechSupport} "
                                        "(CreateShortcut::SetOrigin)",
                                        keyword));
}

OpResult CreateShortcut::Validate()
{
    // The message names the shortcut because the path is the missing part; the next check does the
    // reverse. With both empty, only the path is reported.
    if (path.empty()) {
        return OpResult(kResultError,
                        LocalizedFormat("Shortcut source path for \"%s\" not specified. {ContactTechSupport} "
                                        "(CreateShortcut::Validate)",
                                        ToNativePath(shortcutName)));
    }
    if (shortcutName.empty()) {
        return OpResult(kResultError, LocalizedFormat("Shortcut path for \"%s\" not specified. {ContactTechSupport} "
                                                      "(CreateShortcut::Validate)",
                                                      ToNativePath(path)));
    }
    // The file rules apply because ConflictCheck enters the shortcut in the manager as a file.
    return uninstall.ValidateForFile();
}

OpResult CreateShortcut::CalculateDiskSpace()
{
    // Fixed figures, whatever the attributes say, so this step cannot fail.
    size = 2048;
    weight = 32768.0f;
    return OpResult();
}

bool CreateShortcut::IsWanted() const { return !isDesktopShortcut || GetInstallerState().shortcutFlag; }

// Both outputs are written only after both checks pass, so a caller must not use them on an error.
// Folder and name are joined with no separator added: "\Apps\Demo\" and "bin\run" give
// "\Apps\Demo\bin\run", so the folder has to bring its own.
OpResult CreateShortcut::GetPaths(std::string* source, std::string* shortcut) const
{
    const InstallerState& state = GetInstallerState();
    // Any origin other than user or uninstall, source included, falls through to the source path.
    const std::string& folder = origin == kUser        ? state.installFolder
                                : origin == kUninstall ? state.uninstallFolder
                                                       : state.sourcePath;
    OpResult result = CheckScriptPath(folder, path, false, "CreateShortcut");
    if (result.code >= kResultError) return result;
    // The check below runs on the converted file name, the one really joined to the target path,
    // not on the raw attribute.
    const std::string name = InstallerGetShortcutFileName(shortcutName.c_str());
    // The shortcut stays in the folder of its target element.
    result = CheckScriptPath(state.targetPath, name, false, "CreateShortcut");
    if (result.code >= kResultError) return result;
    *source = folder + path;
    *shortcut = state.targetPath + name;
    return OpResult();
}

OpResult CreateShortcut::ConflictCheck()
{
    // Postflight makes the same test, so a desktop shortcut that is not wanted is neither entered
    // in the manager nor written.
    if (!IsWanted()) return OpResult();
    std::string source, shortcut;
    OpResult result = GetPaths(&source, &shortcut);
    if (result.code >= kResultError) {
        // The text of the refusal is kept; only its severity drops.
        if (optional) result.code = kResultWarning;
        return result;
    }
    ConflictManager& manager = GetConflictManager();
    const uint32_t pass = GetInstallerState().passNumber;
    // This asks the manager about the source as of this pass, not the disk; Postflight looks at
    // the disk itself. TryAddFile also gets the optional flag, and Postflight later asks whether
    // the shortcut was created for the same pass.
    if (manager.GetTypeAfterPass(pass, source) != ConflictManager::kKindNothing)
        return manager.TryAddFile(pass, shortcut, uninstall, conflict, optional != 0);
    return OpResult(optional ? kResultWarning : kResultError,
                    LocalizedFormat("{CouldntCreateShortcut%s}", ToNativePath(shortcut)) +
                        LocalizedFormat(" {File%sNotFound}", FileOrFolderName(source)));
}

OpResult CreateShortcut::Execute() { return OpResult(); }

OpResult CreateShortcut::Postflight()
{
    if (!IsWanted()) return OpResult();
    std::string source, shortcut;
    // The checks are repeated because they examine folders on disk: one that became a link since
    // ConflictCheck is caught here. From this point a failure is at most a warning, even for a
    // shortcut that is not optional.
    OpResult checked = GetPaths(&source, &shortcut);
    if (checked.code >= kResultError) {
        checked.code = kResultWarning;
        return checked;
    }
    ConflictManager& manager = GetConflictManager();
    const uint32_t pass = GetInstallerState().passNumber;
    // An optional shortcut that the manager does not hold as created in this pass is skipped
    // without a message.
    if (optional && !manager.HasCreatedFileForPass(pass, shortcut)) return OpResult();
    // If something after this pass changes the same path, writing the link now would interfere
    // with that result.
    if (manager.IsChangedAfterPass(pass, shortcut)) return OpResult();
    const std::string nativeSource = ToNativePath(source);
    // Only a missing source stops the link; a folder is as good a source as a file.
    if (Tarnwick::File::Exists(nativeSource.c_str()) == Tarnwick::File::kPathNone) {
        return OpResult(kResultWarning, LocalizedFormat("{CouldntCreateShortcut%s} ", shortcutName) +
                                            LocalizedFormat("{File%sNotFound} {ContactTechSupport} "
                                                            "(CreateShortcut::Postflight)",
                                                            nativeSource));
    }
    const std::string nativeShortcut = ToNativePath(shortcut);
    if (!IsReplaceableShortcut(nativeShortcut)) {
        return OpResult(kResultWarning,
                        LocalizedFormat("{CouldntCreateShortcut%s} ", shortcutName) +
                            LocalizedFormat("{File%sAlreadyExists} (CreateShortcut::Postflight)", nativeShortcut));
    }
    OpResult result;
    result.Merge(InstallerCreateShortcut(source, shortcut));
    // An error from the platform call becomes a warning, while success and warnings pass
    // unchanged.
    if (result.code > kResultWarning) result.code = kResultWarning;
    return result;
}

// ---- CreateAddRemoveProgramsEntry

OpResult CreateAddRemoveProgramsEntry::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<CreateAddRemoveProgramsEntry>(out, attributes, ProgramsTable());
}

OpResult CreateAddRemoveProgramsEntry::Validate()
{
    // Only the first missing attribute is reported, in the order product, icon, uninstaller.
    const char* missing = nullptr;
    if (product.empty())
        missing = "Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
    else if (iconPath.empty())
        missing = "Path to icon file left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
    else if (uninstallerPath.empty())
        missing = "Path to uninstaller left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
    if (missing != nullptr) return OpResult(kResultError, LocalizedFormat(missing));
    // Validation has a side effect: each successful call appends another line to the uninstall
    // script, so it should run once per operation. The name is escaped because a quote or
    // ampersand in it would break the attribute.
    GetInstallerState().uninstallLines.push_back(
        UncutFormat("<uninstall_add_remove_programs product=\"%s\" />", XMLEscape(product)));
    return OpResult();
}

OpResult CreateAddRemoveProgramsEntry::CalculateDiskSpace()
{
    size = 1024;
    weight = 32768.0f;
    return OpResult();
}

OpResult CreateAddRemoveProgramsEntry::Execute() { return OpResult(); }

// The icon is taken from the target path but the uninstaller from the uninstall folder. Unlike the
// shortcut's Postflight, this returns the platform's result without lowering an error to a
// warning.
OpResult CreateAddRemoveProgramsEntry::Postflight()
{
    const InstallerState& state = GetInstallerState();
    const std::string icon = state.targetPath + iconPath;
    const std::string uninstaller = state.uninstallFolder + uninstallerPath;
    return InstallerCreateAddRemoveProgramsEntry(product.c_str(), icon.c_str(), uninstaller.c_str());
}
