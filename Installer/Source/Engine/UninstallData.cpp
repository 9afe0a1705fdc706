/*
 * Writes the XML record of the files and folders an installation has made, either as a new
 * document or by passing an existing one through a rewriter. The rewriter copies the old record
 * element by element, drops entries for deleted paths and adds the paths not yet listed just
 * before the root's end tag. Both ways take their lists from the conflict manager. ConflictCheck
 * has to come before Execute, because it plans the working file that Execute fills and, for an
 * update, decides whether there is anything to do.
 */
#include "Installer/Source/Engine/UninstallData.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// A flat estimate for either operation; neither the path nor the number of entries enters into it.
constexpr uint32_t kRecordSize = 65536;
constexpr float kRecordWeight = 262144.0f;

// Bound to the base class, where path is stored, so that creating and updating share one table.
const AttributeParser<UninstallDataOperation>& PathTable()
{
    static const AttributeParser<UninstallDataOperation>::Entry entries[] = {
        {"path", [](UninstallDataOperation& op, const char* v) { return StoreText(op.path, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<UninstallDataOperation> table(entries);
    return table;
}

// The record is planned as a new file that a later uninstallation removes last.
OpResult RegisterRecord(const std::string& path, const char* operation)
{
    // The relative path is checked before it is joined to the target folder, and an error there
    // plans nothing. The last argument marks the file as not optional, unlike the install log, so
    // a conflict is not lowered to a warning.
    const InstallerState& state = GetInstallerState();
    const OpResult checked = CheckScriptPath(state.targetPath, path, false, operation);
    if (checked.code >= kResultError) return checked;
    return GetConflictManager().TryAddFile(state.passNumber, state.targetPath + path, GetDeferredUninstallInfo(),
                                           GetDefaultReplaceResolution(), false);
}

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A reader turns a tab, line feed or carriage return inside an attribute value into a blank, and a
// carriage return in text into a line feed; written as character references they come back as they
// were, so a record read and rewritten by every later install keeps what it held.
std::string EscapeAttribute(const std::string& value)
{
    // XMLEscape runs first. In the other order the ampersand of a reference such as &#9; would be
    // escaped in turn, and the tab would come back as literal text.
    std::string out;
    for (const char c : XMLEscape(value)) {
        if (c == '\t')
            out += "&#9;";
        else if (c == '\n')
            out += "&#10;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

bool AsciiName(const char* name)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    for (; *name != '\0'; ++name) {
        if (static_cast<unsigned char>(*name) >= 0x80) return false;
    }
    return true;
}

}  // namespace

OpResult WriteUninstallEntries(BufferedFileWriter& writer, const UninstallPathMap& files,
                               const UninstallPathMap& folders)
{
    OpResult result;
    // An entry without uninstall information is listed with its path alone; one whose information
    // says it is not listed is left out. The attribute text goes in as it stands, so it must
    // already be valid XML, while the path is escaped here. A failed line does not stop the loop.
    const auto write = [&](const UninstallPathMap& map, const char* format) {
        for (const auto& entry : map) {
            if (entry.second != nullptr && !entry.second->IsListed()) continue;
            const std::string attributes = entry.second != nullptr ? entry.second->GetAttributeText() : std::string();
            result.Merge(
                writer.WriteLine(UncutFormat(format, XMLEscape(ToNativePath(entry.first.GetString())), attributes)));
        }
    };
    write(files, "<uninstall_file path=\"%s\" %s />");
    write(folders, "<uninstall_folder path=\"%s\" %s />");
    return result;
}

// ---- UninstallDataOperation

OpResult UninstallDataOperation::ValidatePath(const char* message) const
{
    if (path.empty()) return OpResult(kResultError, LocalizedFormat(message));
    return OpResult();
}

OpResult UninstallDataOperation::CalculateDiskSpace()
{
    size = kRecordSize;
    weight = kRecordWeight;
    return OpResult();
}

// ---- CreateUninstallData

OpResult CreateUninstallData::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<CreateUninstallData>(out, attributes, PathTable());
}

OpResult CreateUninstallData::Validate()
{
    return ValidatePath("Path not specified. {ContactTechSupport} (CreateUninstallData::Validate)");
}

OpResult CreateUninstallData::ConflictCheck() { return RegisterRecord(path, "CreateUninstallData::ConflictCheck"); }

OpResult CreateUninstallData::Execute()
{
    const InstallerState& state = GetInstallerState();
    ConflictManager& manager = GetConflictManager();
    const std::string working = manager.GetWorkingPath(state.passNumber, state.targetPath + path);

    // The working file is new and empty; starting it anew keeps a second record for the same path
    // in one pass from making two documents of one file.
    BufferedFileWriter writer;
    OpResult result = writer.Create(working);
    if (result.code >= kResultError) return result;

    UninstallPathMap createdFiles, changedFiles, createdFolders, changedFolders;
    UninstallPathSet deletedFiles, deletedFolders;
    manager.CollectUninstallObjects(&createdFiles, &changedFiles, &deletedFiles, &createdFolders, &changedFolders,
                                    &deletedFolders);
    // insert keeps a key that is already there, so a path both created and changed is written
    // once, with the information of its creation.
    createdFiles.insert(changedFiles.begin(), changedFiles.end());
    createdFolders.insert(changedFolders.begin(), changedFolders.end());

    const std::string product = GetProductSymbolTable().Substitute("{ProductName}");
    result.Merge(writer.WriteLine(kDeclaration));
    result.Merge(writer.WriteLine(UncutFormat("<uninstall product=\"%s\">", XMLEscape(product))));
    result.Merge(writer.WriteLine("<localization>"));
    result.Merge(GetLocalizationTable().WriteTable(writer));
    result.Merge(writer.WriteLine("</localization>"));
    result.Merge(WriteUninstallEntries(writer, createdFiles, createdFolders));
    // These lines are written without escaping, so whoever adds one must supply finished XML.
    for (const std::string& line : state.uninstallLines) result.Merge(writer.WriteLine(line));
    result.Merge(writer.WriteLine("</uninstall>"));
    result.Merge(writer.Close());
    return result;
}

// ---- UpdateUninstallData

OpResult UpdateUninstallData::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<UpdateUninstallData>(out, attributes, PathTable());
}

OpResult UpdateUninstallData::Validate()
{
    return ValidatePath("Path not specified. {ContactTechSupport} (UpdateUninstallData::Validate)");
}

OpResult UpdateUninstallData::ConflictCheck()
{
    const InstallerState& state = GetInstallerState();
    // Decided anew at each check. An update needs a target folder and a record that is a file
    // before this pass; otherwise, as in a first installation, it is skipped without an error and
    // no file is planned. A "root" target leaves the folder empty and so also skips.
    skip = 0;
    if (state.targetPath.empty() || GetConflictManager().GetTypeBeforePass(state.passNumber, state.targetPath + path) !=
                                        ConflictManager::kKindFile) {
        skip = 1;
        return OpResult();
    }
    return RegisterRecord(path, "UpdateUninstallData::ConflictCheck");
}

OpResult UpdateUninstallData::Execute()
{
    if (skip) return OpResult();
    const InstallerState& state = GetInstallerState();
    ConflictManager& manager = GetConflictManager();
    const std::string full = state.targetPath + path;
    // The record is read from where it stood before this pass and written to this pass's working
    // file.
    const std::string oldPath = manager.GetWorkingPathBeforePass(state.passNumber, full);
    const std::string newPath = manager.GetWorkingPath(state.passNumber, full);

    OpResult result;
    {
        // The callbacks write while the old record is being loaded, and newPath is created only
        // after a load without error. The block ends the rewriter before the fallback below opens
        // newPath with another writer.
        UninstallDataRewriter rewriter(manager);
        result = rewriter.LoadXMLFromFile(oldPath);
        if (result.code < kResultError) result.Merge(rewriter.BufferedFileWriter::Create(newPath));
        if (result.code < kResultError) result.Merge(rewriter.Close());
    }
    if (result.code >= kResultError) {
        // The commit puts the working file in place of the old record whatever happens here, so a
        // record that could not be rewritten is carried over as it was rather than lost.
        std::ifstream in(ToNativePath(oldPath), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        BufferedFileWriter copy;
        OpResult copied = copy.Create(newPath);
        if (copied.code < kResultError) copied.Merge(copy.Write(bytes));
        copied.Merge(copy.Close());
        // A file that did not open yields no bytes, and copying those could look like success, so
        // it is turned into an error here.
        if (!in.is_open()) copied = OpResult(kResultError, "");
        if (copied.code >= kResultError) result.message += " " + copied.message;
        result.code = kResultWarning;
    }
    return result;
}

// ---- UninstallDataRewriter

UninstallDataRewriter::UninstallDataRewriter(const ConflictManager& manager)
{
    manager.CollectUninstallObjects(&createdFiles_, &changedFiles_, &deletedFiles_, &createdFolders_, &changedFolders_,
                                    &deletedFolders_);
}

// A start tag is left without its ">" until it is known whether content follows; EndElement can
// then finish an empty element with " />". Anything written inside an element has to call this
// first.
OpResult UninstallDataRewriter::CloseOpenTag()
{
    if (!tagOpen_) return OpResult();
    tagOpen_ = 0;
    return Write(">");
}

OpResult UninstallDataRewriter::StartDocument() { return WriteLine(kDeclaration); }

OpResult UninstallDataRewriter::StartElement(const char* name, const char* const* attributes)
{
    // This happens even if the new element is then dropped, so a parent whose only child is
    // dropped still gets a separate end tag.
    OpResult result = CloseOpenTag();
    // The reader takes some letters outside ASCII in the names of a record in another encoding that
    // it refuses once they are written in UTF-8; a record with such names is kept as it stands.
    bool plainNames = AsciiName(name);
    for (const char* const* pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
        plainNames = plainNames && AsciiName(pair[0]);
    // The error does not stop the parsing here; it makes UpdateUninstallData::Execute discard the
    // rewriting and copy the old record.
    if (!plainNames)
        result.Merge(OpResult(kResultError, PlainFormat("The element \"%s\" of the uninstall record cannot be "
                                                        "written back. (UninstallDataRewriter::StartElement)",
                                                        XMLEscape(name))));
    const bool isFile = std::strcmp(name, "uninstall_file") == 0;
    const bool isFolder = std::strcmp(name, "uninstall_folder") == 0;
    if ((isFile || isFolder) && attributes != nullptr) {
        for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2) {
            if (std::strcmp(pair[0], "path") != 0) continue;
            // The recorded path is brought into internal form to match the manager's keys. An
            // empty path matches nothing, and only the first path attribute counts. A deleted
            // entry inside an element already being dropped must not move skipDepth_, or dropping
            // would end too early.
            if (pair[1][0] != '\0') {
                const std::string internal = ToInternalPath(pair[1]);
                const Tarnwick::SharedString entry = Tarnwick::SharedString::CreateReference(internal.c_str());
                const UninstallPathSet& deleted = isFile ? deletedFiles_ : deletedFolders_;
                // The root stays whatever it is named: without it the record would be no document.
                if (deleted.count(entry) != 0 && skipDepth_ == kNoSkip && depth_ > 0) skipDepth_ = depth_;
                // Listed already: not appended again.
                (isFile ? createdFiles_ : createdFolders_).erase(entry);
            }
            break;
        }
    }
    // Depth is counted for dropped elements too, so that their ends can be matched. With the root
    // at depth 0, a deleted entry at depth 1 sets skipDepth_ to 1 and depth_ becomes 2; its end
    // brings depth_ back to 1, which equals skipDepth_ and ends the dropping. A child's end only
    // returns to 2 and changes nothing.
    if (depth_ >= skipDepth_) {
        ++depth_;
        return result;
    }
    result.Merge(Write(UncutFormat("<%s", name)));
    if (attributes != nullptr) {
        for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2)
            result.Merge(Write(UncutFormat(" %s=\"%s\"", pair[0], EscapeAttribute(pair[1]))));
    }
    tagOpen_ = 1;
    ++depth_;
    return result;
}

OpResult UninstallDataRewriter::CharacterData(const char* bytes, int length)
{
    // Text inside a dropped element goes with it, but line breaks around that element belong to
    // its parent and stay. The length test also keeps a negative number from becoming a huge size.
    if (depth_ >= skipDepth_ || length <= 0) return OpResult();
    OpResult result = CloseOpenTag();
    // The reader hands every line break over as a line feed; the record's lines end in CR LF.
    std::string text;
    for (const char c : XMLEscape(std::string(bytes, static_cast<size_t>(length)))) {
        // Tested before the line feed is handled, so the carriage return added for a line end is
        // not itself turned into a reference.
        if (c == '\r') {
            text += "&#13;";
            continue;
        }
        if (c == '\n') text += '\r';
        text += c;
    }
    result.Merge(Write(text));
    return result;
}

OpResult UninstallDataRewriter::EndElement(const char* name)
{
    OpResult result;
    // Brings depth_ back to the value it had when this element started, which the comparisons
    // below rely on.
    if (depth_ > 0) --depth_;
    if (depth_ < skipDepth_) {
        // Only the root ends at depth 0. If it was empty its tag is closed with ">" and not " />",
        // because entries may still go inside. StartElement has removed the paths it met from the
        // created lists, so what is left is new to the record.
        if (depth_ == 0) {
            if (tagOpen_) {
                tagOpen_ = 0;
                result.Merge(WriteLine(">"));
            }
            result.Merge(WriteUninstallEntries(*this, createdFiles_, createdFolders_));
            // Ended like every other line of the record.
            result.Merge(WriteLine(UncutFormat("</%s>", name)));
        } else if (tagOpen_) {
            tagOpen_ = 0;
            result.Merge(Write(" />"));
        } else {
            result.Merge(Write(UncutFormat("</%s>", name)));
        }
    } else if (depth_ == skipDepth_) {
        skipDepth_ = kNoSkip;
    }
    return result;
}

// Nothing remains to be written, as the root's end has added the new entries; Execute closes the
// file.
OpResult UninstallDataRewriter::EndDocument() { return OpResult(); }
