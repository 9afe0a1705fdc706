/*
 * Plans file and folder removals, new folders and presence checks without changing the disk
 * itself. Each operation is filled from its script attributes through a static table, is checked
 * by Validate once the attributes are in, and does its real work in ConflictCheck. There the
 * current path and pass number come from the installer state, the path is checked, and delete and
 * create_folder hand their request to the conflict manager. Execute has nothing left to do.
 */
#include "Installer/Source/Engine/FileOperations.h"

#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Source/System/File/File.h"

namespace {

// Storing succeeds whatever severity is stored: the code belongs to the later report, and
// returning it here would make the load itself warn or fail.
OpResult StoredResult(OpResult& field, int32_t code, const char* value)
{
    field = OpResult(code, ExpandAttribute(value));
    return OpResult();
}

}  // namespace

// ---- DeleteFile

namespace {

const KeywordTable& DeleteTypes()
{
    static const KeywordTable::Entry entries[] = {
        {"file", DeleteFile::kFile},
        {"folder", DeleteFile::kFolder},
        {"recursive_folder", DeleteFile::kRecursiveFolder},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

const AttributeParser<DeleteFile>& DeleteTable()
{
    static const AttributeParser<DeleteFile>::Entry entries[] = {
        {"type", [](DeleteFile& op, const char* v) { return op.SetType(v); }},
        {"path", [](DeleteFile& op, const char* v) { return StoreText(op.path, v); }},
        {"warning", [](DeleteFile& op, const char* v) { return StoredResult(op.warning, kResultWarning, v); }},
        {"optional", [](DeleteFile& op, const char* v) { return StoreFlag(op.optional, v); }},
        {"__use_source_path__", [](DeleteFile& op, const char* v) { return StoreFlag(op.useSourcePath, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<DeleteFile> table(entries);
    return table;
}

}  // namespace

OpResult DeleteFile::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<DeleteFile>(out, attributes, DeleteTable());
}

OpResult DeleteFile::SetType(const char* keyword)
{
    return StoreKeyword(DeleteTypes(), keyword, type,
                        PlainFormat("Unrecognized delete type \"%s\". (DeleteFile::SetType)", keyword));
}

// An empty path is an error for a file alone, because the folder kinds take it to mean the base
// folder. kFile is the default, so a delete with neither type nor path is refused too.
OpResult DeleteFile::Validate()
{
    if (path.empty() && type == kFile) {
        return OpResult(kResultError,
                        LocalizedFormat("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
    }
    return OpResult();
}

OpResult DeleteFile::CalculateDiskSpace()
{
    // No data is written, so the size is 0, and the weight is fixed whatever amount the delete
    // removes.
    size = 0;
    weight = 1024.0f;
    return OpResult();
}

OpResult DeleteFile::ConflictCheck()
{
    InstallerState& state = GetInstallerState();
    ConflictManager& manager = GetConflictManager();
    const uint32_t pass = state.passNumber;
    const std::string& base = useSourcePath ? state.sourcePath : state.targetPath;

    // A folder delete with an empty path addresses the base folder itself.
    OpResult checked = CheckScriptPath(base, path, type != kFile, "DeleteFile::ConflictCheck");
    if (checked.code >= kResultError) return checked;
    // Joined without a separator, so the base has to end with one: Data/ and old.txt give
    // Data/old.txt.
    const std::string full = base + path;

    // The script's own warning is the starting point, so a delete that succeeds still reports it.
    OpResult result = warning;
    if (type == kFile) {
        // An optional delete of a file that is not there ends quietly, without even the script's
        // warning.
        if (optional && manager.GetTypeAfterPass(pass, full) != ConflictManager::kKindFile) return OpResult();
        result.Merge(manager.DeleteFile(pass, full));
        return result;
    }
    // Nothing is removed with everything in it that holds the system or the user's own files.
    if (IsProtectedFolder(full)) {
        // optional is not consulted before this, so it cannot excuse a protected folder.
        return OpResult(kResultError, LocalizedFormat("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                      "(DeleteFile::ConflictCheck/protected folder)",
                                                      ToNativePath(full)));
    }
    if (type == kFolder) {
        // Starts as false so that a query which fails without writing it counts as not empty.
        bool empty = false;
        result.Merge(manager.IsFolderEmpty(pass, full, &empty));
        // The script's warning cannot trigger this, as its code is no higher than a warning. A
        // folder that still holds a file gives the not-empty error, and a failed query that left
        // empty true returns its own error; with optional both end quietly.
        if (result.code > kResultWarning || !empty) {
            if (optional) return OpResult();
            if (empty) return result;
            return OpResult(kResultError, LocalizedFormat("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                          "(DeleteFile::ConflictCheck/not empty)",
                                                          ToNativePath(full)));
        }
    }
    if (optional && manager.GetTypeAfterPass(pass, full) != ConflictManager::kKindFolder) return OpResult();
    result.Merge(manager.DeleteFolder(pass, full));
    return result;
}

OpResult DeleteFile::Execute() { return OpResult(); }

// ---- CreateFolder

namespace {

// conflict and uninstall are expanded before they are parsed, so a symbol may supply the keyword;
// the types of delete and must_exist are taken as written.
const AttributeParser<CreateFolder>& CreateFolderTable()
{
    static const AttributeParser<CreateFolder>::Entry entries[] = {
        {"path", [](CreateFolder& op, const char* v) { return StoreText(op.path, v); }},
        {"conflict", [](CreateFolder& op, const char* v) { return op.conflict.Parse(ExpandAttribute(v)); }},
        {"uninstall",
         [](CreateFolder& op, const char* v) { return op.uninstall.SetUninstallType(ExpandAttribute(v)); }},
        {"option_message", [](CreateFolder& op, const char* v) { return StoreText(op.uninstall.optionMessage, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<CreateFolder> table(entries);
    return table;
}

}  // namespace

OpResult CreateFolder::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<CreateFolder>(out, attributes, CreateFolderTable());
}

OpResult CreateFolder::Validate() { return uninstall.ValidateForFolder(); }

OpResult CreateFolder::ConflictCheck()
{
    const InstallerState& state = GetInstallerState();
    const OpResult checked = CheckScriptPath(state.targetPath, path, false, "CreateFolder::ConflictCheck");
    if (checked.code >= kResultError) return checked;
    return GetConflictManager().TryAddFolder(state.passNumber, state.targetPath + path, uninstall, conflict, false);
}

OpResult CreateFolder::Execute() { return OpResult(); }

// ---- MustExist

namespace {

// kNotGiven has no keyword, so it remains just when the script gives no usable type.
const KeywordTable& ItemTypes()
{
    static const KeywordTable::Entry entries[] = {
        {"file", MustExist::kFile},
        {"folder", MustExist::kFolder},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

const AttributeParser<MustExist>& MustExistTable()
{
    static const AttributeParser<MustExist>::Entry entries[] = {
        {"path", [](MustExist& op, const char* v) { return StoreText(op.path, v); }},
        {"type", [](MustExist& op, const char* v) { return op.SetItemType(v); }},
        {"warning", [](MustExist& op, const char* v) { return StoredResult(op.result, kResultWarning, v); }},
        {"error", [](MustExist& op, const char* v) { return StoredResult(op.result, kResultError, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<MustExist> table(entries);
    return table;
}

}  // namespace

OpResult MustExist::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<MustExist>(out, attributes, MustExistTable());
}

OpResult MustExist::SetItemType(const char* keyword)
{
    return StoreKeyword(
        ItemTypes(), keyword, type,
        LocalizedFormat("Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", keyword));
}

OpResult MustExist::Validate()
{
    if (path.empty()) {
        return OpResult(kResultError,
                        LocalizedFormat("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    if (type == kNotGiven) {
        return OpResult(kResultError,
                        LocalizedFormat("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    // A code below warning means that neither warning nor error was given, and the item is then
    // required. For type file and path data.bin the stored result becomes an error, code 3, with
    // the RequiredFile text and that path. The type has to be known by now, since it picks the
    // text.
    if (result.code < kResultWarning) {
        result = OpResult(kResultError,
                          LocalizedFormat(type == kFile ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}",
                                          ToNativePath(path)));
    }
    return OpResult();
}

OpResult MustExist::ConflictCheck()
{
    const std::string& base = GetInstallerState().targetPath;
    const OpResult checked = CheckScriptPath(base, path, false, "MustExist::ConflictCheck");
    if (checked.code >= kResultError) return checked;
    // Asks the disk and not the conflict manager, so a folder that create_folder merely plans does
    // not count as present.
    const std::string full = ToNativePath(base + path);
    if (type == kFile && Tarnwick::File::FileExists(full.c_str())) return OpResult();
    if (type == kFolder && Tarnwick::File::DirectoryExists(full.c_str())) return OpResult();
    // The severity is the script's choice: the install flow asks the user about a warning and
    // stops on an error.
    return result;
}

OpResult MustExist::Execute() { return OpResult(); }
