/*
 * Sets up the state that the other operations of a script work in. Openers put a folder into the
 * source or target path, raise the non-fatal depth or advance the pass number; closers empty the
 * path or lower the depth again. All of this lives in the shared InstallerState and is applied
 * anew in each phase that a class overrides, so the order of the operations decides what each one
 * sees. The rest writes the log's heading and closing text, plans the log file and pads the size
 * estimate.
 */
#include "Installer/Source/Engine/StructuralOperations.h"

#include <ctime>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// A null list and a list whose first name is null both count as no attributes.
bool HasAttributes(const char* const* attributes) { return attributes != nullptr && attributes[0] != nullptr; }

// The elements that take no attributes refuse any; the operation is then not made.
template <class T>
OpResult CreateWithoutAttributes(std::unique_ptr<Operation>& out, const char* const* attributes, const char* refusal)
{
    // Returns before anything is made, so out stays as the caller passed it.
    if (HasAttributes(attributes)) return OpResult(kResultError, LocalizedFormat(refusal));
    return CreatePlainOperation<T>(out);
}

}  // namespace

// ---- BeginInstall

OpResult BeginInstall::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateWithoutAttributes<BeginInstall>(out, attributes,
                                                 "Unrecognized attribute. {ContactTechSupport} (BeginInstall::Create)");
}

OpResult BeginInstall::Validate() { return OpResult(); }

OpResult BeginInstall::Preflight()
{
    // ctime_r gives text such as "Thu Jan  1 00:00:00 1970" and a line feed, 26 bytes with the
    // final null. The line feed is cut out so that the heading stays on one line. A time that
    // cannot be converted leaves the date empty, and the heading is still written.
    const std::time_t now = std::time(nullptr);
    char date[256] = {};
    if (ctime_r(&now, date) == nullptr) date[0] = '\0';
    std::string dateText = date;
    const std::string::size_type newline = dateText.rfind('\n');
    if (newline != std::string::npos) dateText.erase(newline, 1);
    const std::string text =
        LocalizedFormat("{Installing%sTo%sOn%s}", GetProductSymbolTable().Substitute("{ProductName}"),
                        ToNativePath(GetInstallerState().installFolder), dateText);
    GetInstallLog().AddLine(text);
    return OpResult();
}

OpResult BeginInstall::Execute() { return OpResult(); }

// ---- EndInstall

OpResult EndInstall::Create(std::unique_ptr<Operation>& out, const char* const* /*attributes*/)
{
    // Attributes are not looked at here, so unlike BeginInstall this element is not refused for
    // having them.
    return CreatePlainOperation<EndInstall>(out);
}

OpResult EndInstall::Validate() { return OpResult(); }

OpResult EndInstall::ConflictCheck()
{
    // The log is planned in pass 1 whatever the current pass; being optional, a conflict comes back
    // as a warning.
    const std::string log = GetInstallLogPath();
    // Without a log path there is nothing to plan, which counts as success.
    if (log.empty()) return OpResult();
    return GetConflictManager().TryAddFile(1, log, GetDefaultUninstallInfo(), GetDefaultReplaceResolution(), true);
}

OpResult EndInstall::Execute() { return OpResult(); }

OpResult EndInstall::Postflight() { return OpResult(kResultInformation, LocalizedFormat("{InstallSuccessful}")); }

// ---- OpenPass

OpResult OpenPass::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateWithoutAttributes<OpenPass>(out, attributes,
                                             "Unrecognized attribute. {ContactTechSupport} (OpenPass::Create)");
}

namespace {

// Shared by the six overrides below, so that these phases count alike. Other operations depend on
// it: CreateUninstallData plans its file under passNumber in ConflictCheck and asks for the
// working path under passNumber in Execute. The number only goes up here, so each phase has to
// start from the same value; from 0, the second OpenPass gives 2 in all of them.
OpResult NextPass()
{
    ++GetInstallerState().passNumber;
    return OpResult();
}

}  // namespace

OpResult OpenPass::Validate() { return NextPass(); }
OpResult OpenPass::CalculateDiskSpace() { return NextPass(); }
OpResult OpenPass::ConflictCheck() { return NextPass(); }
OpResult OpenPass::Preflight() { return NextPass(); }
OpResult OpenPass::Execute() { return NextPass(); }
OpResult OpenPass::Postflight() { return NextPass(); }

// ---- BeginNonfatal, EndNonfatal

OpResult BeginNonfatal::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateWithoutAttributes<BeginNonfatal>(
        out, attributes, "Unrecognized attribute. {ContactTechSupport} (BeginNonfatal::Create)");
}

OpResult BeginNonfatal::Validate() { return OpResult(); }

// Only the execute phase sees a non-fatal depth, so only execute errors are lowered.
OpResult BeginNonfatal::Execute()
{
    // Each call needs its LeaveNonfatal from EndNonfatal, or operations after the block would
    // still run at a non-fatal depth.
    GetInstallerState().EnterNonfatal();
    return OpResult();
}

OpResult EndNonfatal::Create(std::unique_ptr<Operation>& out, const char* const* /*attributes*/)
{
    return CreatePlainOperation<EndNonfatal>(out);
}

OpResult EndNonfatal::Validate() { return OpResult(); }

OpResult EndNonfatal::Execute()
{
    GetInstallerState().LeaveNonfatal();
    return OpResult();
}

// ---- OpenSourceOrTargetPath

namespace {

// No keyword gives kNoLocation, so that code can only mean that no valid location was stored.
const KeywordTable& Locations()
{
    static const KeywordTable::Entry entries[] = {
        {"root", OpenSourceOrTargetPath::kRoot},
        {"user", OpenSourceOrTargetPath::kUser},
        {"uninstall", OpenSourceOrTargetPath::kUninstall},
        {"desktop", OpenSourceOrTargetPath::kDesktop},
        {"start_menu", OpenSourceOrTargetPath::kStartMenu},
        {"start_menu_user", OpenSourceOrTargetPath::kStartMenuUser},
        {nullptr, 0},
    };
    static const KeywordTable table(entries);
    return table;
}

using PathAttributes = AttributeParser<OpenSourceOrTargetPath>;

OpResult BindLocation(OpenSourceOrTargetPath& operation, const char* value) { return operation.SetLocation(value); }

// Both names lead to one setter and one field, so of two valid values the one bound last stands.
// The table works on the common base and therefore serves source and target alike.
const PathAttributes& PathTable()
{
    static const PathAttributes::Entry entries[] = {
        {"location", BindLocation},
        {"destination", BindLocation},
        {nullptr, nullptr},
    };
    static const PathAttributes table(entries);
    return table;
}

}  // namespace

OpResult OpenSourceOrTargetPath::SetLocation(const char* value)
{
    uint32_t code = 0;
    if (!Locations().Lookup(value, &code)) {
        return OpResult(kResultError,
                        PlainFormat("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value));
    }
    location_ = static_cast<int32_t>(code);
    return OpResult();
}

// Looks the folder up in each phase instead of keeping it, so a changed installFolder or
// uninstallFolder is picked up by the next phase. With kRoot the folder stays empty and still
// replaces the current path. A missing location ends in the default branch and leaves the path
// alone.
OpResult OpenSourceOrTargetPath::InternalExecute()
{
    std::string folder;
    switch (location_) {
    case kRoot: break;
    case kUser: folder = GetInstallerState().installFolder; break;
    case kUninstall: folder = GetInstallerState().uninstallFolder; break;
    case kDesktop: folder = InstallerGetDesktopFolder(); break;
    case kStartMenu: folder = InstallerGetStartMenuFolder(); break;
    case kStartMenuUser: folder = InstallerGetUserStartMenuFolder(); break;
    default: return OpResult(kResultError, "Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    SetPath(folder);
    return OpResult();
}

// Validation sets the path too, so operations validated inside the block already see it.
// CalculateDiskSpace is not overridden, so nothing in that phase may count on this class for a
// path.
OpResult OpenSourceOrTargetPath::Validate()
{
    if (location_ == kNoLocation) {
        return OpResult(
            kResultError,
            LocalizedFormat("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
    }
    return InternalExecute();
}

OpResult OpenSourceOrTargetPath::ConflictCheck() { return InternalExecute(); }
OpResult OpenSourceOrTargetPath::Preflight() { return InternalExecute(); }
OpResult OpenSourceOrTargetPath::Execute() { return InternalExecute(); }
OpResult OpenSourceOrTargetPath::Postflight() { return InternalExecute(); }

OpResult OpenSourcePath::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<OpenSourcePath>(out, attributes, PathTable());
}

void OpenSourcePath::SetPath(const std::string& folder) { GetInstallerState().sourcePath = folder; }

OpResult OpenTargetPath::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<OpenTargetPath>(out, attributes, PathTable());
}

// Users join this text directly to a relative path, as in "state.targetPath + path", so a
// separator must already be in one of the two.
void OpenTargetPath::SetPath(const std::string& folder) { GetInstallerState().targetPath = folder; }

// ---- CloseSourceOrTargetPath

namespace {

// Empties the path and does not restore an outer one: when a target block for "user" holds another
// for "uninstall", closing the inner block leaves no path, not the install folder.
OpResult Cleared(CloseSourceOrTargetPath& operation)
{
    operation.ClearPath();
    return OpResult();
}

}  // namespace

// These are the phases in which the opener sets a path; one left out here would let the path reach
// operations after the block.
OpResult CloseSourceOrTargetPath::Validate() { return Cleared(*this); }
OpResult CloseSourceOrTargetPath::ConflictCheck() { return Cleared(*this); }
OpResult CloseSourceOrTargetPath::Preflight() { return Cleared(*this); }
OpResult CloseSourceOrTargetPath::Execute() { return Cleared(*this); }
OpResult CloseSourceOrTargetPath::Postflight() { return Cleared(*this); }

OpResult CloseSourcePath::Create(std::unique_ptr<Operation>& out, const char* const* /*attributes*/)
{
    return CreatePlainOperation<CloseSourcePath>(out);
}

void CloseSourcePath::ClearPath() { GetInstallerState().sourcePath.clear(); }

OpResult CloseTargetPath::Create(std::unique_ptr<Operation>& out, const char* const* /*attributes*/)
{
    return CreatePlainOperation<CloseTargetPath>(out);
}

void CloseTargetPath::ClearPath() { GetInstallerState().targetPath.clear(); }

// ---- PadInstallSize

namespace {

using PadAttributes = AttributeParser<PadInstallSize>;

const PadAttributes& PadTable()
{
    static const PadAttributes::Entry entries[] = {
        {"megabytes", [](PadInstallSize& operation, const char* value) { return operation.SetMegabytes(value); }},
        {nullptr, nullptr},
    };
    static const PadAttributes table(entries);
    return table;
}

}  // namespace

OpResult PadInstallSize::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<PadInstallSize>(out, attributes, PadTable());
}

// Only stores the number and leaves the range to Validate. A "-1" becomes 4294967295, which equals
// kNotGiven, so both end in the same message.
OpResult PadInstallSize::SetMegabytes(const char* value)
{
    megabytes_ = static_cast<uint32_t>(ExpandNumberAttribute(value));
    return OpResult();
}

OpResult PadInstallSize::Validate()
{
    // One comparison covers a missing and an excessive value, since kNotGiven lies far above the
    // limit. Both 0 and 4000 pass.
    if (megabytes_ > kMaximumMegabytes) {
        return OpResult(kResultError,
                        LocalizedFormat("Amount of padding is unspecified or too large. {ContactTechSupport} "
                                        "(PadInstallSize::Validate)"));
    }
    return OpResult();
}

// The limit keeps the product within 32 bits: 4000 * 1048576 is 4194304000, below 4294967296,
// while 4096 megabytes would wrap round to 0. A value above the limit adds nothing.
OpResult PadInstallSize::CalculateDiskSpace()
{
    // At most 4000 MiB, which fits the 32-bit size; validation refuses more.
    size = megabytes_ <= kMaximumMegabytes ? megabytes_ * 1048576u : 0;
    weight = 0.0f;
    return OpResult();
}

OpResult PadInstallSize::Execute() { return OpResult(); }
