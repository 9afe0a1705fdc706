/*
 * Turns the tags of an installation script into operations appended to the engine's list.
 * StartElement and EndElement look a tag up in the start or end table, whose handler usually
 * reaches CreateOp, which builds the operation and passes it to Append. The condition stack is the
 * state the handlers share: if and else change it, and CreateOp consults it before building
 * anything. The deprecated elements and the end of install feed attribute lists of their own into
 * the same path. Replace symbols live in the global table, so both loaders reset it before
 * reading.
 */
#include "Installer/Source/Engine/FileListParser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "Installer/Source/Engine/ArchiveOperations.h"
#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/ExternalProgramOperations.h"
#include "Installer/Source/Engine/FileOperations.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/MessageOperations.h"
#include "Installer/Source/Engine/RegistryOperations.h"
#include "Installer/Source/Engine/Repack.h"
#include "Installer/Source/Engine/ShortcutOperations.h"
#include "Installer/Source/Engine/StructuralOperations.h"
#include "Installer/Source/Engine/UninstallData.h"
#include "Installer/Source/Runtime/SymbolTable.h"

// An element missing from both tables fails to load instead of silently losing its operation.
// Wiring one means a start row (CreateOp of its class), and either an end row for the operation
// that closes it or an IgnoreEndTag row. The rewrites of move, copy and extract and the uninstall
// block at the end of install go through these tables.

namespace {

using ElementTable = AttributeParser<FileListParser, const char* const*>;

const char* const kNoAttributes[] = {nullptr};

template <class T>
OpResult Create(FileListParser& parser, const char* const* attributes)
{
    return parser.CreateOp<T>(attributes);
}

OpResult Success(FileListParser&, const char* const*) { return OpResult(); }

OpResult Ignore(FileListParser& parser, const char* const* attributes) { return parser.IgnoreEndTag(attributes); }

// The rows for if and else reach the condition stack directly, without a skip test, so that blocks
// nested in a skipped block are still counted and end tags match their starts. Rows built with
// Create get the test from CreateOp; replace, copy, extract and move make it themselves.
const ElementTable& StartTable()
{
    static const ElementTable::Entry entries[] = {
        {"if", [](FileListParser& p, const char* const* a) { return p.conditionStack.PushIf(a); }},
        {"then", Success},
        {"else", [](FileListParser& p, const char* const*) { return p.conditionStack.FlipElse(); }},
        {"replace", [](FileListParser& p, const char* const* a) { return p.CreateSymbol(a); }},
        {"copy", [](FileListParser& p, const char* const* a) { return p.SynthesizeCopyOp(a); }},
        {"extract", [](FileListParser& p, const char* const* a) { return p.SynthesizeCopyOp(a); }},
        {"move", [](FileListParser& p, const char* const* a) { return p.SynthesizeMoveOp(a); }},
        {"install",
         [](FileListParser& p, const char* const* a) {
             // A plain install opens its pass itself, so its start tag creates BeginInstall and
             // then OpenPass. multipass_install creates just the first and leaves the passes to
             // pass elements. Merging keeps an error of the first when the second succeeds.
             OpResult result = p.CreateOp<BeginInstall>(a);
             result.Merge(p.CreateOp<OpenPass>(a));
             return result;
         }},
        {"multipass_install", Create<BeginInstall>},
        {"pass", Create<OpenPass>},
        {"source", Create<OpenSourcePath>},
        {"target", Create<OpenTargetPath>},
        {"nonfatal", Create<BeginNonfatal>},
        {"pad_install_size", Create<PadInstallSize>},
        {"flunk", Create<Flunk>},
        {"warn", Create<Warn>},
        {"log", Create<LogMessage>},
        {"progress", Create<ProgressMessage>},
        {"install_directx", Create<InstallDirectX>},
        {"launch_on_shutdown", Create<LaunchOnShutdown>},
        {"archive", Create<OpenArchive>},
        {"base", Create<OpenBase>},
        {"disc", Create<RequestCD>},
        {"repack_into", Create<OpenRepackTarget>},
        {"repack", Create<Repack>},
        {"delete", Create<DeleteFile>},
        {"create_folder", Create<CreateFolder>},
        {"must_exist", Create<MustExist>},
        {"registry_key", Create<CreateRegistryKey>},
        {"remove_registry_key", Create<RemoveRegistryKey>},
        {"create_shortcut", Create<CreateShortcut>},
        {"add_remove_programs", Create<CreateAddRemoveProgramsEntry>},
        {"create_uninstall_data", Create<CreateUninstallData>},
        {"update_uninstall_data", Create<UpdateUninstallData>},
        {nullptr, nullptr},
    };
    static const ElementTable table(entries);
    return table;
}

const ElementTable& EndTable()
{
    // else flips the condition here a second time, undoing the flip of its start tag, so the stack
    // is back in the state if gave it when PopIf runs. With a condition that holds: taken in then,
    // skipped in else, taken again after it, then popped.
    static const ElementTable::Entry entries[] = {
        {"if", [](FileListParser& p, const char* const*) { return p.conditionStack.PopIf(); }},
        {"then", Success},
        {"else", [](FileListParser& p, const char* const*) { return p.conditionStack.FlipElse(); }},
        {"install", [](FileListParser& p, const char* const* a) { return p.CloseInstall(a); }},
        {"multipass_install", Create<EndInstall>},
        {"source", Create<CloseSourcePath>},
        {"target", Create<CloseTargetPath>},
        {"nonfatal", Create<EndNonfatal>},
        {"pass", Ignore},
        {"replace", Ignore},
        {"copy", Ignore},
        {"extract", Ignore},
        {"move", Ignore},
        {"pad_install_size", Ignore},
        {"flunk", Ignore},
        {"warn", Ignore},
        {"log", Ignore},
        {"progress", Ignore},
        {"install_directx", Ignore},
        {"launch_on_shutdown", Ignore},
        {"archive", Create<CloseArchive>},
        {"base", Create<CloseBase>},
        {"disc", Create<CloseDisc>},
        {"repack_into", Create<CloseRepackTarget>},
        {"repack", Ignore},
        {"delete", Ignore},
        {"create_folder", Ignore},
        {"must_exist", Ignore},
        {"registry_key", Ignore},
        {"remove_registry_key", Ignore},
        {"create_shortcut", Ignore},
        {"add_remove_programs", Ignore},
        {"create_uninstall_data", Ignore},
        {"update_uninstall_data", Ignore},
        {nullptr, nullptr},
    };
    static const ElementTable table(entries);
    return table;
}

// An attribute list built by the reader: name and value pairs, a pair only for a value that is not
// empty, ended by a null name. It keeps its own copies of the values.
class AttributeList {
public:
    void Add(const char* name, const std::string& value)
    {
        // A dropped pair looks to the operation like an attribute the script left out. A copy
        // without size, for example, produces a repack without size.
        if (value.empty()) return;
        values_.push_back(value);
        pointers_.push_back(name);
        // A short string may hold its characters inside the string object, so this pointer is good
        // only while the stored copy stays where it is.
        pointers_.push_back(values_.back().c_str());
    }

    // Call it once, after the last Add: the terminator goes in here, and a pair added later would
    // lie behind it unseen. The result points into the list and is valid while the list lives
    // unchanged.
    const char* const* Get()
    {
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::deque<std::string> values_;  // a deque keeps its elements in place as it grows
    std::vector<const char*> pointers_;
};

// Where a rewritten element keeps the value of one of its attributes.
struct RewriteSlot {
    const char* name;
    std::string* value;
};

// Stores the expanded value of each attribute in the slot of its name; an attribute without a slot
// is an error naming the rewrite, and reading stops there.
OpResult ReadRewriteAttributes(const char* const* attributes, std::initializer_list<RewriteSlot> slots,
                               const char* rewrite)
{
    for (const char* const* pair = attributes; pair[0] != nullptr; pair += 2) {
        std::string* value = nullptr;
        for (const RewriteSlot& slot : slots) {
            if (std::strcmp(slot.name, pair[0]) == 0) value = slot.value;
        }
        if (value == nullptr) {
            return OpResult(kResultError, LocalizedFormat("Unrecognized attribute \"%s\". {ContactTechSupport} (%s)",
                                                          pair[0], rewrite));
        }
        *value = ExpandAttribute(pair[1]);
    }
    return OpResult();
}

// The attributes of replace, stored as written.
struct ReplaceAttributes {
    std::string symbol;
    std::string with;
};

const AttributeParser<ReplaceAttributes>& ReplaceTable()
{
    static const AttributeParser<ReplaceAttributes>::Entry entries[] = {
        {"symbol",
         [](ReplaceAttributes& r, const char* value) {
             r.symbol = value;
             return OpResult();
         }},
        {"with",
         [](ReplaceAttributes& r, const char* value) {
             r.with = value;
             return OpResult();
         }},
        {nullptr, nullptr},
    };
    static const AttributeParser<ReplaceAttributes> table(entries);
    return table;
}

}  // namespace

// A null engine is allowed: tags are then still parsed and their results reported, but Append
// drops the operations.
FileListParser::FileListParser(InstallerEngine* engine) : engine_(engine) {}

OpResult FileListParser::LoadFromFile(const std::string& path, InstallerEngine* engine)
{
    // No replace symbol of an earlier script survives into this one.
    GetGlobalSymbolTable().RestorePersistent();
    FileListParser parser(engine);
    return parser.LoadXMLFromFile(path);
}

OpResult FileListParser::LoadFromArchive(KFileArchiveHandle archive, const std::string& name, InstallerEngine* engine)
{
    // Has to come before the read, because replace elements define their symbols while the script
    // is being read.
    GetGlobalSymbolTable().RestorePersistent();
    FileListParser parser(engine);
    return parser.LoadXMLFromArchive(archive, name);
}

OpResult FileListParser::StartDocument() { return OpResult(); }

OpResult FileListParser::StartElement(const char* name, const char* const* attributes)
{
    // ReadRewriteAttributes looks at the first name without testing the list itself, so a null
    // list becomes the empty one, which holds just the terminator.
    return StartTable().Parse(*this, name, attributes != nullptr ? attributes : kNoAttributes);
}

OpResult FileListParser::CharacterData(const char*, int) { return OpResult(); }

OpResult FileListParser::EndElement(const char* name) { return EndTable().Parse(*this, name, kNoAttributes); }

OpResult FileListParser::EndDocument() { return OpResult(); }

OpResult FileListParser::Append(std::unique_ptr<Operation> operation, const OpResult& result)
{
    if (operation != nullptr) {
        if (engine_ != nullptr) engine_->AddOperation(std::move(operation));
        return result;
    }
    // Creation that yields nothing and reports less than a warning would lose the element without
    // a trace, so it becomes an error, code 3. A warning or error passes unchanged, because it
    // already explains the gap.
    if (result.code < kResultWarning) {
        return OpResult(
            kResultError,
            LocalizedFormat("Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)",
                            GetCurrentLineNumber()));
    }
    return result;
}

OpResult FileListParser::CreateElementOp(bool start, const char* element, const char* const* attributes)
{
    // The attributes must not be null here, as this path does not replace a null list the way
    // StartElement does.
    return (start ? StartTable() : EndTable()).Parse(*this, element, attributes);
}

OpResult FileListParser::IgnoreEndTag(const char* const*) { return OpResult(); }

OpResult FileListParser::CreateSymbol(const char* const* attributes)
{
    // replace does not go through CreateOp, so it needs its own test; without it a branch not
    // taken would still define symbols.
    if (conditionStack.IsSkipping()) return OpResult();
    ReplaceAttributes replace;
    const OpResult result = ReplaceTable().ParseAll(replace, attributes);
    if (result.code >= kResultError) return result;
    if (replace.symbol.empty()) {
        return OpResult(kResultError, LocalizedFormat("A replace tag is missing its symbol. {ContactTechSupport} "
                                                      "(FileListParser::CreateSymbol)\n"));
    }
    GetGlobalSymbolTable().SetWorkingSymbol(replace.symbol, replace.with);
    return result;
}

// The format must take exactly one integer. A line of 3000000000 would be printed as 2147483647,
// the largest signed value, and not as a negative number.
OpResult FileListParser::Deprecation(const char* format) const
{
    // The message prints the line as a signed number.
    const int32_t line = static_cast<int32_t>(std::min<uint32_t>(GetCurrentLineNumber(), INT32_MAX));
    return OpResult(kResultWarning, LocalizedFormat(format, line));
}

// With from a, to b and optional 1 the list gets delete, the start of repack_into, BeginNonfatal,
// repack, EndNonfatal and the end of repack_into, in that order. Without optional the nonfatal
// pair is left out and four operations remain.
OpResult FileListParser::SynthesizeMoveOp(const char* const* attributes)
{
    OpResult result = Deprecation("The <move> tag is deprecated. (Used on line %d of the installer file list.) "
                                  "{ContactTechSupport} (FileListParser::SynthesizeMoveOp)");
    // The warning is made before this test, so a move in a branch not taken is still reported,
    // though its attributes are not read and nothing is created.
    if (conditionStack.IsSkipping()) return result;

    std::string from, to, optionalText;
    const OpResult read = ReadRewriteAttributes(attributes, {{"from", &from}, {"to", &to}, {"optional", &optionalText}},
                                                "FileListParser::SynthesizeMoveOp");
    if (read.code >= kResultError) return read;
    const bool optional = AttributeNumber(optionalText) != 0;

    AttributeList deletion, target, repack;
    deletion.Add("type", "file");
    deletion.Add("path", from);
    deletion.Add("optional", optionalText);
    // delete works on the target path unless told otherwise, and the file to be moved lies under
    // the source path.
    deletion.Add("__use_source_path__", "1");
    target.Add("type", "file");
    repack.Add("input0", from);
    repack.Add("to", to);
    repack.Add("size", "1?");

    // The delete can come before the repack that reads the same file, because DeleteFile::Execute
    // does nothing and its ConflictCheck merely registers the removal.
    result.Merge(CreateElementOp(true, "delete", deletion.Get()));
    result.Merge(CreateElementOp(true, "repack_into", target.Get()));
    // Wraps the repack alone, so the start and end of repack_into stay outside and keep their
    // pairing. The same flag guards both halves; a begin without its end would leave the nonfatal
    // context open.
    if (optional) result.Merge(CreateOp<BeginNonfatal>(kNoAttributes));
    result.Merge(CreateElementOp(true, "repack", repack.Get()));
    if (optional) result.Merge(CreateOp<EndNonfatal>(kNoAttributes));
    result.Merge(CreateElementOp(false, "repack_into", kNoAttributes));
    return result;
}

OpResult FileListParser::SynthesizeCopyOp(const char* const* attributes)
{
    OpResult result = Deprecation("The <copy> and <extract> tags are deprecated. (Used on line %d of the installer "
                                  "file list.) {ContactTechSupport} (FileListParser::SynthesizeCopyOp)");
    if (conditionStack.IsSkipping()) return result;

    std::string from, to, size, typeAndCreator, conflict, uninstall;
    // from and input0 fill the same string, so if both are given the later one in the tag wins.
    const OpResult read = ReadRewriteAttributes(attributes,
                                                {{"from", &from},
                                                 {"input0", &from},
                                                 {"to", &to},
                                                 {"size", &size},
                                                 {"type_and_creator", &typeAndCreator},
                                                 {"conflict", &conflict},
                                                 {"uninstall", &uninstall}},
                                                "FileListParser::SynthesizeCopyOp");
    if (read.code >= kResultError) return read;
    // A value of abcd becomes type_and_creator/abcd; without the attribute the text stays empty
    // and Add leaves options out altogether.
    const std::string options =
        typeAndCreator.empty() ? std::string() : PlainFormat("type_and_creator/%s", typeAndCreator);

    AttributeList target, repack;
    target.Add("type", "file");
    target.Add("conflict", conflict);
    target.Add("uninstall", uninstall);
    target.Add("options", options);
    repack.Add("input0", from);
    repack.Add("to", to);
    repack.Add("size", size);

    result.Merge(CreateElementOp(true, "repack_into", target.Get()));
    result.Merge(CreateElementOp(true, "repack", repack.Get()));
    result.Merge(CreateElementOp(false, "repack_into", kNoAttributes));
    return result;
}

// With Win32 set, the list gets OpenTargetPath, the uninstall data operation, CloseTargetPath and
// EndInstall; otherwise just EndInstall. In a skipped block CreateOp turns each of them into
// nothing.
OpResult FileListParser::CloseInstall(const char* const*)
{
    OpResult result;
    if (GetConditions().IsSet("Win32")) {
        AttributeList target, record;
        target.Add("location", "uninstall");
        record.Add("path", "Uninstall.xml");
        result.Merge(CreateOp<OpenTargetPath>(target.Get()));
        // Looked up in the product table, which replace does not write to. The symbol's presence
        // alone picks update over create; its value is not read.
        const bool update = GetProductSymbolTable().HasSymbol("BaseUninstallRegistryKey");
        result.Merge(CreateElementOp(true, update ? "update_uninstall_data" : "create_uninstall_data", record.Get()));
        result.Merge(CreateOp<CloseTargetPath>(kNoAttributes));
    }
    result.Merge(CreateOp<EndInstall>(kNoAttributes));
    return result;
}
