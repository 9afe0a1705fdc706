// patch.cmd on arbitrary command files, with its version checks run against an installed game (a
// bundle of version 1.12.3.45) made once for the process.
//
// Invariants:
//   - the reading ends with a result code of 0 to 3, and reading the same file again gives the same
//     result and the same record;
//   - the record holds what the file can set: a patch index of 0 to 8, a launcher path that stays
//     inside the install folder (or none);
//   - a file in which no line starts with a known keyword reads as success with the empty record.
#include "FuzzSupport.h"

#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Game/PatchCommands.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/System/Contain/Contain.h"
#include "fixtures/BundlePlist.h"
#include "fixtures/TempDir.h"

namespace {

TarnwickTest::TempDir* gTemp = nullptr;  // the game and the command file, for the whole process

const char* const kKeywords[] = {"QelPatchIndex",
                                 "FileVersionLessThan",
                                 "FileVersionEqualTo",
                                 "FileVersionNotEqualTo",
                                 "ProductVersionLessThan",
                                 "ProductVersionEqualTo",
                                 "ProductVersionNotEqualTo",
                                 "SetLauncher",
                                 "Language",
                                 "QelTest",
                                 "Universal",
                                 "TargetVersion",
                                 "PatchVersion",
                                 "ClosedBetaHack",
                                 "IgnoreBackupKeg",
                                 "FixFonts"};

bool HasKeyword(const std::string& text)
{
    for (const char* keyword : kKeywords) {
        if (text.find(keyword) != std::string::npos) return true;
    }
    return false;
}

std::string Describe(const OpResult& result, const PatchCommands& commands)
{
    return std::to_string(result.code) + "|" + result.message + "|" + commands.testRealmFolder + "|" +
           std::to_string(commands.patchIndex) + "|" + (commands.universal ? "u" : "") + "|" + commands.launcherPath +
           "|" + commands.patchVersion;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gTemp = new TarnwickTest::TempDir(Fuzz::ScratchFolder());
    TarnwickTest::WriteBundlePlist(*gTemp, "game/Emberfall.app", {{"CFBundleVersion", "1.12.3.45"}});
    SetCommandLineOption(InstallerOption::ExternalPatchCmd, gTemp->Join("patch.cmd").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    gTemp->Write("patch.cmd", text);
    // What patch.cmd sets beyond its record lives for the process (the updater reads the file once);
    // every input starts from the state of a fresh run.
    TargetVersionText.clear();
    InstalledVersionText.clear();
    TestRealmPatchFlag = ClosedBetaHackFlag = IgnoreBackupKegFlag = FixFontsFlag = false;
    const std::string folder = ToInternalPath(gTemp->Join("game/"));
    PatchCommands commands;
    const OpResult result = ReadPatchCommands(folder, &commands);
    FUZZ_CHECK(result.code >= 0 && result.code <= 3, "the reading ends with a known code");
    FUZZ_CHECK(commands.patchIndex >= 0 && commands.patchIndex <= 8, "the patch index is one the file can set");
    FUZZ_CHECK(commands.launcherPath.empty() || Tarnwick::Contain::CheckRelativeName(commands.launcherPath.c_str()) ==
                                                    Tarnwick::Contain::Refusal::None,
               "a launcher path stays inside the install folder");
    if (!HasKeyword(text)) {
        if (result.code != 0 || Describe(result, commands) != Describe(OpResult(), PatchCommands()))
            std::fprintf(stderr, "read as: %s\nthe file holds %zu bytes, the input %zu\n",
                         Describe(result, commands).c_str(), Fuzz::ReadFile(gTemp->Join("patch.cmd")).size(),
                         text.size());
        FUZZ_CHECK(result.code == 0 && Describe(result, commands) == Describe(OpResult(), PatchCommands()),
                   "a file without commands reads as the empty record");
    }
    PatchCommands again;
    const OpResult second = ReadPatchCommands(folder, &again);
    FUZZ_CHECK(Describe(second, again) == Describe(result, commands), "reading the file again gives the same record");
    return 0;
}
