// patch.cmd: the patch's command file, one command per line ("keyword argument"):
//
//     QelPatchIndex 3
//     FileVersionLessThan "$(InstallPath)\Emberfall.app" 1.12.0.0 255.255.0.0
//     SetLauncher "$(InstallPath)\Emberfall Launcher.app"
//     Language enUS
//     TargetVersion 1.12.1
//
// The keyword runs to the first white space and is matched with its letter case; a line whose
// keyword is unknown (or that begins with white space) is skipped. The reader runs the version
// checks the file names against the installed game, fills PatchCommands and sets the flags below.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"

// What patch.cmd says, owned by the patch-script generator.
struct PatchCommands {
    // Subfolder of the install folder the patch targets: "QelTest\" or empty.
    std::string testRealmFolder;
    // The update archive the patch writes (0: the unnumbered one, n: number n + 1).
    int32_t patchIndex = 0;
    // The patch applies whatever version is installed.
    bool universal = false;
    // The program to launch when the updater quits, relative to the install folder.
    std::string launcherPath;
    // The rest of the PatchVersion line: the script's log message.
    std::string patchVersion;
};

// Set by patch.cmd, never cleared.
extern bool TestRealmPatchFlag;   // "QelTest 1": the patch is for the test realm
extern bool ClosedBetaHackFlag;   // installed locales the patch has no data for are dropped
extern bool IgnoreBackupKegFlag;  // no spare archive is examined or rebuilt
extern bool FixFontsFlag;         // the font files of the game's archives are zeroed

// Reads patch.cmd (or the file the "externalpatchcmd" option names) for the installed game in
// installFolder (internal form, trailing "\"). The record is reset first; a failing line ends the
// reading with code 3, the record and the flags keeping what the lines before it set. A launcher
// path that could lead out of the install folder is refused, naming the line.
OpResult ReadPatchCommands(const std::string& installFolder, PatchCommands* commands);
