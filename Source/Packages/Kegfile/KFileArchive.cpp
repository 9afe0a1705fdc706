// Archive objects, the archive registry, the error word and the base path; the queries and settings
// of an open archive. Opening and closing are in KFileArchiveOpen.cpp.
#include "Source/Packages/Kegfile/KFileArchive.h"

#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/WorkerPool.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/Debug/Debug.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"
#include "Source/System/Using/Using.h"

#include <algorithm>
#include <climits>
#include <cstring>

using namespace Tarnwick;

namespace Kegfile {

namespace {

// Keeps the library's process-wide state (the sorted registry of open archives, the error word,
// the base path, the worker pool) and answers queries on open archives. A handle from outside is
// first looked up in the registry; the settings then run under a reference and the archive's own
// mutex. Dropping the last reference writes the archive back, unregisters it and destroys it, all
// under the registry lock. That lock is taken again by the thread already holding it, so the code
// relies on a mutex its owner can re-enter.
struct LibraryState {
    LibraryState()
    {
        Mutex::Init(&registryMutex);
        Mutex::Init(&basePathMutex);
    }

    Mutex registryMutex;
    std::vector<KFileArchive*> registry;
    Mutex basePathMutex;
    char basePath[kKFileBasePathMax + 1] = {};
    bool basePathChosen = false;
};

// Made on first use and kept for the life of the process: archives may still be released by
// static destructors after the module has shut down.
LibraryState& State()
{
    static LibraryState* state = new LibraryState;
    return *state;
}

std::atomic<uint32_t> gLastError{0};
std::atomic<int32_t> gLastFileError{0};
// Starting at the lowest value leaves the whole 32-bit range of opens before the signed comparison
// in ComesBefore could see a wrapped number.
std::atomic<int32_t> gOpenSequence{INT32_MIN};

std::atomic<WorkerPool*> gWorkerPool{nullptr};

// The pool's threads are ended with the library; archives and their mutexes stay for the static
// destructors that may still release them.
void Shutdown() { delete gWorkerPool.exchange(nullptr); }

struct ModuleRegistration {
    ModuleRegistration() : use("Tarnwick::Kegfile", &Shutdown, Using::GlobalUse::NeedsMemory)
    {
        Using::AddDependency("Tarnwick::Kegfile", "Tarnwick::File");
        Using::AddDependency("Tarnwick::Kegfile", "Tarnwick::ThreadLocalStorage");
        Using::AddDependency("Tarnwick::ThreadLocalStorage", "Tarnwick::Memory");
    }
    Using::GlobalUse use;
};
ModuleRegistration gModule;

// Leaves the error word alone: PostError sets it before coming here, while PostText passes code 0
// and so adds text without changing the last error.
void VPost(uint32_t code, const char* format, va_list arguments)
{
    char text[1024];
    String::VFormat(text, sizeof text, format, arguments);
    File::PostError(int32_t(code), text, KFILE_ERROR_SOURCE);
}

// Registry order: higher priority first, among equal priorities the younger archive first.
bool ComesBefore(const KFileArchive* a, const KFileArchive* b)
{
    // With priorities 5, 5 and 3 opened in that order, the second archive comes first, then the
    // first, then the one of priority 3, although that is the youngest.
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->openSequence > b->openSequence;
}

// Takes no lock itself; ReleaseArchive holds the registry lock around it. An archive that was
// never registered is simply not found and nothing is erased.
void Unregister(KFileArchive* archive)
{
    auto& registry = State().registry;
    registry.erase(std::remove(registry.begin(), registry.end(), archive), registry.end());
}

}  // namespace

std::string FolderPrefix(const char* folder)
{
    std::string prefix = Path::ToBackslashes(folder ? folder : "");
    // An empty folder stays empty, so JoinPrefix then yields the bare name; "units" becomes
    // "units\".
    if (!prefix.empty() && prefix.back() != '\\') prefix += '\\';
    return prefix;
}

// ---- errors -----------------------------------------------------------------------------------

void SetLastError(uint32_t code, int32_t fileError)
{
    gLastError.store(code, std::memory_order_relaxed);
    gLastFileError.store(fileError, std::memory_order_relaxed);
}

// Has to follow the PostError or SetLastError of the same failure, since both overwrite the file
// cause.
void SetFileCause(int32_t fileError) { gLastFileError.store(fileError, std::memory_order_relaxed); }

void PostError(uint32_t code, const char* format, ...)
{
    SetLastError(code);
    va_list arguments;
    va_start(arguments, format);
    VPost(code, format, arguments);
    va_end(arguments);
}

void PostText(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VPost(0, format, arguments);
    va_end(arguments);
}

// Goes to the debug output only; neither the error word nor the error stack changes.
void DebugPrintf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Debug::VPrintf(&Debug::Print, format, arguments);
    va_end(arguments);
}

// ---- the registry -----------------------------------------------------------------------------

RegistryLock::RegistryLock(bool take) : held_(take)
{
    // With take false, neither the constructor nor the destructor touches the mutex, so one scope
    // can serve both a locked and an unlocked path.
    if (held_) Mutex::Lock(&State().registryMutex);
}
RegistryLock::~RegistryLock()
{
    if (held_) Mutex::Unlock(&State().registryMutex);
}

ArchiveLock::ArchiveLock(KFileArchive* archive) : archive_(archive)
{
    if (archive_) Mutex::Lock(&archive_->mutex);
}
ArchiveLock::~ArchiveLock()
{
    if (archive_) Mutex::Unlock(&archive_->mutex);
}

// Without addReference the result stays valid only while the caller holds the registry lock or
// some reference keeps the archive alive. With it, the caller owes one ReleaseArchive.
KFileArchive* GetArchivePtr(KFileArchiveHandle handle, bool addReference)
{
    RegistryLock lock;
    const auto& registry = State().registry;
    // The handle is compared, never followed, until it is found among the registered archives.
    auto found = std::find(registry.begin(), registry.end(), handle);
    if (handle == nullptr || found == registry.end()) {
        PostError(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
        return nullptr;
    }
    // Still under the registry lock, so the archive cannot go through its final release between
    // being found and being counted.
    if (addReference) AddArchiveRef(*found);
    return *found;
}

// This is the live list, not a copy: hold a RegistryLock for as long as it is walked, or a
// registration on another thread may move its elements.
const std::vector<KFileArchive*>& RegisteredArchives() { return State().registry; }

void RegisterArchive(KFileArchive* archive)
{
    RegistryLock lock;
    auto& registry = State().registry;
    // The search needs a list already in order, so priority and openSequence must not change while
    // an archive is registered.
    registry.insert(std::upper_bound(registry.begin(), registry.end(), archive, ComesBefore), archive);
}

void AddArchiveRef(KFileArchive* archive) { archive->refCount.fetch_add(1, std::memory_order_relaxed); }

// True when other references remain; on the last one, false if the write-back or the release of
// the unit failed. The caller must not touch the archive afterwards.
bool ReleaseArchive(KFileArchive* archive)
{
    // While other references remain, a release never needs the lock. The step from the last
    // reference to none is taken under the registry lock, where every new reference from a holder
    // that has none is taken too (GetArchivePtr, the searches): so no thread can find the archive
    // between its last release and its destruction.
    int32_t count = archive->refCount.load(std::memory_order_acquire);
    // A failed exchange reloads count. If two threads both see 2, one brings it to 1 and returns;
    // the other then reads 1, leaves the loop and goes on to the locked path.
    while (count > 1) {
        if (archive->refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
    }
    RegistryLock lock;
    if (archive->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0)
        return true;  // someone found it and took a reference before we had the lock

    // The write-back opens and closes files of the archive: they hold references of their own.
    archive->refCount.store(1, std::memory_order_release);
    bool result = true;
    // With the count back at 1, a file opened here raises it to 2 and its close returns it to 1
    // through the loop above, so the write-back cannot start a second destruction. The archive is
    // still registered, so handle look-ups made by the callback succeed.
    if (archive->writeCallback) result = archive->writeCallback(archive);
    Unregister(archive);
    archive->refCount.store(0, std::memory_order_release);
    // Destroy stands first so that it runs even after a failed write-back; with the operands
    // swapped, a failure would leak the archive.
    return Destroy(archive) && result;
}

bool ReleaseArchiveHandle(KFileArchive* archive)
{
    // Must come before the release, which may delete the archive. The handle count is separate
    // because open files can keep an archive alive after its handles are closed.
    archive->handleCount.fetch_sub(1, std::memory_order_acq_rel);
    return ReleaseArchive(archive);
}

KFileArchive* NewArchiveObject()
{
    KFileArchive* archive = new KFileArchive;
    archive->openSequence = gOpenSequence.fetch_add(1, std::memory_order_relaxed);
    return archive;
}

// Neither locks nor unregisters: the archive must already be out of the registry, or never have
// entered it. The object is deleted even if releasing its unit fails.
bool Destroy(KFileArchive* archive)
{
    const bool released = IOUnit::Release(archive->unit);
    delete archive;
    return released;
}

// ---- base path --------------------------------------------------------------------------------

namespace {

// The application's folder, or the empty path when it cannot be found. Under the base path's mutex.
void SelectApplicationFolder(LibraryState& state)
{
    if (!System::GetApplicationFolder(state.basePath, sizeof state.basePath)) state.basePath[0] = 0;
    // Set even when the folder was not found, so the search is not repeated on every JoinBasePath.
    state.basePathChosen = true;
}

}  // namespace

bool JoinBasePath(const char* relative, char* out, size_t size)
{
    // The joined path goes into a local buffer so that the mutex can be dropped before the path is
    // made absolute.
    char combined[kKFilePathBufferSize];
    Mutex::Lock(&State().basePathMutex);
    if (!State().basePathChosen) SelectApplicationFolder(State());
    const bool fits = Path::Combine(combined, sizeof combined, State().basePath, relative);
    Mutex::Unlock(&State().basePathMutex);
    if (!fits) return false;
    // If no absolute path can be made, the combined path is used as it is, but only if it fits out
    // uncut.
    if (!File::MakeAbsolutePath(combined, out, uint32_t(size), 0))
        return String::Copy(out, combined, size) == String::Length(combined);
    return true;
}

// ---- names ------------------------------------------------------------------------------------

bool ToStoredName(const char* name, char* out, size_t size)
{
    const size_t length = String::Length(name);
    // Checked before converting so that a name is refused rather than stored cut: a size of 8
    // takes at most 7 characters and the terminator.
    if (length + 1 > size) return false;
    return Path::ToBackslashes(name, out, size);
}

// The name is copied without converting its separators, and the prefix must already end in one, as
// FolderPrefix leaves it.
bool JoinPrefix(const std::string& prefix, const char* name, char* out, size_t size)
{
    const size_t length = String::Length(name);
    if (prefix.size() + length + 1 > size) return false;
    std::memcpy(out, prefix.data(), prefix.size());
    // The extra byte copies the name's terminator, which also ends the joined string.
    std::memcpy(out + prefix.size(), name, length + 1);
    return true;
}

}  // namespace Kegfile

using namespace Kegfile;

WorkerPool* GetWorkerPool()
{
    // The usual path takes no lock; acquire pairs with the release store below, so a thread that
    // sees the pointer also sees the finished pool.
    if (WorkerPool* pool = gWorkerPool.load(std::memory_order_acquire)) return pool;
    // The language runs this initializer once even when several threads arrive together, so the
    // mutex is ready before anyone locks it.
    static Mutex* creation = [] {
        static Mutex mutex;
        Mutex::Init(&mutex);
        return &mutex;
    }();
    Mutex::Lock(creation);
    // Another thread may have made the pool while this one waited; without the second look, a
    // second pool would replace the first and leak it.
    WorkerPool* pool = gWorkerPool.load(std::memory_order_acquire);
    if (!pool) {
        pool = new WorkerPool;
        gWorkerPool.store(pool, std::memory_order_release);
    }
    Mutex::Unlock(creation);
    return pool;
}

KFileArchive::KFileArchive() { Mutex::Init(&mutex); }
KFileArchive::~KFileArchive() { Mutex::Destroy(&mutex); }

namespace {
const uint8_t kNoMd5[16] = {};
}

// extras may be shorter than the record table. The returned pointer can go stale at the next
// SetFileTime or SetMd5, which may grow the vector.
const uint8_t* KFileArchive::Md5Of(size_t record) const { return record < extras.size() ? extras[record].md5 : kNoMd5; }

void KFileArchive::SetFileTime(size_t record, uint64_t time)
{
    if (record >= extras.size()) {
        // A missing entry already means time 0, so nothing is allocated for it. With 3 entries, a
        // nonzero time for record 7 grows the vector to 8.
        if (time == 0) return;
        extras.resize(record + 1);
    }
    extras[record].fileTime = time;
}

void KFileArchive::SetMd5(size_t record, const uint8_t* md5)
{
    if (record >= extras.size()) {
        // An all-zero digest equals what Md5Of returns for a missing entry, so the vector need not
        // grow.
        if (std::memcmp(md5, kNoMd5, 16) == 0) return;
        extras.resize(record + 1);
    }
    std::memcpy(extras[record].md5, md5, 16);
}

void KFileArchive::ClearExtras(size_t record)
{
    // Resets the entry in place without shrinking the vector, which keeps the indexes of later
    // records.
    if (record < extras.size()) extras[record] = Kegfile::RecordExtras();
}

// ---- queries and settings ---------------------------------------------------------------------

bool KFileGetArchiveUnit(KFileArchiveHandle handle, IOUnit** out)
{
    KFileArchive* archive = GetArchivePtr(handle, false);
    if (!archive) return false;
    // No reference is added here, so the caller must keep the archive open while using the unit.
    if (out) *out = archive->unit;
    return true;
}

// Returns true even for an invalid handle; that case shows as *out false and as the error word set
// by GetArchivePtr.
bool KFileHasArchiveUnit(KFileArchiveHandle handle, bool* out)
{
    if (out) *out = false;
    // Held over both the look-up and the query, because no reference is taken to keep the archive
    // alive between them.
    RegistryLock lock;
    KFileArchive* archive = GetArchivePtr(handle, false);
    if (archive && out) *out = archive->IsArchiveFile();
    return true;
}

bool KFileGetArchivePriority(KFileArchiveHandle handle, int32_t* out)
{
    if (out) *out = 0;
    KFileArchive* archive = GetArchivePtr(handle, false);
    if (!archive) return false;
    if (out) *out = archive->priority;
    return true;
}

bool KFileGetArchiveName(KFileArchiveHandle handle, char* buffer, uint32_t size)
{
    if (buffer && size) buffer[0] = 0;
    // The reference keeps the name's storage alive during the copy, even if another thread closes
    // the handle meanwhile.
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;
    if (buffer && size) String::Copy(buffer, archive->name.c_str(), size);
    ReleaseArchive(archive);
    return true;
}

namespace {

// Runs change(archive) under the archive's mutex, holding a reference; false for an invalid handle.
template <class Change>
bool WithArchiveLocked(KFileArchiveHandle handle, Change&& change)
{
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;
    {
        ArchiveLock lock(archive);
        change(archive);
    }
    // Comes after the lock's scope has ended: this may be the last reference, and destroying the
    // archive destroys its mutex.
    ReleaseArchive(archive);
    return true;
}

}  // namespace

bool KFileSetArchiveUserValue(KFileArchiveHandle handle, uint32_t value)
{
    return WithArchiveLocked(handle, [&](KFileArchive* archive) { archive->userValue = value; });
}

// An invalid handle gives 0, the same as a stored value of 0.
uint32_t KFileGetArchiveUserValue(KFileArchiveHandle handle)
{
    uint32_t value = 0;
    WithArchiveLocked(handle, [&](KFileArchive* archive) { value = archive->userValue; });
    return value;
}

bool KFileGetChecksumFlags(KFileArchiveHandle handle, uint32_t* out)
{
    return WithArchiveLocked(handle, [&](KFileArchive* archive) {
        if (out) *out = archive->checksumFlags;
    });
}

bool KFileSetChecksumFlags(KFileArchiveHandle handle, uint32_t flags)
{
    // Replaces the whole set: setting 1 and then 4 leaves only 4.
    return WithArchiveLocked(handle, [&](KFileArchive* archive) { archive->checksumFlags = flags; });
}

bool KFileSetCompressionMethods(KFileArchiveHandle handle, uint32_t count, const KFileCompressionMethod* methods)
{
    return WithArchiveLocked(handle, [&](KFileArchive* archive) {
        // The records are copied, so the caller's array may go afterwards. A count of 0 or a null
        // pointer empties the list.
        if (count && methods)
            archive->compressionMethods.assign(methods, methods + count);
        else
            archive->compressionMethods.clear();
    });
}

KFileArchiveHandle KFileGetNextArchive(KFileArchiveHandle handle)
{
    RegistryLock lock;
    const auto& registry = RegisteredArchives();
    if (handle == nullptr) return registry.empty() ? nullptr : registry.front();
    auto found = std::find(registry.begin(), registry.end(), handle);
    // A handle closed during a walk also ends it here, without setting the error word. The result
    // carries no reference.
    if (found == registry.end() || found + 1 == registry.end()) return nullptr;
    return *(found + 1);
}

uint32_t KFileGetLastError() { return gLastError.load(std::memory_order_relaxed); }

int32_t KFileGetLastFileError() { return gLastFileError.load(std::memory_order_relaxed); }

int32_t KFileGetArchiveFileError(KFileArchiveHandle handle)
{
    // Asked about a failure already reported: an unknown handle leaves the error word as it is.
    RegistryLock lock;
    const auto& registry = RegisteredArchives();
    if (handle == nullptr || std::find(registry.begin(), registry.end(), handle) == registry.end()) return 0;
    return handle->TableOwner()->fileError;
}

bool KFileSetBasePath(const char* path)
{
    if (!path) path = "";
    LibraryState& state = State();
    const size_t length = String::Length(path);
    // The longest accepted path has kKFileBasePathMax - 1 characters; with the added separator and
    // the terminator it exactly fills the buffer of kKFileBasePathMax + 1.
    if (length + 1 > kKFileBasePathMax) {
        PostError(KFILE_ERROR_BAD_PATHNAME, "KFileSetBasePath - KFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    Mutex::Lock(&state.basePathMutex);
    if (length == 0) {
        SelectApplicationFolder(state);
    } else {
        String::Copy(state.basePath, path, sizeof state.basePath);
        Path::AddTrailingSeparator(state.basePath, sizeof state.basePath);
    }
    // Without this, the next JoinBasePath would replace an explicitly set path with the
    // application's folder.
    state.basePathChosen = true;
    Mutex::Unlock(&state.basePathMutex);
    return true;
}
