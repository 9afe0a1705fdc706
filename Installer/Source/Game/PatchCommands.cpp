/*
 * Reads the patch's command text, from the file given on the command line or else from the
 * archives, and carries it out line by line. Settings go partly into the caller's PatchCommands
 * and partly into process-wide flags and version texts, while version checks run at once and can
 * end the reading. Lines take effect in their order, so a later one can override an earlier one.
 * Once the text is used up, the collected settings are adjusted and compared with the installed
 * game's layout and locale.
 */
#include "Installer/Source/Game/PatchCommands.h"

#include <cstdlib>
#include <cstring>

#include "Installer/Source/Game/GameArchives.h"
#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/VersionCheck.h"
#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/TextReader.h"
#include "Shared/Version/Version.h"
#include "Source/System/Contain/Contain.h"

// ReadPatchCommands raises these and never lowers them: it resets the caller's PatchCommands on
// entry, but a second read in the same process starts with the flags the first one left.
bool TestRealmPatchFlag = false;
bool ClosedBetaHackFlag = false;
bool IgnoreBackupKegFlag = false;
bool FixFontsFlag = false;

namespace {

// The values 2 to 7 must stay consecutive, file checks before product checks and each group in the
// order less, equal, not equal, because CheckVersion computes the reader and the comparator from
// them.
enum Command : uint32_t {
    kQelPatchIndex = 1,
    kFileVersionLessThan = 2,
    kFileVersionEqualTo = 3,
    kFileVersionNotEqualTo = 4,
    kProductVersionLessThan = 5,
    kProductVersionEqualTo = 6,
    kProductVersionNotEqualTo = 7,
    kSetLauncher = 8,
    kLanguage = 9,
    kQelTest = 10,
    kUniversal = 12,
    kTargetVersion = 13,
    kPatchVersion = 14,
    kClosedBetaHack = 15,
    kIgnoreBackupKeg = 16,
    kFixFonts = 17,
};

const KeywordTable& Commands()
{
    static const KeywordTable::Entry kEntries[] = {
        {"QelPatchIndex", kQelPatchIndex},
        {"FileVersionLessThan", kFileVersionLessThan},
        {"FileVersionEqualTo", kFileVersionEqualTo},
        {"FileVersionNotEqualTo", kFileVersionNotEqualTo},
        {"ProductVersionLessThan", kProductVersionLessThan},
        {"ProductVersionEqualTo", kProductVersionEqualTo},
        {"ProductVersionNotEqualTo", kProductVersionNotEqualTo},
        {"SetLauncher", kSetLauncher},
        {"Language", kLanguage},
        {"QelTest", kQelTest},
        {"Universal", kUniversal},
        {"TargetVersion", kTargetVersion},
        {"PatchVersion", kPatchVersion},
        {"ClosedBetaHack", kClosedBetaHack},
        {"IgnoreBackupKeg", kIgnoreBackupKeg},
        {"FixFonts", kFixFonts},
        {nullptr, 0},
    };
    static const KeywordTable table(kEntries);
    return table;
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The launcher's path: the text inside the double quotes, else up to the first white space; at most
// 255 characters; without the install-path prefix.
std::string LauncherPath(const std::string& argument)
{
    std::string path;
    if (!argument.empty() && argument[0] == '"') {
        const std::string::size_type close = argument.find('"', 1);
        // The closing quote's index less one is the length of the text between the quotes: in "ab"
        // with its quotes the second quote is at 3, which gives 2. Without a closing quote the
        // whole rest is taken.
        path = argument.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        std::string::size_type end = 0;
        while (end < argument.size() && !IsWhiteSpace(argument[end])) ++end;
        path = argument.substr(0, end);
    }
    // The cut comes before the prefix is removed, so an install-path prefix counts towards the 255
    // characters.
    if (path.size() > 255) path.resize(255);
    return WithoutInstallPathPrefix(path);
}

// Takes only the commands 2 to 7. For example ProductVersionEqualTo is 6: it lies above 4, so the
// product version is read, and (6 - 2) % 3 is 1, which picks the equality test.
OpResult CheckVersion(const std::string& installFolder, const std::string& argument, uint32_t command)
{
    const bool file = command <= kFileVersionNotEqualTo;
    const VersionReader reader = file ? &Version::GetFileVersion : &Version::GetProductVersion;
    const uint32_t which = (command - kFileVersionLessThan) % 3;
    const VersionComparator comparator = which == 0   ? &VersionLessThan
                                         : which == 1 ? &VersionEqualTo
                                                      : &VersionNotEqualTo;
    return CompareVersion(installFolder, argument, reader, comparator);
}

}  // namespace

OpResult ReadPatchCommands(const std::string& installFolder, PatchCommands* commands)
{
    *commands = PatchCommands();
    // All zero at first, so the four characters copied in later stay terminated, and an empty
    // first character means that no Language line was seen.
    char patchLocale[kLocaleCodeSize] = {};

    OpResult result;
    Tarnwick::ByteArray bytes;
    const std::string external = GetCommandLineOption(InstallerOption::ExternalPatchCmd);
    const std::string fileName = external.empty() ? std::string("patch.cmd") : external;
    if (!external.empty())
        result.Merge(InstallerFile::ReadWholeFile(external, &bytes));
    else
        result.Merge(KEGFile::ReadWholeFileFromAnyArchive("patch.cmd", &bytes));
    if (result.code > kResultWarning) return result;

    TextReader reader;
    reader.SetOwnedBuffer(std::move(bytes));
    for (uint32_t lineNumber = 1; !reader.AtEnd(); ++lineNumber) {
        // The argument is read before the keyword is looked up, so an unknown keyword is passed
        // over together with the rest of its line and is no error.
        const std::string keyword = reader.ReadWord();
        const std::string argument = reader.ReadLine();
        uint32_t command = 0;
        if (!Commands().Lookup(keyword, &command)) continue;
        OpResult step;
        switch (command) {
        case kQelPatchIndex: {
            if (BootstrapPathHasMfil()) break;
            const int n = std::atoi(argument.c_str());
            if (n < 2 || n > 9)
                return OpResult(kResultError, LocalizedFormat("Invalid QelPatchIndex \"%d\". {ContactTechSupport}", n));
            commands->patchIndex = n - 1;
            break;
        }
        case kFileVersionLessThan:
        case kFileVersionEqualTo:
        case kFileVersionNotEqualTo:
        case kProductVersionLessThan:
        case kProductVersionEqualTo:
        case kProductVersionNotEqualTo: step = CheckVersion(installFolder, argument, command); break;
        case kSetLauncher: {
            // The launcher is started at quit from under the install folder; a path from the command
            // file must not name a program anywhere else.
            const std::string path = LauncherPath(argument);
            const Tarnwick::Contain::Refusal why = Tarnwick::Contain::CheckRelativeName(path.c_str());
            // An empty path is not checked; storing it clears a launcher set by an earlier line.
            if (!path.empty() && why != Tarnwick::Contain::Refusal::None) {
                step = OpResult(kResultError,
                                PlainFormat("%s, line %u: the launcher path \"%s\" is refused: %s.", fileName,
                                            lineNumber, path, Tarnwick::Contain::RefusalText(why)));
                break;
            }
            commands->launcherPath = path;
            break;
        }
        case kLanguage: {
            // Exactly four characters before any white space are needed: "enU" is refused, while
            // whatever follows the fourth character is not looked at.
            std::string::size_type taken = 0;
            while (taken < 4 && taken < argument.size() && !IsWhiteSpace(argument[taken])) ++taken;
            if (taken != 4) {
                step =
                    OpResult(kResultError,
                             LocalizedFormat("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)",
                                             argument));
                break;
            }
            std::memcpy(patchLocale, argument.data(), 4);
            break;
        }
        case kQelTest:
            // Only the number 1 raises the flag; any other argument, even one that is no number,
            // selects the "QelTest\" folder instead.
            if (std::atoi(argument.c_str()) == 1)
                TestRealmPatchFlag = true;
            else
                commands->testRealmFolder = "QelTest\\";
            break;
        case kUniversal:
            commands->patchIndex = 0;
            commands->universal = true;
            break;
        case kTargetVersion: TargetVersionText = argument; break;
        case kPatchVersion: commands->patchVersion = argument; break;
        case kClosedBetaHack: ClosedBetaHackFlag = true; break;
        case kIgnoreBackupKeg: IgnoreBackupKegFlag = true; break;
        case kFixFonts: FixFontsFlag = true; break;
        default: break;
        }
        // The first error ends the reading, so later lines have no effect, but flags and texts
        // already set by earlier lines remain.
        result.Merge(step);
        if (result.code > kResultWarning) return result;
    }

    // Set after the loop because a version check also writes this text; a check on a line after
    // Universal would otherwise replace it.
    if (commands->universal) InstalledVersionText = "Universal";
    // Raises an index of 0 or 1 to 2, including the 0 that Universal sets, so the archive name
    // becomes the one numbered 3. Higher indexes stay.
    if (IsCommandLineOptionSet(InstallerOption::ForceIncremental) && commands->patchIndex < 2) commands->patchIndex = 2;
    if (!BootstrapPathHasMfil() && !TargetVersionText.empty() && TargetVersionText[0] == '2' &&
        !IsCoreArchivePresent(installFolder))
        return OpResult(kResultError, LocalizedFormat("{%sExpectedVersion%d.%d.%d.%d}", "Emberfall", 2, 0, 0, 6120));
    // Applies to the older layout only, where SetLanguage overwrites the copy with the installed
    // game's region code. The comparison is exact: a patch for "deDE" on an "enUS" game ends in
    // the error below.
    if (patchLocale[0] != '\0' && !IsCoreArchivePresent(installFolder)) {
        char installed[kLocaleCodeSize];
        std::memcpy(installed, patchLocale, kLocaleCodeSize);
        result.Merge(SetLanguage(installFolder, installed));
        if (result.code > kResultWarning) return result;
        if (std::strcmp(installed, patchLocale) != 0)
            return OpResult(kResultError,
                            PlainFormat("The software to patch uses locale \"%s\", but this patch is for the \"%s\" "
                                        "locale.",
                                        std::string(installed), std::string(patchLocale)));
    }
    return result;
}
