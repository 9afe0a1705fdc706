// Files in archives: finding a name on disk, in one archive or in the registered archives, and the
// hash table's entries.
#include "Source/Packages/Kegfile/KFileFiles.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/System/File/File.h"

#include <string>

using namespace Tarnwick;
using namespace Kegfile;

namespace {

// An archive file tries the disk under its own prefix first and then its table owner's hash table;
// a folder archive tries only its folder. On a miss, diskTried is the one member of at that may
// have changed. LocateFile holds the registry lock around the call.
uint32_t FindFileInArchive(KFileArchive* archive, const char* name, uint32_t lookupFlags, Location& at)
{
    // Without KFILE_LOOKUP_ALL_ARCHIVES, an archive that no handle holds open is passed over as if
    // it lacked the name.
    if (!(lookupFlags & KFILE_LOOKUP_ALL_ARCHIVES) && archive->handleCount.load() <= 0) return KFILE_LOCATION_NONE;

    if (archive->IsArchiveFile()) {
        char prefixed[kKFileNameBufferSize];
        if (!JoinPrefix(archive->prefix, name, prefixed, sizeof prefixed)) return KFILE_LOCATION_NONE;
        if (!archive->prefix.empty() && (lookupFlags & KFILE_LOOKUP_DISK_PATH) &&
            FindDiskFile(prefixed, KFILE_LOOKUP_DISK_PATH, &at.diskPath))
            return KFILE_LOCATION_DISK;
        KFileArchive* owner = archive->TableOwner();
        bool deleteMarker = false;
        const int64_t index = FindHashEntry(owner, prefixed, true, &deleteMarker);
        if (index < 0) return KFILE_LOCATION_NONE;
        // Leaves before the reference is taken, so a delete marker gives the caller nothing to
        // release.
        if (deleteMarker) return KFILE_LOCATION_DELETE_MARKER;
        at.found = archive;
        at.owner = owner;
        // The reference goes out with the Location and keeps the owner alive once LocateFile drops
        // the lock.
        AddArchiveRef(owner);
        at.hashIndex = index;
        at.blockIndex = owner->hashTable[size_t(index)].blockIndex;
        return KFILE_LOCATION_STORED;
    }

    if (at.diskTried && archive->prefix.empty()) return KFILE_LOCATION_NONE;
    std::string path;
    if (FolderArchivePath(archive, name, &path) && File::FileExists(path.c_str())) {
        at.diskPath = path;
        at.found = archive;
        at.owner = archive;
        AddArchiveRef(archive);
        return KFILE_LOCATION_FOLDER;
    }
    // Folder archives without a prefix all look in the same place, so after one miss the check
    // above skips the later ones.
    if (archive->prefix.empty()) at.diskTried = true;
    return KFILE_LOCATION_NONE;
}

}  // namespace

namespace Kegfile {

// Under the registry lock for the whole search: no archive can be destroyed while it is searched.
uint32_t LocateFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, Location& at)
{
    RegistryLock lock;
    KFileArchive* archive = nullptr;
    // Only a null handle searches the registered archives; a handle that does not resolve finds
    // nothing.
    if (handle && !(archive = GetArchivePtr(handle, false))) return at.code = KFILE_LOCATION_NONE;
    if (!name) return at.code = KFILE_LOCATION_NONE;

    if (lookupFlags & (KFILE_LOOKUP_DISK_PATH | KFILE_LOOKUP_DISK_NAME)) {
        if (FindDiskFile(name, lookupFlags, &at.diskPath)) at.code = KFILE_LOCATION_DISK;
        at.diskTried = true;
        if (lookupFlags & KFILE_LOOKUP_DISK_ONLY) return at.code;
    }
    // Without disk flags nothing has set at.code yet, so the caller must pass in a Location whose
    // code is KFILE_LOCATION_NONE.
    if (at.code != KFILE_LOCATION_NONE) return at.code;
    if (archive) return at.code = FindFileInArchive(archive, name, lookupFlags, at);
    // The first archive that knows the name decides: a delete marker there hides every lower copy.
    for (KFileArchive* candidate : RegisteredArchives())
        if ((at.code = FindFileInArchive(candidate, name, lookupFlags, at)) != KFILE_LOCATION_NONE) break;
    return at.code;
}

// ---- hash entries -----------------------------------------------------------------------------

int64_t FindHashEntry(KFileArchive* archive, const char* name, bool neutralAllowed, bool* deleteMarker)
{
    RegistryLock lock;
    *deleteMarker = false;
    ReadArchiveTables(archive);
    const uint32_t count = uint32_t(archive->hashTable.size());
    // With no entries the mask would wrap to 0xFFFFFFFF and the first probe would read outside the
    // table.
    if (count == 0) return -1;
    // The mask works because the entry count is a power of two: with 16 entries it is 15, and the
    // slot after 15 is 0.
    const uint32_t mask = count - 1;
    const uint32_t home = HashString(name, kHashHomeSlot) & mask;
    const uint32_t name1 = HashString(name, kHashName1);
    const uint32_t name2 = HashString(name, kHashName2);
    int64_t exact = -1, candidate = -1;
    uint32_t slot = home;
    do {
        const HashEntry& entry = archive->hashTable[slot];
        // An empty slot ends the probe chain, while a deleted one is stepped over because entries
        // may follow it.
        if (entry.IsEmpty()) break;
        if (entry.name1 == name1 && entry.name2 == name2 && !entry.IsDeleted()) {
            if (entry.locale == archive->locale && entry.platform == archive->platform) {
                exact = slot;
                break;
            }
            // A fallback does not stop the walk, as an exact entry may still come, and a later
            // fallback replaces an earlier one. For an archive at locale 5 and platform 1, entries
            // (5, 0) and (0, 1) both qualify, and the one probed last wins.
            if (neutralAllowed && (entry.locale == 0 || entry.locale == archive->locale) &&
                (entry.platform == 0 || entry.platform == archive->platform))
                candidate = slot;
        }
        slot = (slot + 1) & mask;
    } while (slot != home);
    const int64_t found = exact >= 0 ? exact : candidate;
    if (found >= 0) {
        const uint32_t block = archive->hashTable[size_t(found)].blockIndex;
        *deleteMarker = block < archive->blocks.size() && (archive->blocks[block].flags & KEG_BLOCK_DELETE_MARKER);
    }
    return found;
}

// Returns a copy because CompactRecords can replace the records once the lock is released. The
// index must lie inside blocks.
BlockRecord RecordCopy(KFileArchive* archive, uint32_t blockIndex)
{
    RegistryLock lock;
    return archive->blocks[blockIndex];
}

// A negative hashIndex means the entry is looked up by name. The record stays in blocks without
// its exists flag, so other block indexes hold until CompactRecords drops it.
bool RemoveFileEntry(KFileArchive* archive, const char* name, int64_t hashIndex)
{
    RegistryLock lock;
    if (hashIndex < 0) {
        bool deleteMarker = false;
        hashIndex = FindHashEntry(archive, name, true, &deleteMarker);
        if (hashIndex < 0) return false;
    }
    char stored[kKFileNameBufferSize];
    if (ToStoredName(name, stored, sizeof stored) && archive->nameCache.erase(stored) == 0) {
        // The cache keeps names as the listfile wrote them; any spelling of the same file goes.
        const uint64_t identity = HashFileName64(stored);
        for (auto it = archive->nameCache.begin(); it != archive->nameCache.end();)
            it = HashFileName64(it->first.c_str()) == identity ? archive->nameCache.erase(it) : std::next(it);
    }
    HashEntry& entry = archive->hashTable[size_t(hashIndex)];
    if (entry.blockIndex < archive->blocks.size())
        archive->blocks[entry.blockIndex].flags &= ~uint32_t(KEG_BLOCK_EXISTS);
    const size_t next = (size_t(hashIndex) + 1) & (archive->hashTable.size() - 1);
    // The slot may become empty only if the next one is, since the chain then ends here anyway.
    // Otherwise it must stay deleted, or names placed further along could no longer be reached. In
    // a table of 8, the slot after 7 is 0.
    entry.blockIndex = archive->hashTable[next].IsEmpty() ? kHashEntryEmpty : kHashEntryDeleted;
    // The removed file may have been the last in the archive, so GetArchiveDataEnd must work out
    // the end again.
    archive->dataEnd = kKFileDataEndStale;
    return true;
}

}  // namespace Kegfile
