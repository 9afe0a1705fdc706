// The archive API: open, create and query KEG archives and the files stored in them.
//
// Every open archive is entered in one process-wide registry, ordered by priority (higher first)
// and, among equal priorities, by age (the younger first); searches over all archives meet them in
// that order and the first archive that knows a name decides. Failures set one process-wide error
// word (KFileGetLastError), which is never cleared, and most also push a text onto the calling
// thread's error stack (source 4).
#pragma once

#include <cstdint>

class IOUnit;
class ArchiveFileUnitBase;
struct KFileArchive;

// An open archive; 0 means none. Valid while the archive is registered.
typedef KFileArchive* KFileArchiveHandle;
// An opened or created archived file: the top unit of its IOUnit stack.
typedef ArchiveFileUnitBase* KFileFileHandle;

// ---- the error word ---------------------------------------------------------------------------

enum KFileError : uint32_t {
    KFILE_ERROR_FILE_NOT_FOUND = 2,
    KFILE_ERROR_INVALID_HANDLE = 6,
    KFILE_ERROR_READ_SHORT = 38,
    KFILE_ERROR_INVALID_PARAMETER = 87,
    KFILE_ERROR_DELETE_FAILED = 104,
    KFILE_ERROR_NOT_ARCHIVE = 108,
    KFILE_ERROR_BAD_PATHNAME = 161,
    KFILE_ERROR_FILE_INVALID = 1006,
    KFILE_ERROR_NOT_AUTHENTICATED = 1244,
    KFILE_ERROR_BAD_COPY_RANGE = 2000,
    KFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
    KFILE_ERROR_COPY_READ_FAILED = 2002,
    KFILE_ERROR_COPY_WRITE_FAILED = 2003,
    KFILE_ERROR_COPY_CLOSE_FAILED = 2004,
};

// Source number of the archive library's records on the error stack.
enum : uint32_t { KFILE_ERROR_SOURCE = 4 };

// ---- flags ------------------------------------------------------------------------------------

// KFileOpenArchive, KFileOpenArchiveUnit.
enum KFileOpenFlags : uint32_t {
    KFILE_OPEN_HEADER_AT_START = 8,  // the header must stand at the start: no 512-byte search
    KFILE_OPEN_WRITABLE = 16,        // KFileOpenArchive opens the file for reading and writing
    // The archive enters the registry only once its strong signature holds for the default key and
    // an empty text (KFileSignature.h); otherwise the open fails with KFILE_ERROR_NOT_AUTHENTICATED
    // and no search over all archives ever meets it.
    KFILE_OPEN_AUTHENTICATED = 32,
};

// LocateFile, KFileOpenFileEx, KFileLocateFile, KFileDeleteFile, KFileLoadFile.
enum KFileLookupFlags : uint32_t {
    KFILE_LOOKUP_DISK_PATH = 1,      // a file on disk (the name as a path) comes first
    KFILE_LOOKUP_DISK_NAME = 2,      // a file on disk (the name's last component under the base path)
    KFILE_LOOKUP_DISK_WRITABLE = 4,  // a disk file found is opened for reading and writing
    KFILE_LOOKUP_DISK_ONLY = 8,      // archives are not searched
    KFILE_LOOKUP_ALL_ARCHIVES = 16,  // also archives whose handles are all closed
};

// Where LocateFile found a name.
enum KFileLocation : uint32_t {
    KFILE_LOCATION_NONE = 0,
    KFILE_LOCATION_STORED = 1,         // a stored entry of an archive file
    KFILE_LOCATION_FOLDER = 2,         // a file under a folder archive
    KFILE_LOCATION_DISK = 3,           // a file on disk
    KFILE_LOCATION_DELETE_MARKER = 4,  // a delete marker: the name is hidden in every lower archive
};

// KFileCreateFile, KFileCopyFile: the KEG_BLOCK_ flags to store the file with
// (KEG_BLOCK_COMPRESS 0x200, KEG_BLOCK_SINGLE_UNIT 0x01000000) and these option bits.
enum KFileCreateFlags : uint32_t {
    KFILE_CREATE_REPLACE = 1,  // an existing entry of the name is removed first
    KFILE_CREATE_ON_DISK = 2,  // the file is made on disk instead (relative names under the base path)
};

// KFileGetChecksumFlags, KFileSetChecksumFlags.
enum KFileChecksumFlags : uint32_t {
    KFILE_CHECKSUM_CRC32 = 1,
    KFILE_CHECKSUM_MD5 = 4,
};

// One candidate for compressing the data of files written: a mask of methods (0x20 zero runs,
// 0x02 zlib, 0x08 implode, 0x10 bzip2) and a level.
struct KFileCompressionMethod {
    uint8_t mask;
    uint8_t level;
};

// ---- archives ---------------------------------------------------------------------------------

// Opens the archive file, or the folder that stands for an archive, at the path. A relative path
// that names nothing is tried under the base path.
bool KFileOpenArchive(const char* path, int32_t priority, uint32_t openFlags, KFileArchiveHandle* out);
// Opens the archive held by the unit (one more reference is taken on it).
bool KFileOpenArchiveUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t openFlags,
                          KFileArchiveHandle* out);
// Makes a new, empty archive over the unit, written back when its last holder releases it. With
// user data, the header goes to the first multiple of 512 after it; the caller writes the data.
bool KFileCreateArchiveUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t userDataSize,
                            KFileArchiveHandle* out);
// A view of a subfolder of an archive: its names are looked up under the subfolder.
bool KFileOpenArchiveView(KFileArchiveHandle archive, const char* subfolder, int32_t priority, KFileArchiveHandle* out);
// Gives back the handle; the archive is written back and destroyed when its last holder (an open
// file, a view) lets go. False when the write-back failed.
bool KFileCloseArchive(KFileArchiveHandle archive);
bool KFileFlushArchive(KFileArchiveHandle archive);

bool KFileGetArchiveUnit(KFileArchiveHandle archive, IOUnit** out);
bool KFileHasArchiveUnit(KFileArchiveHandle archive, bool* out);
bool KFileGetArchivePriority(KFileArchiveHandle archive, int32_t* out);
bool KFileGetArchiveName(KFileArchiveHandle archive, char* buffer, uint32_t size);
bool KFileSetArchiveUserValue(KFileArchiveHandle archive, uint32_t value);
uint32_t KFileGetArchiveUserValue(KFileArchiveHandle archive);
bool KFileGetChecksumFlags(KFileArchiveHandle archive, uint32_t* out);
bool KFileSetChecksumFlags(KFileArchiveHandle archive, uint32_t flags);
bool KFileSetCompressionMethods(KFileArchiveHandle archive, uint32_t count, const KFileCompressionMethod* methods);

// With 0 the first registered archive, else the next one in registry order; 0 at the end.
KFileArchiveHandle KFileGetNextArchive(KFileArchiveHandle archive);
uint32_t KFileGetLastError();
// The file layer's code (File::GetLastError) behind the failure that last set the error word when a
// file operation caused it (the archive's file did not open or read); 0 for any other failure.
int32_t KFileGetLastFileError();
// The file layer's code of the last read of the archive's own file (its header, tables, listfile or
// signature) that failed; 0 when none has (or for no archive).
int32_t KFileGetArchiveFileError(KFileArchiveHandle archive);
// The folder that relative names are looked up in; empty selects the application's folder.
bool KFileSetBasePath(const char* path);

// ---- archived files ---------------------------------------------------------------------------

// 0 on failure, 1 for a stored file, 2 for a file on disk. Archive 0 searches every archive.
uint32_t KFileOpenFileEx(KFileArchiveHandle archive, const char* name, uint32_t lookupFlags, KFileFileHandle* out);
bool KFileCloseFile(KFileFileHandle file);
// Reads at the file's position and advances it. A short read is true with the short count and
// KFILE_ERROR_READ_SHORT in the error word.
bool KFileReadFile(KFileFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead);
bool KFileWriteFile(KFileFileHandle file, const void* buffer, uint32_t size);
uint32_t KFileGetFileSize(KFileFileHandle file);            // 0xFFFFFFFF on failure
uint32_t KFileGetFileCompressedSize(KFileFileHandle file);  // 0xFFFFFFFF on failure
uint64_t KFileGetFileArchiveOffset(KFileFileHandle file);
bool KFileSetFileTime(KFileFileHandle file, uint32_t low, uint32_t high);

// Creates a stored file of the given size; the caller writes exactly that many bytes and closes
// it. A file whose writing ends early, or that cannot be finished, leaves no entry behind.
bool KFileCreateFile(KFileArchiveHandle archive, const char* name, uint64_t size, uint32_t createFlags,
                     KFileFileHandle* out);
bool KFileCreateDeleteMarker(KFileArchiveHandle archive, const char* name);
// 0 on failure, 1 when an archive entry was removed, 2 when a disk file was deleted.
uint32_t KFileDeleteFile(KFileArchiveHandle archive, const char* name, uint32_t lookupFlags);
// The location code (a delete marker reported as 0) and the archive where the name was found.
uint32_t KFileLocateFile(KFileArchiveHandle archive, const char* name, uint32_t lookupFlags, KFileArchiveHandle* out);
bool KFileIsDeleted(KFileArchiveHandle archive, const char* name);
// Copies an opened file into an archive: the stored bytes unchanged when both sides are archive
// files of the same sector size and the source is not enciphered, otherwise the contents written
// anew.
bool KFileCopyFile(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags);
// Reads a whole file into a new buffer with extra zero bytes after it; KFileUnloadFile frees it.
bool KFileLoadFile(KFileArchiveHandle archive, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t lookupFlags);
bool KFileUnloadFile(void* buffer);
