/*
 * Removes left-over temporary folders, then builds a list of distinct candidate folders and hands
 * the journal path of each to CommitJournal, which does the actual finishing or undoing. A folder
 * without a journal adds nothing; one with a journal adds a message, and the highest code becomes
 * that of the whole result. The destination path and UninstallFolder are shared with the script
 * generator, so the search leaves both as it found them.
 */
#include "Installer/Source/Game/InterruptedRun.h"

#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/PatchFiles.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Source/System/String/String.h"

namespace {

// Where an install may have kept its journal. Finding the game must change nothing the script
// generator reads afterwards.
std::vector<std::string> InstallFolders()
{
    // The lookups below may set these two process-wide values, so both are copied first and put
    // back before the return.
    const std::string destination = GetDestinationPath();
    const std::string uninstall = UninstallFolder;
    std::vector<std::string> folders;
    const auto add = [&folders](const std::string& folder) {
        if (folder.empty()) return;
        // Case is ignored and the trailing separator is added before a folder comes here, so
        // "C:\Game" and "c:\game\" make one entry and its journal is not recovered twice.
        for (const std::string& known : folders)
            if (Tarnwick::String::EqualI(known.c_str(), folder.c_str())) return;
        folders.push_back(folder);
    };
    for (const bool testRealm : {false, true}) {
        std::string folder, unused;
        if (LocateInstalledGame(&folder, &unused, testRealm).code <= kResultWarning)
            add(EnsureTrailingChar(folder, '\\'));
    }
    const std::string option = GetCommandLineOption(InstallerOption::Destination);
    if (!option.empty()) add(EnsureTrailingChar(ToInternalPath(option), '\\'));
    SetDestinationPath(destination);
    UninstallFolder = uninstall;
    return folders;
}

}  // namespace

OpResult RecoverInterruptedRun()
{
    RemoveLeftOverTemporaryDataFolders();
    OpResult result;
    for (const std::string& folder : InstallFolders()) {
        const CommitJournal::Recovery recovery = CommitJournal::Recover(CommitJournal::PathFor(folder));
        if (!recovery.found) continue;
        const std::string where = ToNativePath(StripTrailingSeparators(folder));
        std::string text =
            recovery.forward
                ? PlainFormat("The last update of \"%s\" was interrupted after its new files were in place. It has "
                              "been finished: %u old files were removed.",
                              where, recovery.removed)
                : PlainFormat("The last update of \"%s\" was interrupted before it was finished. Everything it had "
                              "changed has been undone: %u files were put back and %u working files removed.",
                              where, recovery.movedBack, recovery.removed);
        int32_t code = kResultInformation;
        if (!recovery.failures.empty()) {
            code = kResultError;
            text = PlainFormat("The last update of \"%s\" was interrupted, and it could not be put right:", where);
            for (const std::string& failure : recovery.failures) text += " " + failure;
            text += " Nothing was patched.";
        }
        // A failure in one folder does not stop the loop: code 3 followed by code 1 leaves 3, with
        // both messages kept on separate lines.
        if (code > result.code) result.code = code;
        result.message += (result.message.empty() ? "" : "\n") + text;
    }
    return result;
}
