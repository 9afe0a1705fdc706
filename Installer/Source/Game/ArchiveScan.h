// The scan of the installed game's archives: which archive holds the current version of each file
// the patch touches, which files of the update archive the patch rebuilds must be carried over, and
// which loose files have a copy in a spare archive.
//
// The archives are opened for the length of one call and named afterwards by their pooled relative
// paths (GameArchives.h), which the script uses and the engine opens again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Installer/Source/Game/PatchFiles.h"
#include "Installer/Source/Runtime/OpResult.h"

// The files of each locale's spare archive: locale -> file name -> size. Kept until exit; a second
// listing of the same locale adds to what is there.
struct SpareArchiveFile {
    uint32_t size = 0;
    uint32_t reserved = 0;  // always 0
};
using SpareArchiveFiles = std::map<std::string, SpareArchiveFile>;
extern std::map<std::string, SpareArchiveFiles> SpareArchiveContents;

// Opens the data archives of the layout and the locale (empty: every row, "base": rows of no
// locale, a code: per-locale rows), locates the patch's revert files, then (unless universal) opens
// the update archives, locates the other files and carries over what the update archives that the
// patch replaces hold. primaryLocation is cleared when an archive had to be opened one folder up.
// A required data archive that does not open is code 3 "{CouldntOpenFile%s}".
OpResult ScanInstalledArchives(const std::string& locale, const std::string& installFolder, PatchFileMap* files,
                               int32_t patchIndex, bool universal, bool* primaryLocation);

// Locates the entries not yet located and not on disk (pass 0: those marked revert, pass 1: the
// others) in the highest archive that holds them among those the scan opened. With a locale, only
// entries of that locale. Always success.
OpResult LocatePatchSources(const std::string& locale, PatchFileMap* files, int32_t pass);

// Lists the locale's spare archive and marks every loose file (and test-realm file) it holds, adding
// entries for the others; spareUsable is set when it holds anything. Always success.
OpResult CheckSpareArchive(const std::string& sparePath, const std::string& locale, bool core, bool* spareUsable,
                           DiskFileMap* diskFiles, TestRealmFileMap* testRealmFiles);
// Adds the stored files of the archive to SpareArchiveContents[locale].
OpResult ListSpareArchive(const std::string& archivePath, const std::string& locale);

// Zeroes the font files in the archive, in table order, until one is missing.
bool CheckFonts(const std::string& archivePath);
// Overwrites the stored bytes of the file in the archive file with zeros, leaving the archive's
// tables as they are. False when the file is not stored there or a write fails.
bool ZeroArchivedFile(const std::string& archivePath, const std::string& name);
