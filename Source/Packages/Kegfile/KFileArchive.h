// The archive object and the library's shared state, for the code of the archive library itself
// (enumerators and signature checks included). Callers outside the library use KFile.h.
#pragma once

#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/System/Thread/Thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

class WorkerPool;

// The library's worker pool, made on first use and destroyed when the library shuts down.
WorkerPool* GetWorkerPool();

// Stored names (a view's prefix included) fit buffers of this many bytes, the terminator counted;
// a longer name is refused rather than cut to another name.
constexpr size_t kKFileNameBufferSize = 260;
// Disk paths (a folder archive's folder joined with a name, the base path joined with a name).
constexpr size_t kKFilePathBufferSize = 1024;
// The base path holds at most this many characters.
constexpr size_t kKFileBasePathMax = 259;

// The data end must be computed again.
constexpr uint64_t kKFileDataEndStale = ~uint64_t(0);

struct KFileArchive {
    KFileArchive();
    ~KFileArchive();
    KFileArchive(const KFileArchive&) = delete;
    KFileArchive& operator=(const KFileArchive&) = delete;

    // Guards the settings and the name cache for the callers that lock it (KFileArchiveLock).
    Tarnwick::Mutex mutex;
    IOUnit* unit = nullptr;  // null for a folder archive
    int32_t priority = 0;
    int32_t openSequence = 0;
    KFileArchive* parent = nullptr;  // for a view, the archive it looks into
    Kegfile::ArchiveHeader header;
    uint32_t sectorSize = 0;
    uint64_t headerPosition = 0;  // H
    uint64_t archiveEnd = 0;      // T
    // Header candidates that the search passed over before H only because their tables did not
    // fit in the unit; cleared at the first change, since growth could make them fit.
    std::vector<uint64_t> staleHeaders;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    std::string name;    // as given at open; empty for a folder archive
    std::string prefix;  // folder archive: its folder; view: its subfolder; "\" form, trailing "\"

    // The tables in memory. Records are only appended while the archive is open (a deque keeps
    // every record where it is, so open files may hold on to theirs); they are compacted only by
    // the write-back, when no file is open any more.
    std::deque<Kegfile::BlockRecord> blocks;
    // The file time and MD5 of the records, by record index, as far as the last record that has one
    // not zero; empty while no record has. Under the registry lock, as the records.
    std::deque<Kegfile::RecordExtras> extras;
    std::vector<Kegfile::HashEntry> hashTable;
    bool tablesLoaded = false;
    // The file layer's code of the last read of the archive's own file (header, tables, listfile,
    // signature) that failed; 0 while none has. Tables that did not read stay empty for the
    // archive's life, so this is why its files are not found.
    int32_t fileError = 0;

    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t checksumFlags = KFILE_CHECKSUM_CRC32;
    std::vector<KFileCompressionMethod> compressionMethods;
    uint32_t userValue = 0;
    bool (*writeCallback)(KFileArchive* archive) = nullptr;

    // Names of the archive's files, ordered byte-wise; true = the name goes into "(listfile)".
    std::map<std::string, bool> nameCache;
    bool nameCacheComplete = false;
    int32_t nameCacheUses = 0;

    uint64_t dataEnd = kKFileDataEndStale;
    // Files being written whose stored size is known only when their writer finishes; while one
    // is open the data end is not known, so no other file may be created.
    int32_t pendingWriters = 0;

    std::atomic<int32_t> refCount{1};
    std::atomic<int32_t> handleCount{1};

    uint64_t FileTimeOf(size_t record) const { return record < extras.size() ? extras[record].fileTime : 0; }
    // 16 bytes, zeros when the record has none; valid until the records change.
    const uint8_t* Md5Of(size_t record) const;
    void SetFileTime(size_t record, uint64_t time);
    void SetMd5(size_t record, const uint8_t* md5);
    // A record made anew at that index starts with neither.
    void ClearExtras(size_t record);

    bool IsArchiveFile() const { return unit != nullptr; }
    bool IsView() const { return parent != nullptr; }
    // The archive whose tables answer for this one: a view's parent, else itself.
    KFileArchive* TableOwner() { return parent ? parent : this; }
};

namespace Kegfile {

// ---- errors -----------------------------------------------------------------------------------

// Sets the error word; fileError is the file layer's code when a file operation caused the failure.
void SetLastError(uint32_t code, int32_t fileError = 0);
// After PostError or SetLastError (which clear it): the file layer's code behind that failure.
void SetFileCause(int32_t fileError);
// Sets the error word and pushes the formatted text onto the thread's error stack (source 4).
void PostError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Pushes a text with code 0 without touching the error word.
void PostText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints on the debug output (standard error).
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- the registry -----------------------------------------------------------------------------

// The registry mutex (recursive): guards the registry, every search over it, every table and record
// of every archive, and each archive's last release.
//
// Lock order: a thread that needs both takes the registry mutex before an archive's own mutex (and
// a view's before its parent's), never the other way round.
class RegistryLock {
public:
    RegistryLock() : RegistryLock(true) {}
    // Takes the mutex only when asked.
    explicit RegistryLock(bool take);
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    bool held_;
};

// An archive's own mutex; see RegistryLock for the order.
class ArchiveLock {
public:
    explicit ArchiveLock(KFileArchive* archive);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

private:
    KFileArchive* archive_;
};

// The archive of a registered handle, with one more reference when asked; null (error 6 and its
// text) for a handle that is not registered.
KFileArchive* GetArchivePtr(KFileArchiveHandle handle, bool addReference);
// The registered archives in registry order; only under the registry lock.
const std::vector<KFileArchive*>& RegisteredArchives();
// Enters a new archive (the registry takes no reference of its own).
void RegisterArchive(KFileArchive* archive);

// A reference for a holder that already has one, or that found the archive under the registry lock.
void AddArchiveRef(KFileArchive* archive);
// Gives back one reference; the last one writes the archive back when it has changes, takes it
// out of the registry and destroys it. False when the write-back failed.
bool ReleaseArchive(KFileArchive* archive);
// Gives back an open handle's count and its reference.
bool ReleaseArchiveHandle(KFileArchive* archive);

// A fresh object with the next open sequence number, one reference and one handle.
KFileArchive* NewArchiveObject();
// Gives back an archive's own unit and frees the object (never registered, or just unregistered).
bool Destroy(KFileArchive* archive);

// ---- base path --------------------------------------------------------------------------------

// The base path joined with a relative path (absolute form, "/" separators), under the base path's
// mutex. False when the result does not fit.
bool JoinBasePath(const char* relative, char* out, size_t size);

// ---- the header -------------------------------------------------------------------------------

enum class HeaderSearch { Found, NotArchive, HttpError, NoSize };
// Looks for the archive header in the archive's unit; on success fills the header, H, T and the
// user-data fields.
HeaderSearch FindArchiveHeader(KFileArchive* archive, bool atStart);

// ---- signatures --------------------------------------------------------------------------------

// The check of KFileAuthenticateArchive (the default key, an empty text) on an archive object that
// need not be registered yet.
bool AuthenticateWithDefaultKey(KFileArchive* archive, uint32_t* result);

// ---- tables (under the registry lock) ----------------------------------------------------------

void ReadArchiveTables(KFileArchive* archive);
uint64_t GetArchiveDataEnd(KFileArchive* archive);
// The data end as it would be without the record of index leftOut (computed afresh, not kept).
uint64_t DataEndWithout(KFileArchive* archive, uint64_t leftOut);
void ResetHashTable(KFileArchive* archive, uint32_t entries);
bool ResizeHashTable(KFileArchive* archive, uint32_t entries);
bool PrepareArchiveForWrite(KFileArchive* archive);
bool WriteArchiveChanges(KFileArchive* archive);

// Index of the name's entry, or -1; reads the tables first. deleteMarker tells whether the entry's
// record is a delete marker.
int64_t FindHashEntry(KFileArchive* archive, const char* name, bool neutralAllowed, bool* deleteMarker);
// A copy of the record, taken under the registry lock: other threads' creates append records.
BlockRecord RecordCopy(KFileArchive* archive, uint32_t blockIndex);
// Removes the name's entry (found first when hashIndex is -1). False when there is none.
bool RemoveFileEntry(KFileArchive* archive, const char* name, int64_t hashIndex);

// ---- name cache -------------------------------------------------------------------------------

// Takes one hold on the name cache and fills it on the first; true when the listfile names every
// stored file. The caller gives the hold back with ReleaseNameCache.
bool CheckListfile(KFileArchive* archive);
void ReleaseNameCache(KFileArchive* archive);
// The names the listfile gives for stored files that begin with prefix, in byte-wise order, each
// once, the special files left out: what the name cache would list there, read without filling the
// cache (whose map of every name a large archive's listing of one folder does not need). True when
// the listfile names every stored file.
bool ListNamesBelow(KFileArchive* archive, const std::string& prefix, std::vector<std::string>* names);

// An out pointer of the API cleared first; a null one is pointed at spare.
template <class T>
T** ClearedOut(T** out, T** spare)
{
    if (!out) out = spare;
    *out = nullptr;
    return out;
}

// ---- names ------------------------------------------------------------------------------------

// Copies the name into the buffer with "/" turned into "\"; false when it does not fit.
bool ToStoredName(const char* name, char* out, size_t size);
// The folder in "\" form with a trailing "\"; empty stays empty.
std::string FolderPrefix(const char* folder);
// prefix followed by name, "\" separators; false when it does not fit.
bool JoinPrefix(const std::string& prefix, const char* name, char* out, size_t size);

}  // namespace Kegfile
