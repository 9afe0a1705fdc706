// The patch-script generator: writes InstallerFileList.xml, the installation script that patches the
// game installed on this machine, into the temporary data folder. The install flow later finds it by
// the data-file search and runs it like any other script.
//
// The generator finds the installed game, reads patch.cmd and the list files from the patch's
// archives, scans the game's KEG archives to learn where each file to patch lives today, and then
// writes the script section by section:
//
//     setup            declaration, install element, size padding, log line, the archive key
//     removal          delete.lst, left-over temporary files, cache folders (core layout)
//     patch archives   the partial patch archives and the internal archive, on channel 1
//     test realm       the copy of the game into the test-realm folder (when the patch is for it)
//     files on disk    patch notes; loose files patched from the spare, from disk, from the origin
//     archives         spare archives rebuilt; each locale's update archive written
//     post-patch       the program to launch at quit; the closing lines
//
// Every line ends with CR LF. Every text that comes from patch.cmd, the list files or the installed
// game is XML-escaped before it goes into an attribute; "{PublicKey}" and "{InternalArchive}" are
// written as they stand and expanded by the engine when it reads the script.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "Installer/Source/Game/GameArchives.h"
#include "Installer/Source/Game/PatchCommands.h"
#include "Installer/Source/Game/PatchFiles.h"
#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/OpResult.h"

class KEGArchive;

// The key text the patch archives' signatures are checked with: the modulus and the exponent as
// upper-case hexadecimal of their little-endian bytes, then "ARCHIVE", separated by "/". Empty (the
// start) means the archive library's default key, which is the built-in key unless replaced.
extern std::string PatchArchiveKeyText;
// PatchArchiveKeyText, or the text of the archive library's default key when it is empty.
std::string GetPatchArchiveKeyText();

// Writes the script for the installed game. Only the internal archive's name is used, to find the
// partial patch archives beside it; the candidate position is accepted and not consulted. At a code
// above 2 the script may stand written only as far as the failure.
OpResult GeneratePatchFileList(const KEGArchive& internalArchive, int32_t candidatePosition);

// ---- The working data of one run, and the writing of its sections

// A line kept for the rebuilt spare archive, with the locale it belongs to.
using SpareLine = std::pair<std::string, std::string>;  // (locale, line)
using SpareLineQueue = std::deque<SpareLine>;
// The files copied unchanged from the old spare archive into the rebuilt one: one per path.
using SpareCopyMap = std::map<std::string, SpareLine, PatchFileLess>;

struct PatchScript {
    PatchCommands commands;
    // The installed game's folder (internal form, trailing "\"), and the folder the patch targets:
    // the install folder followed by the test-realm folder.
    std::string installFolder;
    std::string gameFolder;
    bool core = false;   // Data\core.KEG is installed
    bool addOn = false;  // the add-on is installed

    PatchFileMap patchFiles;
    DiskFileMap diskFiles;
    TestRealmFileMap testRealmFiles;
    UninstallerFileNames uninstallerNames;
    // Only names that stay inside the game folder: ReadDeleteList refuses the others.
    DeleteList deleteList;
    LocaleList locales;
    bool spareUsable[kLocaleSlotCount] = {};
    bool primaryLocation = true;

    // The name of the archive the updater carries (the partial archives lie beside it).
    std::string internalArchiveName;
    uint32_t partialArchiveCount = 0;

    // Collected while the loose files are written, for the rebuilt spare archives.
    SpareCopyMap spareCopyLines[kLocaleSlotCount];
    SpareLineQueue spareLinesFromSpare;
    SpareLineQueue spareLinesFromOrigin;
    SpareLineQueue spareLinesFromDisk;

    BufferedFileWriter* writer = nullptr;
    // The run's result: every write and step merges into it.
    OpResult result;

    // Writes one line (CR LF added), merging the write's result.
    void Line(const std::string& text);
    // Merges a success and answers whether the run may go on (code 2 or below).
    bool Checkpoint();
};

// Spare and origin archives of a locale, relative to the install folder.
std::string SpareArchiveName(bool core, const char* locale);
std::string OriginArchiveName(bool core, const char* locale);

// Declaration, install element, setup lines and the heading of the removal section.
void WriteScriptSetup(PatchScript& script);
// After delete.lst is read into the delete list: the removals, the cache clean-up, the patch
// archives and the test-realm copy. Empties UninstallFolder for a test-realm patch.
void WriteRemovalAndPatchArchives(PatchScript& script);
// The loose files on disk, in three passes, and the patch notes. False when the run must stop
// (script.result says why).
bool WriteDiskFileSection(PatchScript& script);
// The rebuilt spare archives, the update archives, the program to launch at quit and the closing
// lines. False when the run must stop.
bool WriteArchiveSection(PatchScript& script);

// The progress message before a run of files of one extension: false when the extension is the
// last one's (ignoring case); otherwise the last extension becomes it and message gets the
// localized "{Installing%sInto%s}" of the extension's meaning and the archive's file name, escaped.
bool MakeInstallProgressMessage(const std::string& extension, std::string* lastExtension,
                                const std::string& archiveName, std::string* message);
