// The steps of the file API that live in files of their own, for the archive library's files that
// find, open, make and copy files: lookup (KFileLookup.cpp), loose files (KFileLooseFiles.cpp), the
// read stack (KFileReadStack.cpp), the write stack and its commit unit (KFileWriteStack.cpp).
#pragma once

#include "Source/Packages/IOUnit/IOAlignUnit.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFileArchive.h"

#include <cstdint>
#include <string>

namespace Kegfile {

// ---- disk lookups -----------------------------------------------------------------------------

// The disk path of a name under the base path (by its last component, by its whole path, as the
// lookup flags ask); false when no such file exists.
bool FindDiskFile(const char* name, uint32_t lookupFlags, std::string* path);
// A folder archive's file: the name may never leave the folder.
bool FolderArchivePath(const KFileArchive* folder, const char* name, std::string* path);

// ---- locating ---------------------------------------------------------------------------------

struct Location {
    uint32_t code = KFILE_LOCATION_NONE;
    KFileArchive* found = nullptr;  // the registered archive that answered (a view stays a view)
    KFileArchive* owner = nullptr;  // the archive whose record it is, with one reference
    uint32_t blockIndex = 0;
    int64_t hashIndex = -1;
    std::string diskPath;
    bool diskTried = false;

    Location() = default;
    Location(const Location&) = delete;
    Location& operator=(const Location&) = delete;
    ~Location()
    {
        if (owner) ReleaseArchive(owner);
    }
};

// Where the name is: in the given archive, else in the first registered archive that knows it (on
// disk first when the lookup flags ask). Under the registry lock for the whole search.
uint32_t LocateFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, Location& at);

// ---- stacks -----------------------------------------------------------------------------------
//
// A compressed file's stack has a sector unit between the range unit over its stored data and the
// align unit, which hands it whole sectors only (the whole file for a single unit): the reader
// turns stored sectors back into the contents, the writer compresses sectors, writes the sector
// table and the checksums, and reports the stored size to StoredFileCommitUnit::StoredSizeReport
// (context: the commit unit).

inline IOUnit* PushAlignForSectors(uint32_t blockSize, bool gather, bool exact, bool unordered, IOUnit* parent)
{
    return IOAlignUnit::Create(nullptr, 0, blockSize, 1, gather, exact, 1, unordered, parent);
}

// A stored file's read stack over its record; null when a unit could not be made.
StoredFileUnit* BuildReadStack(KFileArchive* owner, const char* name, uint32_t blockIndex);

// The steps of KFileCreateFile for an archive file, under its mutex and the registry lock.
StoredFileWriteUnit* CreateStoredFile(KFileArchive* archive, const char* prefixed, uint64_t size, uint32_t createFlags);

// ---- loose files ------------------------------------------------------------------------------

LooseFileUnit* OpenLooseFile(const std::string& path, const char* name, KFileArchive* archive, uint32_t fileFlags);
// Makes the file's folder first; sets the error word when the file cannot be made.
LooseFileUnit* CreateLooseFile(const std::string& path, const char* name, KFileArchive* archive, uint32_t createFlags);

}  // namespace Kegfile
