/*
 * Two operations bound from attribute lists, each built by its Create through a static table that
 * maps attribute names to fields. InstallDirectX does its checking, prompting and installing in
 * Validate and leaves at most a note in result, which Execute hands back. LaunchOnShutdown carries
 * its path and skip flag from Validate to Postflight, where the path is stored. Both therefore
 * need Validate to run before their later phases.
 */
#include "Installer/Source/Engine/ExternalProgramOperations.h"

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/ShowMessages.h"
#include "Source/System/File/File.h"

// ---- InstallDirectX

OpResult InstallDirectX::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    static const AttributeParser<InstallDirectX>::Entry entries[] = {
        {"minimum_version",
         [](InstallDirectX& o, const char* v) {
             // One attribute fills both fields: "10,2" gives high 0x10 (16) and low 2.
             ExpandHexPairAttribute(v, &o.minimumVersionHigh, &o.minimumVersionLow);
             return OpResult();
         }},
        {"version_string", [](InstallDirectX& o, const char* v) { return StoreText(o.versionString, v); }},
        {"using_cd_title", [](InstallDirectX& o, const char* v) { return StoreText(o.cdTitle, v); }},
        {"cd_file", [](InstallDirectX& o, const char* v) { return StoreText(o.cdFile, v); }},
        {"cd_name", [](InstallDirectX& o, const char* v) { return StoreText(o.cdName, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<InstallDirectX> table(entries);
    return CreateBoundOperation<InstallDirectX>(out, attributes, table);
}

OpResult InstallDirectX::Validate()
{
    // Zero is also the field's default, so an absent attribute ends here, and so does a version
    // such as "0,5", whatever its low part.
    if (minimumVersionHigh == 0) {
        return OpResult(kResultError, LocalizedFormat("No minimum version specified. {ContactTechSupport} "
                                                      "(InstallDirectX::Validate)"));
    }
    const std::string folder = PlainFormat("%sDirectX\\", GetBootstrapPath());
    bool found = Tarnwick::File::DirectoryExists(folder.c_str());
    // The disc is tried only when both its file and name are given; the title may be empty.
    // Short-circuiting means InstallerRequestCD runs only after InstallerFindCD has come back
    // empty.
    if (!found && !cdFile.empty() && !cdName.empty()) {
        // Only whether the disc is there matters; its root is not used.
        found = !InstallerFindCD(cdTitle.c_str(), cdFile.c_str()).empty() ||
                !InstallerRequestCD(cdTitle.c_str(), cdFile.c_str(), cdName.c_str()).empty();
    }
    if (!found) {
        const MessageList list{OpResult(kResultWarning, LocalizedFormat("{Folder%sNotFound}", "DirectX"))};
        const std::string heading = LocalizedFormat("{ConflictWarning}");
        const std::string install = LocalizedFormat("{Install}");
        const std::string cancel = LocalizedFormat("{Cancel}");
        // Only a return of 1 goes on; any other answer cancels before the install step is reached.
        if (ShowMessages(list, heading.c_str(), install.c_str(), cancel.c_str(), 1) != 1) {
            return OpResult(kResultCanceled);
        }
        // The install goes on without the component; the execute phase notes that.
        result =
            OpResult(kResultInformation, LocalizedFormat("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
        return OpResult();
    }
    bool restart = false;
    const OpResult installed =
        InstallerInstallDirectX(minimumVersionHigh, minimumVersionLow, versionString.c_str(), &restart);
    // The conditions are set before the outcome is looked at, so a restart request counts even
    // when the step returns an error.
    if (restart) {
        GetConditions().SetSystemCondition("PromptForRestart", true);
        GetConditions().SetSystemCondition("RestartRequired", true);
    }
    // This outcome goes straight to the caller and is not kept in result, so Execute then returns
    // a default OpResult.
    return installed;
}

OpResult InstallDirectX::Execute() { return result; }

// ---- LaunchOnShutdown

OpResult LaunchOnShutdown::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    static const AttributeParser<LaunchOnShutdown>::Entry entries[] = {
        {"path", [](LaunchOnShutdown& o, const char* v) { return StoreText(o.path, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<LaunchOnShutdown> table(entries);
    return CreateBoundOperation<LaunchOnShutdown>(out, attributes, table);
}

OpResult LaunchOnShutdown::Validate()
{
    if (path.empty()) {
        return OpResult(kResultError,
                        LocalizedFormat("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
    }
    // Read once here and kept, so Postflight acts on the option as it stood during validation.
    skip = IsCommandLineOptionSet(InstallerOption::SkipPostLaunch);
    return OpResult();
}

OpResult LaunchOnShutdown::Execute() { return OpResult(); }

OpResult LaunchOnShutdown::Postflight()
{
    // The target path is read now, not in Validate, so a change made in between is honoured. The
    // two strings are joined with no separator added.
    if (!skip) SetLaunchOnShutdownPath(GetInstallerState().targetPath + path);
    return OpResult();
}
