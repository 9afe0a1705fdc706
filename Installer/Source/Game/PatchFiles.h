// The installed game's folders and the patch's list files.
//
// The list files come from the open archives (the patch's internal archive) and name every file
// the patch touches:
//
//     patch.lst          path;patch data name[;locale]    or  D:path[;locale]  (a delete marker)
//     expansiononly.lst  path                             (dropped when the add-on is not installed)
//     revert.lst         path;locale                      (patched from the origin archive)
//     hdfiles.lst        path[;locale]                    (loose files on disk)
//     qeltest.lst        path[;locale]                    (files copied into the test realm)
//     optional.lst       path                             (loose files that may be missing)
//     delete.lst         path                             (removed by the patch)
//
// Lines end at CR, LF or CR LF; a line of fewer than two characters is skipped; fields are split at
// ";" with nothing trimmed. Paths are in internal form. A path that could lead out of the game
// folder (absolute, "..", a drive or colon, control bytes) is refused with an error naming the list
// and the line.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Installer/Source/Game/GameArchives.h"
#include "Installer/Source/Runtime/OpResult.h"

// Orders texts without regard to ASCII case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Orders patch files by extension first, then by the whole path, both without regard to case.
struct PatchFileLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// One file the patch touches; the key of its map entry is the file's path.
struct PatchFile {
    // The name of the file's patch data in the patch archives; empty for delete markers and
    // carried-over files.
    std::string patchName;
    // The installed archive (relative to the install folder, pooled) that holds the file's current
    // version; null until located.
    const char* sourceArchive = nullptr;
    // The entry's locale code; empty when the list gives none.
    char locale[kLocaleCodeSize] = {};
    bool located = false;            // the source is known
    bool optionalOnDisk = false;     // a loose file also in optional.lst
    bool fromUpdateArchive = false;  // carried over from an update archive the patch replaces
    bool deleteMarker = false;       // the patch writes a delete marker for the path
    bool revert = false;             // in revert.lst
    bool onDisk = false;             // a loose file on disk (hdfiles.lst)
    bool uninstallerFile = false;    // a loose file of the uninstall folder
    bool runOnce = false;            // the path is "QCF\RunOnce.qcf" (any case)
    // Size estimate in bytes: the patch data's size, raised to the installed file's when larger.
    uint32_t size = 0;

    // A file of patch.lst.
    static PatchFile Listed(const std::string& patchName, uint32_t size, const std::string& locale, bool runOnce);
    // A delete marker: located from the start.
    static PatchFile DeleteMarker(const std::string& locale);
    // A file carried over from an update archive: located from the start.
    static PatchFile CarriedOver(const char* sourceArchive, uint32_t size, const std::string& locale);
};

// PatchFileMap (GameArchives.h): a multimap from path to PatchFile, one entry per locale of a path.

// A loose file of the game, or a file found in a spare archive.
struct DiskFileEntry {
    bool inSpare = false;  // the file has a copy in a spare archive
    char locale[kLocaleCodeSize] = {};
    uint32_t spareSize = 0;  // the size of that copy
};

using DiskFileMap = std::multimap<std::string, DiskFileEntry, CaseInsensitiveLess>;
using TestRealmFileMap = DiskFileMap;
using UninstallerFileNames = std::set<std::string, CaseInsensitiveLess>;
using DeleteList = std::set<std::string, CaseInsensitiveLess>;

// Copies at most four characters of the locale into a slot, terminated.
void SetLocale(char slot[kLocaleCodeSize], const std::string& locale);

// Without useLocale the entry for the path (the first of its equal range); with it the first entry
// of the path whose locale equals the given one without regard to case. end() when there is none.
PatchFileMap::iterator FindPatchFile(PatchFileMap& map, const std::string& path, const char* locale, bool useLocale);
DiskFileMap::iterator FindDiskFileEntry(DiskFileMap& map, const std::string& path, const char* locale, bool useLocale);

// The installed game: installFolder gets the bootstrap folder when it holds "Emberfall.app", else
// the folder the registry names; in internal form with a trailing "\", followed by "QelTest\" for
// the test realm, and made the destination path. uninstallFolder gets the folder of the uninstaller
// the registry names (empty when none, and for the test realm, whose patch must not touch the live
// game's uninstaller). Code 3 "{File%sNotFound}" when no game is found; the
// uninstall folder is then left as it was.
OpResult LocateInstalledGame(std::string* installFolder, std::string* uninstallFolder, bool testRealm);

// patch.lst (required): listed files, sized from the patch data in the open archives (0 when it is
// missing), and delete markers. Locales are read with the core flag (and, for listed files, when
// the bootstrap folder held Qel.mfil).
OpResult ReadPatchList(bool core, PatchFileMap* files);
// expansiononly.lst (optional: a missing list is success): every entry of each listed path is
// removed.
OpResult ReadExpansionOnlyList(PatchFileMap* files);
// revert.lst (required): the entry for (path, locale) is marked revert; the locale is compared only
// with the core flag.
OpResult ReadRevertList(bool core, PatchFileMap* files);
// hdfiles.lst (required): every line becomes a DiskFileMap entry and marks its patch file onDisk;
// then "Uninstall.exe" and "UninstallLocalization.xml" join uninstallerNames, and every loose patch
// file of such a name is marked uninstallerFile.
OpResult ReadHardDiskFileList(bool core, PatchFileMap* files, DiskFileMap* diskFiles,
                              UninstallerFileNames* uninstallerNames);
// qeltest.lst (optional: a missing list is success and leaves the map empty).
OpResult ReadQelTestList(bool core, TestRealmFileMap* testRealmFiles);
// optional.lst (optional: a missing list is success): every loose patch file of each listed path is
// marked optionalOnDisk.
OpResult ReadOptionalList(PatchFileMap* files);
// delete.lst (required): every line joins the list.
OpResult ReadDeleteList(DeleteList* list);
