// Listing the stored files and folders of one archive below a folder path, one entry per call.
//
// An archive file lists what its name cache holds, which is filled from "(listfile)": its tables
// keep only hashes, so a file the listfile does not name cannot be listed. A folder archive lists
// what lies in its folder on disk. Names come relative to the path asked for, with "\" separators.
//
//     KFileEnumeratorHandle e;
//     if (KFileOpenArchiveEnumerator(archive, "Data", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &e)) {
//         char name[1024];
//         while (KFileEnumerate(e, name, sizeof name) == KFILE_ENUM_FILE) { ... }
//         KFileCloseEnumerator(e);
//     }
#pragma once

#include "Source/Packages/Kegfile/KFile.h"

#include <cstdint>

class ArchiveEnumerator;
// An open enumerator; null means none.
typedef ArchiveEnumerator* KFileEnumeratorHandle;

enum KFileEnumFlags : uint32_t {
    KFILE_ENUM_RECURSIVE = 1,  // also list below the folder's subfolders
    KFILE_ENUM_FILES = 2,      // list files
    KFILE_ENUM_FOLDERS = 4,    // list folders
    KFILE_ENUM_DELETED = 8,    // list delete markers too (archive files only)
};

enum KFileEnumResult : uint32_t {
    KFILE_ENUM_END = 0,               // no more entries
    KFILE_ENUM_END_INCOMPLETE = 1,    // no more entries, and the listfile does not name every stored file
    KFILE_ENUM_FILE = 2,              // the buffer holds a file's name
    KFILE_ENUM_FOLDER = 3,            // the buffer holds a folder's name
    KFILE_ENUM_DELETED_FILE = 4,      // the buffer holds the name of a delete marker
    KFILE_ENUM_BUFFER_TOO_SMALL = 6,  // the next name does not fit; the enumeration is over
};

// Opens an enumerator of the archive's entries below path (null or empty: the whole archive). The
// enumerator keeps the archive alive until it is closed. *out is null unless the call succeeds.
bool KFileOpenArchiveEnumerator(KFileArchiveHandle archive, const char* path, uint32_t enumFlags,
                                KFileEnumeratorHandle* out);
// The next entry (KFileEnumResult). Each folder is reported once, before anything below it. Used by
// one thread at a time; names created or removed meanwhile may or may not appear.
uint32_t KFileEnumerate(KFileEnumeratorHandle enumerator, char* buffer, uint32_t size);
// Destroys the enumerator (null is ignored). Always true.
bool KFileCloseEnumerator(KFileEnumeratorHandle enumerator);
