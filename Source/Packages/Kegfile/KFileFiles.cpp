// Files in archives: finding names, opening, reading, creating, deleting, copying and loading.
#include "Source/Packages/IOUnit/IOAlignUnit.h"
#include "Source/Packages/IOUnit/IOChecksumUnit.h"
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IOLockUnit.h"
#include "Source/Packages/IOUnit/IORangeUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/SectorUnits.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Tarnwick;
using namespace Kegfile;

namespace {

constexpr uint32_t kCopyChunk = 0x20000;

// ---- disk lookups -----------------------------------------------------------------------------

bool FindDiskFile(const char* name, uint32_t lookupFlags, std::string* path)
{
    char candidate[kKFilePathBufferSize];
    if (lookupFlags & KFILE_LOOKUP_DISK_NAME) {
        if (JoinBasePath(Path::FindLastComponent(name), candidate, sizeof candidate) &&
            File::FileExists(candidate)) {
            *path = candidate;
            return true;
        }
    }
    if (lookupFlags & KFILE_LOOKUP_DISK_PATH) {
        const bool fits = File::IsAbsolutePath(name) ? String::Copy(candidate, name, sizeof candidate) ==
                                                           String::Length(name)
                                                     : JoinBasePath(name, candidate, sizeof candidate);
        if (fits && File::FileExists(candidate)) {
            *path = candidate;
            return true;
        }
    }
    return false;
}

// A folder archive's file: the name may never leave the folder.
bool FolderArchivePath(const KFileArchive* folder, const char* name, std::string* path)
{
    std::string base(folder->prefix);
    std::replace(base.begin(), base.end(), '\\', '/');
    char joined[kKFilePathBufferSize];
    if (Contain::JoinContained(joined, sizeof joined, base.c_str(), name) != Contain::Refusal::None)
        return false;
    *path = joined;
    return true;
}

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
        if (owner)
            ReleaseArchive(owner);
    }
};

uint32_t FindFileInArchive(KFileArchive* archive, const char* name, uint32_t lookupFlags, Location& at)
{
    if (!(lookupFlags & KFILE_LOOKUP_ALL_ARCHIVES) && archive->handleCount.load() <= 0)
        return KFILE_LOCATION_NONE;

    if (archive->IsArchiveFile()) {
        char prefixed[kKFileNameBufferSize];
        if (!JoinPrefix(archive->prefix, name, prefixed, sizeof prefixed))
            return KFILE_LOCATION_NONE;
        if (!archive->prefix.empty() && (lookupFlags & KFILE_LOOKUP_DISK_PATH) &&
            FindDiskFile(prefixed, KFILE_LOOKUP_DISK_PATH, &at.diskPath))
            return KFILE_LOCATION_DISK;
        KFileArchive* owner = archive->TableOwner();
        bool deleteMarker = false;
        const int64_t index = FindHashEntry(owner, prefixed, true, &deleteMarker);
        if (index < 0)
            return KFILE_LOCATION_NONE;
        if (deleteMarker)
            return KFILE_LOCATION_DELETE_MARKER;
        at.found = archive;
        at.owner = owner;
        AddArchiveRef(owner);
        at.hashIndex = index;
        at.blockIndex = owner->hashTable[size_t(index)].blockIndex;
        return KFILE_LOCATION_STORED;
    }

    if (at.diskTried && archive->prefix.empty())
        return KFILE_LOCATION_NONE;
    std::string path;
    if (FolderArchivePath(archive, name, &path) && File::FileExists(path.c_str())) {
        at.diskPath = path;
        at.found = archive;
        at.owner = archive;
        AddArchiveRef(archive);
        return KFILE_LOCATION_FOLDER;
    }
    if (archive->prefix.empty())
        at.diskTried = true;
    return KFILE_LOCATION_NONE;
}

// Under the registry lock for the whole search: no archive can be destroyed while it is searched.
uint32_t LocateFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, Location& at)
{
    RegistryLock lock;
    KFileArchive* archive = nullptr;
    if (handle && !(archive = GetArchivePtr(handle, false)))
        return at.code = KFILE_LOCATION_NONE;
    if (!name)
        return at.code = KFILE_LOCATION_NONE;

    if (lookupFlags & (KFILE_LOOKUP_DISK_PATH | KFILE_LOOKUP_DISK_NAME)) {
        if (FindDiskFile(name, lookupFlags, &at.diskPath))
            at.code = KFILE_LOCATION_DISK;
        at.diskTried = true;
        if (lookupFlags & KFILE_LOOKUP_DISK_ONLY)
            return at.code;
    }
    if (at.code != KFILE_LOCATION_NONE)
        return at.code;
    if (archive)
        return at.code = FindFileInArchive(archive, name, lookupFlags, at);
    // The first archive that knows the name decides: a delete marker there hides every lower copy.
    for (KFileArchive* candidate : RegisteredArchives())
        if ((at.code = FindFileInArchive(candidate, name, lookupFlags, at)) != KFILE_LOCATION_NONE)
            break;
    return at.code;
}

// ---- reading stacks ---------------------------------------------------------------------------

bool CompareCrc32(void* context, uint32_t crc32)
{
    auto* file = static_cast<StoredFileReadUnit*>(context);
    if (file->GetFileCrc32() == crc32)
        return true;
    file->MarkChecksumFailed();
    PostText("KFileReadFile - CRC-32 mismatch - %s", file->GetFileName());
    return false;
}

// ---- sector units ----------------------------------------------------------------------------
//
// A compressed file's stack has a sector unit between the range unit over its stored data and the
// align unit, which hands it whole sectors only (the whole file for a single unit): the reader
// turns stored sectors back into the contents, the writer compresses sectors, writes the sector
// table and the checksums, and reports the stored size to StoredFileCommitUnit::StoredSizeReport
// (context: the commit unit).

IOUnit* PushAlignForSectors(uint32_t blockSize, bool gather, bool exact, bool unordered, IOUnit* parent)
{
    return IOAlignUnit::Create(nullptr, 0, blockSize, 1, gather, exact, 1, unordered, parent);
}

// A single unit is expanded whole by its reader, which also checks the contents' CRC-32 at once:
// no align unit above it has to hold the size the record claims before the unit has shown it.
StoredFileUnit* BuildReadStack(KFileArchive* owner, const char* name, uint32_t blockIndex)
{
    const BlockRecord record = RecordCopy(owner, blockIndex);
    // An empty file has no stored bytes at all, whatever its flags say.
    const bool plain = IsPlainBlock(record.flags) || record.fileSize == 0;
    const bool single = !plain && (record.flags & KEG_BLOCK_SINGLE_UNIT) != 0;
    const bool checked = record.crc32 != 0 && (plain || single || !(record.flags & KEG_BLOCK_SECTOR_CRC));
    const bool withCrcUnit = checked && !single;

    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(IORangeUnit),
                                                         !plain ? sizeof(SectorReadUnit) : 0,
                                                         withCrcUnit ? sizeof(IOCrc32Unit) : 0, sizeof(IOLockUnit),
                                                         sizeof(StoredFileReadUnit)});
    void* const blockStart = block.next;
    IOUnit::AddRef(owner->unit);
    const uint64_t stored = plain ? record.fileSize : record.storedSize;
    IOUnit* unit = IORangeUnit::Create(&block, record.offset, record.offset + stored, owner->unit);
    if (!unit) {
        IOUnitContainer::Free(blockStart);
        return nullptr;
    }
    SectorReadUnit* singleReader = nullptr;
    if (!plain) {
        uint32_t key = 0;
        if (HasFileKey(record.flags))
            key = FileKey(name, uint32_t(record.offset - owner->headerPosition), record.fileSize, record.flags);
        unit = single ? SectorReadUnit::Create(&block, record.fileSize, record.storedSize, record.flags, key, unit,
                                               &singleReader)
                      : SectorReadUnit::Create(&block, record.fileSize, record.storedSize, owner->sectorSize,
                                               record.flags, key, unit);
    }
    IOChecksumUnit* crcUnit = nullptr;
    if (unit && withCrcUnit)
        unit = IOCrc32Unit::Create(&block, record.fileSize, &CompareCrc32, false, &crcUnit, unit);
    if (unit && !plain && !single)
        unit = PushAlignForSectors(owner->sectorSize, true, true, true, unit);
    if (unit)
        unit = IOLockUnit::Create(&block, unit);
    if (!unit)
        return nullptr;
    StoredFileReadUnit* top = IOUnitContainer::New<StoredFileReadUnit>(&block, unit, owner, name, blockIndex);
    if (crcUnit)
        crcUnit->SetContext(top);
    if (singleReader && checked)
        singleReader->CheckContents(&CompareCrc32, top);
    return top;
}

// ---- writing stacks ---------------------------------------------------------------------------

// Sits on the range unit over a new file's stored data, below every other unit of its stack, so
// that it finishes last: by then the top unit has said whether every byte arrived, and the writer
// has reported the stored size. A file that is not complete is taken out of the archive again, so
// the write-back never publishes it.
class StoredFileCommitUnit final : public IOUnitOfType<kArchivedFileUnitType> {
public:
    StoredFileCommitUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name, uint32_t blockIndex,
                         bool storedSizeKnown)
        : IOUnitOfType(owns, parent), archive(archive), name(name), blockIndex(blockIndex),
          pending(!storedSizeKnown), storedSizeKnown(storedSizeKnown)
    {
        AddArchiveRef(archive);
        if (!pending)
            return;
        RegistryLock lock;
        ++archive->pendingWriters;
    }

    bool Finish() override
    {
        bool complete;
        {
            RegistryLock lock;
            if (pending)
                --archive->pendingWriters;
            complete = whole && storedSizeKnown;
            if (!complete)
                Withdraw();
        }
        if (!complete)
            PostError(KFILE_ERROR_FILE_INVALID, "KFileCloseFile - the file was not completely written - %s",
                      name.c_str());
        KFileArchive* held = archive;
        archive = nullptr;
        return ReleaseArchive(held) && complete;
    }

    // Where the top unit says whether every byte arrived.
    bool* WholeFlag() { return &whole; }

    // The writer's report: the stored data is complete.
    static void StoredSizeReport(void* context, uint32_t storedSize)
    {
        auto* self = static_cast<StoredFileCommitUnit*>(context);
        RegistryLock lock;
        BlockRecord& record = self->archive->blocks[self->blockIndex];
        record.storedSize = storedSize;
        if (self->archive->dataEnd != kKFileDataEndStale)
            self->archive->dataEnd = std::max(self->archive->dataEnd, record.offset + storedSize);
        self->storedSizeKnown = true;
    }

    static bool StoreCrc32(void* context, uint32_t crc32)
    {
        auto* self = static_cast<StoredFileCommitUnit*>(context);
        RegistryLock lock;
        self->archive->blocks[self->blockIndex].crc32 = crc32;
        return true;
    }

    static bool StoreMd5(void* context, const uint8_t* md5)
    {
        auto* self = static_cast<StoredFileCommitUnit*>(context);
        RegistryLock lock;
        std::memcpy(self->archive->blocks[self->blockIndex].md5, md5, 16);
        return true;
    }

private:
    // Under the registry lock.
    void Withdraw()
    {
        BlockRecord& record = archive->blocks[blockIndex];
        bool deleteMarker = false;
        const int64_t index = FindHashEntry(archive, name.c_str(), false, &deleteMarker);
        if (index >= 0 && archive->hashTable[size_t(index)].blockIndex == blockIndex)
            RemoveFileEntry(archive, name.c_str(), index);
        record.flags &= ~uint32_t(KEG_BLOCK_EXISTS);
        archive->dataEnd = kKFileDataEndStale;
    }

    KFileArchive* archive;
    std::string name;
    uint32_t blockIndex;
    bool pending;          // the stored size comes from the writer
    bool storedSizeKnown;
    bool whole = false;
};

// True when a new file's bytes go to the archive as they are written, its stored size known at
// once: an empty file, a plain one, and a single unit without compression candidates (stored raw,
// no writer needed).
bool StoredAsWritten(uint64_t size, uint32_t flags, const std::vector<KFileCompressionMethod>& methods)
{
    return size == 0 || (flags & kBlockExpandMask) == 0 || ((flags & KEG_BLOCK_SINGLE_UNIT) && methods.empty());
}

StoredFileWriteUnit* BuildWriteStack(KFileArchive* archive, const char* name, uint32_t blockIndex, uint64_t size,
                                     uint32_t flags, uint32_t checksumFlags,
                                     const std::vector<KFileCompressionMethod>& methods)
{
    const BlockRecord& record = archive->blocks[blockIndex];
    const bool plain = StoredAsWritten(size, flags, methods);
    const bool single = (flags & KEG_BLOCK_SINGLE_UNIT) != 0;
    const bool withMd5 = (checksumFlags & KFILE_CHECKSUM_MD5) != 0;
    const bool withCrc = (checksumFlags & KFILE_CHECKSUM_CRC32) != 0;

    IOUnitContainer block = IOUnitContainer::AllocBlock({sizeof(IORangeUnit), sizeof(StoredFileCommitUnit),
                                                         !plain ? sizeof(SectorWriteUnit) : 0,
                                                         withMd5 ? sizeof(IOMd5Unit) : 0,
                                                         withCrc ? sizeof(IOCrc32Unit) : 0,
                                                         sizeof(StoredFileWriteUnit)});
    void* const blockStart = block.next;
    IOUnit::AddRef(archive->unit);
    const uint64_t end = plain || single ? record.offset + size : record.offset + 0xFFFFFFFFull;
    IOUnit* unit = IORangeUnit::Create(&block, record.offset, end, archive->unit);
    if (!unit) {
        IOUnitContainer::Free(blockStart);
        return nullptr;
    }
    auto* commit = IOUnitContainer::New<StoredFileCommitUnit>(&block, unit, archive, name, blockIndex, plain);
    unit = commit;
    if (!plain) {
        SectorWriteUnit* writer = nullptr;
        unit = single ? SectorWriteUnit::Create(&block, methods, uint32_t(size), &StoredFileCommitUnit::StoredSizeReport,
                                                &writer, unit)
                      : SectorWriteUnit::Create(&block, methods, uint32_t(size), archive->sectorSize,
                                                &StoredFileCommitUnit::StoredSizeReport, &writer, unit);
        if (writer)
            writer->SetContext(commit);
    }
    IOChecksumUnit* md5Unit = nullptr;
    IOChecksumUnit* crcUnit = nullptr;
    if (unit && withMd5)
        unit = IOMd5Unit::Create(&block, size, &StoredFileCommitUnit::StoreMd5, false, &md5Unit, unit);
    if (unit && withCrc)
        unit = IOCrc32Unit::Create(&block, size, &StoredFileCommitUnit::StoreCrc32, false, &crcUnit, unit);
    if (unit && !plain)
        unit = single ? PushAlignForSectors(uint32_t(size), false, false, false, unit)
                      : PushAlignForSectors(archive->sectorSize, true, true, false, unit);
    if (!unit)
        return nullptr;
    if (md5Unit)
        md5Unit->SetContext(commit);
    if (crcUnit)
        crcUnit->SetContext(commit);
    return IOUnitContainer::New<StoredFileWriteUnit>(&block, unit, archive, name, blockIndex, size,
                                                     commit->WholeFlag());
}

// ---- loose files ------------------------------------------------------------------------------

LooseFileUnit* OpenLooseFile(const std::string& path, const char* name, KFileArchive* archive, uint32_t fileFlags)
{
    IOUnit* file = IOFileUnit::Create(path.c_str(), fileFlags);
    if (!file)
        return nullptr;
    return IOUnitContainer::New<LooseFileUnit>(nullptr, file, archive, name, path.c_str());
}

LooseFileUnit* CreateLooseFile(const std::string& path, const char* name, KFileArchive* archive, uint32_t createFlags)
{
    char folder[kKFilePathBufferSize];
    Path::Split(path.c_str(), folder, sizeof folder, nullptr, 0);
    if (folder[0])
        File::CreateDirectory(folder, 1);
    LooseFileUnit* unit = OpenLooseFile(path, name, archive, (createFlags & KFILE_CREATE_REPLACE) ? 0x407 : 0xC07);
    if (!unit)
        SetLastError(KFILE_ERROR_FILE_INVALID);
    return unit;
}

bool HasLineEnd(const char* name) { return std::strchr(name, '\r') || std::strchr(name, '\n'); }

// The first empty or deleted entry from the name's home slot, or -1.
int64_t FreeEntry(const KFileArchive* archive, const char* name)
{
    const uint32_t count = uint32_t(archive->hashTable.size());
    if (count == 0)
        return -1;
    const uint32_t mask = count - 1;
    uint32_t slot = HashString(name, kHashHomeSlot) & mask;
    for (uint32_t step = 0; step < count; ++step, slot = (slot + 1) & mask)
        if (!archive->hashTable[slot].IsUsed())
            return slot;
    return -1;
}

// The stored form can hold at most 2^32 - 1 bytes, the sector table and checksums included.
bool StoredSizeFits(uint64_t size, uint32_t flags, uint32_t sectorSize)
{
    if (size > 0xFFFFFFFFull)
        return false;
    if (size == 0 || (flags & kBlockExpandMask) == 0 || (flags & KEG_BLOCK_SINGLE_UNIT))
        return true;
    const uint64_t sectors = (size + sectorSize - 1) / sectorSize;
    return size + 8 * (sectors + 2) + 1 <= 0xFFFFFFFFull;
}

// Steps of KFileCreateFile for an archive file, under its mutex and the registry lock. A file it
// replaces is removed only once nothing can refuse the new one any more, so that a refused
// replacement leaves the old file in place.
StoredFileWriteUnit* CreateStoredFile(KFileArchive* archive, const char* prefixed, uint64_t size, uint32_t createFlags)
{
    RegistryLock lock;
    PrepareArchiveForWrite(archive);
    char name[kKFileNameBufferSize];
    ToStoredName(prefixed, name, sizeof name);

    bool deleteMarker = false;
    int64_t replaced = -1;
    if (createFlags & KFILE_CREATE_REPLACE) {
        replaced = FindHashEntry(archive, name, true, &deleteMarker);
        createFlags &= ~uint32_t(KFILE_CREATE_REPLACE);
    } else if (FindHashEntry(archive, name, false, &deleteMarker) >= 0) {
        return nullptr;
    }
    const HashEntry oldEntry = replaced >= 0 ? archive->hashTable[size_t(replaced)] : HashEntry();
    const bool oldRecord = replaced >= 0 && oldEntry.blockIndex < archive->blocks.size();

    // A compressed file's stored size is known only when its writer finishes; until then nothing
    // else may claim the space after the data end.
    if (archive->pendingWriters > 0) {
        PostError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - another compressed file is still being written - %s",
                  name);
        return nullptr;
    }
    // The writer never enciphers: a key bit would make the stored bytes unreadable.
    const uint32_t flags = createFlags & ~uint32_t(KFILE_CREATE_REPLACE | KFILE_CREATE_ON_DISK | kBlockKeyMask);
    if (!StoredSizeFits(size, flags, archive->sectorSize)) {
        PostError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - the file is too large - %s", name);
        return nullptr;
    }

    // Where the new file goes once the old one is gone.
    const uint64_t dataEnd = oldRecord ? DataEndWithout(archive, oldEntry.blockIndex) : GetArchiveDataEnd(archive);
    const bool full = archive->header.formatVersion == 0
                          ? dataEnd + size + (size / (archive->sectorSize / 4) + 8) +
                                    49ull * archive->blocks.size() + 16ull * archive->hashTable.size() +
                                    262ull * archive->nameCache.size() + 65536 >=
                                (1ull << 32)
                          : dataEnd - archive->headerPosition + size >= (1ull << 48);
    if (full) {
        PostError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - the archive is full - %s", name);
        return nullptr;
    }

    // The old entry's place will be free; without one the table must grow first.
    if (replaced < 0 && FreeEntry(archive, name) < 0) {
        const uint32_t grown = std::max<uint32_t>(uint32_t(archive->hashTable.size()) * 2, 65536);
        if (grown > 0xFFFFF)
            DebugPrintf("KFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (!ResizeHashTable(archive, grown) || FreeEntry(archive, name) < 0) {
            DebugPrintf("KFileCreateFile: unable to insert an entry into the hash table!\n");
            return nullptr;
        }
    }

    // Nothing refuses the file any more.
    const uint32_t oldFlags = oldRecord ? archive->blocks[oldEntry.blockIndex].flags : 0;
    if (replaced >= 0)
        RemoveFileEntry(archive, name, replaced);
    const int64_t slot = FreeEntry(archive, name);
    BlockRecord record;
    record.offset = dataEnd;
    record.fileSize = uint32_t(size);
    record.flags = flags | KEG_BLOCK_EXISTS;
    if ((flags & KEG_BLOCK_COMPRESS) && !(flags & KEG_BLOCK_SINGLE_UNIT))
        record.flags |= KEG_BLOCK_SECTOR_CRC;
    const uint32_t index = uint32_t(archive->blocks.size());
    HashEntry& entry = archive->hashTable[size_t(slot)];
    entry.name1 = HashString(name, kHashName1);
    entry.name2 = HashString(name, kHashName2);
    entry.locale = archive->locale;
    entry.platform = archive->platform;
    entry.reserved = 0;
    entry.blockIndex = index;
    const bool plain = StoredAsWritten(size, flags, archive->compressionMethods);
    if (plain)
        record.storedSize = uint32_t(size);
    archive->blocks.push_back(record);
    if (plain && archive->dataEnd != kKFileDataEndStale)
        archive->dataEnd = std::max(archive->dataEnd, dataEnd + size);

    StoredFileWriteUnit* top =
        BuildWriteStack(archive, name, index, size, flags, archive->checksumFlags, archive->compressionMethods);
    if (!top) {
        // Nothing of a file that could not be made stays in the archive, and what it was to
        // replace comes back.
        RemoveFileEntry(archive, name, slot);
        if (archive->blocks.size() == index + 1u)
            archive->blocks.pop_back();
        if (replaced >= 0) {
            archive->hashTable[size_t(replaced)] = oldEntry;
            if (oldRecord)
                archive->blocks[oldEntry.blockIndex].flags = oldFlags;
            archive->nameCache[name] = true;
        }
        archive->dataEnd = kKFileDataEndStale;
        PostError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
        return nullptr;
    }
    archive->nameCache[name] = true;
    return top;
}

// ---- copies -----------------------------------------------------------------------------------

bool CopyFailed(uint32_t code, const char* print, const char* post)
{
    DebugPrintf("%s", print);
    PostError(code, "%s", post);
    return false;
}

// Releases a new copy that failed and takes it out of the target again; the copy's own failure is
// what the caller sees.
bool CopyDiscarded(KFileFileHandle copy, KFileArchiveHandle target, const char* name, uint32_t createFlags,
                   uint32_t code, const char* print, const char* post)
{
    KFileCloseFile(copy);
    KFileDeleteFile(target, name, (createFlags & KFILE_CREATE_ON_DISK) ? 9 : 0);
    return CopyFailed(code, print, post);
}

// Copies size bytes from source to copy at the same offsets.
bool CopyBytes(IOUnit* source, KFileFileHandle copy, uint64_t size, bool* readFailed)
{
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(size, kCopyChunk)));
    for (uint64_t offset = 0; offset < size;) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(size - offset, kCopyChunk));
        if (!source->Read(buffer.data(), offset, chunk, nullptr)) {
            *readFailed = true;
            return false;
        }
        if (!copy->Write(buffer.data(), offset, chunk)) {
            *readFailed = false;
            return false;
        }
        offset += chunk;
    }
    return true;
}

bool InternalCopyFileFast(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags)
{
    IOUnit* owner = source->GetOwnerIOUnit();
    if (!owner)
        return CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast: sourceFile->GetOwnerIOUnit() returned NULL\n",
                          "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    uint64_t stored = 0;
    if (!source->GetFileCompressedSize(&stored))
        return CopyFailed(KFILE_ERROR_INVALID_HANDLE,
                          "InternalCopyFileFast: sourceFile->GetFileCompressedSize() failed\n",
                          "InternalCopyFileFast - KFILE_ERROR_INVALID_HANDLE");
    const uint64_t start = source->GetFileArchiveOffset();
    IOUnit::AddRef(owner);
    IOUnit* range = IORangeUnit::Create(start, start + stored, owner);
    if (!range) {
        DebugPrintf("InternalCopyFileFast: IORangeUnit::Create(%lld, %lld) failed\n", (long long)start,
                    (long long)(start + stored));
        PostError(KFILE_ERROR_BAD_COPY_RANGE, "InternalCopyFileFast - KFILE_ERROR_BAD_COPY_RANGE");
        return false;
    }

    bool result = false;
    uint32_t savedChecksumFlags = 0;
    if (!KFileGetChecksumFlags(target, &savedChecksumFlags)) {
        CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast: KFileGetChecksumFlags() failed\n",
                   "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    } else if (!KFileSetChecksumFlags(target, 0)) {
        CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast: KFileSetChecksumFlags() failed\n",
                   "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    } else {
        KFileFileHandle copy = nullptr;
        const uint32_t plainFlags = createFlags & ~uint32_t(KEG_BLOCK_COMPRESS | KEG_BLOCK_SINGLE_UNIT);
        if (!KFileCreateFile(target, name, stored, plainFlags, &copy)) {
            CopyFailed(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileFast: KFileCreateFile() failed\n",
                       "InternalCopyFileFast - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        } else {
            // The copy takes over the source's description; its offset and stored size stay its own.
            if (auto* created = dynamic_cast<StoredFileUnit*>(copy)) {
                RegistryLock lock;
                const BlockRecord& src =
                    source->GetArchive()->blocks[static_cast<StoredFileUnit*>(source)->GetBlockIndex()];
                BlockRecord& dst = created->GetArchive()->blocks[created->GetBlockIndex()];
                dst.fileSize = src.fileSize;
                dst.crc32 = src.crc32;
                std::memcpy(dst.md5, src.md5, 16);
                dst.fileTime = src.fileTime;
                dst.flags = src.flags;
                dst.attributes = src.attributes;
            }
            bool readFailed = false;
            if (!CopyBytes(range, copy, stored, &readFailed)) {
                if (readFailed)
                    CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_READ_FAILED,
                                  "InternalCopyFileFast: Read() failed\n",
                                  "InternalCopyFileFast - KFILE_ERROR_COPY_READ_FAILED");
                else
                    CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_WRITE_FAILED,
                                  "InternalCopyFileFast: Write() failed\n",
                                  "InternalCopyFileFast - KFILE_ERROR_COPY_WRITE_FAILED");
            } else if (!KFileCloseFile(copy)) {
                CopyDiscarded(nullptr, target, name, createFlags, KFILE_ERROR_COPY_CLOSE_FAILED,
                              "InternalCopyFileFast: Release() failed\n",
                              "InternalCopyFileFast - KFILE_ERROR_COPY_CLOSE_FAILED");
            } else {
                result = true;
            }
        }
        KFileSetChecksumFlags(target, savedChecksumFlags);
    }
    IOUnit::Release(range);
    return result;
}

bool InternalCopyFileSlow(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags)
{
    uint64_t size = 0;
    if (!source->GetSize(&size) || size >= (1ull << 32)) {
        DebugPrintf("InternalCopyFileSlow: source file is too large\n");
        PostError(KFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    KFileFileHandle copy = nullptr;
    if (!KFileCreateFile(target, name, size, createFlags, &copy))
        return CopyFailed(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow: KFileCreateFile() failed\n",
                          "InternalCopyFileSlow - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    const uint64_t time = source->GetFileTime();
    if (!KFileSetFileTime(copy, uint32_t(time), uint32_t(time >> 32)))
        DebugPrintf("InternalCopyFileSlow: KFileSetFileTime() failed\n");
    bool readFailed = false;
    if (!CopyBytes(source, copy, size, &readFailed))
        return readFailed ? CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_READ_FAILED,
                                          "InternalCopyFileSlow: Read() failed\n",
                                          "InternalCopyFileSlow - KFILE_ERROR_COPY_READ_FAILED")
                          : CopyDiscarded(copy, target, name, createFlags, KFILE_ERROR_COPY_WRITE_FAILED,
                                          "InternalCopyFileSlow: Write() failed\n",
                                          "InternalCopyFileSlow - KFILE_ERROR_COPY_WRITE_FAILED");
    if (!KFileCloseFile(copy))
        return CopyDiscarded(nullptr, target, name, createFlags, KFILE_ERROR_COPY_CLOSE_FAILED,
                             "InternalCopyFileSlow: Release() failed\n",
                             "InternalCopyFileSlow - KFILE_ERROR_COPY_CLOSE_FAILED");
    return true;
}

} // namespace

// ---- hash entries -----------------------------------------------------------------------------

namespace Kegfile {

int64_t FindHashEntry(KFileArchive* archive, const char* name, bool neutralAllowed, bool* deleteMarker)
{
    RegistryLock lock;
    *deleteMarker = false;
    ReadArchiveTables(archive);
    const uint32_t count = uint32_t(archive->hashTable.size());
    if (count == 0)
        return -1;
    const uint32_t mask = count - 1;
    const uint32_t home = HashString(name, kHashHomeSlot) & mask;
    const uint32_t name1 = HashString(name, kHashName1);
    const uint32_t name2 = HashString(name, kHashName2);
    int64_t exact = -1, candidate = -1;
    uint32_t slot = home;
    do {
        const HashEntry& entry = archive->hashTable[slot];
        if (entry.IsEmpty())
            break;
        if (entry.name1 == name1 && entry.name2 == name2 && !entry.IsDeleted()) {
            if (entry.locale == archive->locale && entry.platform == archive->platform) {
                exact = slot;
                break;
            }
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

BlockRecord RecordCopy(KFileArchive* archive, uint32_t blockIndex)
{
    RegistryLock lock;
    return archive->blocks[blockIndex];
}

bool RemoveFileEntry(KFileArchive* archive, const char* name, int64_t hashIndex)
{
    RegistryLock lock;
    if (hashIndex < 0) {
        bool deleteMarker = false;
        hashIndex = FindHashEntry(archive, name, true, &deleteMarker);
        if (hashIndex < 0)
            return false;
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
    entry.blockIndex = archive->hashTable[next].IsEmpty() ? kHashEntryEmpty : kHashEntryDeleted;
    archive->dataEnd = kKFileDataEndStale;
    return true;
}

} // namespace Kegfile

// ---- the API ----------------------------------------------------------------------------------

uint32_t KFileOpenFileEx(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, KFileFileHandle* out)
{
    KFileFileHandle ignored;
    out = ClearedOut(out, &ignored);
    if (!name)
        name = "";

    Location at;
    uint32_t failure = 0;
    uint32_t result = 0;
    KFileFileHandle top = nullptr;
    {
        RegistryLock lock;
        switch (LocateFile(handle, name, lookupFlags, at)) {
        case KFILE_LOCATION_FOLDER:
        case KFILE_LOCATION_DISK: {
            const uint32_t fileFlags = (lookupFlags & KFILE_LOOKUP_DISK_WRITABLE) ? 0x1007 : 0x1005;
            top = OpenLooseFile(at.diskPath, name, at.code == KFILE_LOCATION_FOLDER ? at.owner : nullptr, fileFlags);
            failure = top ? 0u : uint32_t(KFILE_ERROR_FILE_NOT_FOUND);
            result = 2;
            break;
        }
        case KFILE_LOCATION_STORED: {
            KFileArchive* owner = at.owner;
            if (at.blockIndex >= owner->blocks.size() || !(owner->blocks[at.blockIndex].flags & KEG_BLOCK_EXISTS)) {
                failure = KFILE_ERROR_FILE_INVALID;
                break;
            }
            const BlockRecord& record = owner->blocks[at.blockIndex];
            if ((IsPlainBlock(record.flags) || record.fileSize == 0) && record.storedSize != record.fileSize) {
                failure = KFILE_ERROR_FILE_INVALID;
                break;
            }
            // The key comes from the last component, which a view's prefix does not change.
            top = BuildReadStack(owner, name, at.blockIndex);
            failure = top ? 0u : uint32_t(KFILE_ERROR_FILE_INVALID);
            result = 1;
            break;
        }
        default:
            failure = KFILE_ERROR_FILE_NOT_FOUND;
            break;
        }
    }
    if (at.owner) {
        KFileArchive* owner = at.owner;
        at.owner = nullptr;
        if (!ReleaseArchive(owner) && !failure)
            failure = KFILE_ERROR_DELETE_FAILED;
    }
    if (!failure && !top)
        failure = KFILE_ERROR_DELETE_FAILED;
    if (failure) {
        IOUnit::Release(top);
        PostError(failure, "KFileOpenFileEx - %s", name);
        return 0;
    }
    *out = top;
    return result;
}

bool KFileCloseFile(KFileFileHandle file) { return IOUnit::Release(file); }

bool KFileReadFile(KFileFileHandle file, void* buffer, uint32_t size, uint32_t* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    if (!file)
        return false;
    if (size == 0)
        return true;
    uint32_t got = 0;
    bool ok = file->Read(buffer, file->position, size, &got);
    if (!ok) {
        got = 0;
        ok = file->Read(buffer, file->position, size, &got);
    }
    if (!ok) {
        if (KFileArchive* archive = file->GetArchive())
            PostText("KFileReadFile - %s - %s", file->GetFilePath(), archive->name.c_str());
        else
            PostText("KFileReadFile - %s", file->GetFilePath());
        return false;
    }
    file->position += got;
    if (bytesRead)
        *bytesRead = got;
    if (got < size)
        SetLastError(KFILE_ERROR_READ_SHORT);
    return true;
}

bool KFileWriteFile(KFileFileHandle file, const void* buffer, uint32_t size)
{
    if (!file || !file->Write(buffer, file->position, size))
        return false;
    file->position += size;
    return true;
}

uint32_t KFileGetFileSize(KFileFileHandle file)
{
    uint64_t size = 0;
    return file && file->GetSize(&size) ? uint32_t(size) : 0xFFFFFFFFu;
}

uint32_t KFileGetFileCompressedSize(KFileFileHandle file)
{
    uint64_t size = 0;
    return file && file->GetFileCompressedSize(&size) ? uint32_t(size) : 0xFFFFFFFFu;
}

uint64_t KFileGetFileArchiveOffset(KFileFileHandle file) { return file ? file->GetFileArchiveOffset() : 0; }

bool KFileSetFileTime(KFileFileHandle file, uint32_t low, uint32_t high)
{
    auto* stored = dynamic_cast<StoredFileUnit*>(file);
    if (!stored || !stored->GetArchive())
        return false;
    KFileArchive* archive = stored->GetArchive();
    RegistryLock lock;
    PrepareArchiveForWrite(archive);
    archive->blocks[stored->GetBlockIndex()].fileTime = (uint64_t(high) << 32) | low;
    return true;
}

bool KFileCreateFile(KFileArchiveHandle handle, const char* name, uint64_t size, uint32_t createFlags,
                     KFileFileHandle* out)
{
    KFileFileHandle ignored;
    out = ClearedOut(out, &ignored);
    if (!name || HasLineEnd(name))
        return false;

    KFileArchive* archive = GetArchivePtr(handle, true);
    KFileFileHandle top = nullptr;
    {
        // A stored file is made under the registry lock, which comes before the archive's own as
        // everywhere: the write-back runs under the registry lock and creates files too.
        const bool stored =
            archive && !(createFlags & KFILE_CREATE_ON_DISK) && archive->TableOwner()->IsArchiveFile();
        RegistryLock registry(stored);
        ArchiveLock lock(archive);
        if (createFlags & KFILE_CREATE_ON_DISK) {
            char path[kKFilePathBufferSize];
            const bool fits = File::IsAbsolutePath(name)
                                  ? String::Copy(path, name, sizeof path) == String::Length(name)
                                  : JoinBasePath(name, path, sizeof path);
            if (fits)
                top = CreateLooseFile(path, name, archive, createFlags);
            else
                PostError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - the name is too long - %s", name);
        } else if (archive) {
            char prefixed[kKFileNameBufferSize];
            KFileArchive* target = archive->TableOwner();
            if (!JoinPrefix(archive->prefix, name, prefixed, sizeof prefixed)) {
                PostError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - the name is too long - %s", name);
            } else if (!target->IsArchiveFile()) {
                std::string path;
                if (FolderArchivePath(target, name, &path))
                    top = CreateLooseFile(path, name, target, createFlags);
                else
                    PostError(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - %s - %s",
                              Contain::RefusalText(Contain::CheckRelativeName(name)), name);
            } else {
                ArchiveLock targetLock(target != archive ? target : nullptr);
                top = CreateStoredFile(target, prefixed, size, createFlags);
            }
        }
    }
    if (archive)
        ReleaseArchive(archive);
    if (!top)
        return false;
    *out = top;
    return true;
}

bool KFileCreateDeleteMarker(KFileArchiveHandle handle, const char* name)
{
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    const bool archiveFile = archive->IsArchiveFile();
    ReleaseArchive(archive);
    if (!archiveFile)
        return false;
    KFileFileHandle marker = nullptr;
    if (!KFileCreateFile(handle, name, 0, 0, &marker))
        return false;
    const bool set = marker->SetDeleteMarker();
    return KFileCloseFile(marker) && set;
}

uint32_t KFileDeleteFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags)
{
    if ((!handle && !(lookupFlags & KFILE_LOOKUP_DISK_ONLY)) || (lookupFlags & KFILE_LOOKUP_DISK_NAME) || !name) {
        SetLastError(KFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    Location at;
    RegistryLock lock;
    switch (LocateFile(handle, name, lookupFlags, at)) {
    case KFILE_LOCATION_STORED: {
        char prefixed[kKFileNameBufferSize];
        // A removal is a change like any other: the archive must be written back at its close.
        if (!JoinPrefix(at.found->prefix, name, prefixed, sizeof prefixed) || !PrepareArchiveForWrite(at.owner) ||
            !RemoveFileEntry(at.owner, prefixed, at.hashIndex)) {
            SetLastError(KFILE_ERROR_DELETE_FAILED);
            return 0;
        }
        return 1;
    }
    case KFILE_LOCATION_FOLDER:
    case KFILE_LOCATION_DISK:
        if (!File::Delete(at.diskPath.c_str())) {
            SetLastError(KFILE_ERROR_DELETE_FAILED);
            return 0;
        }
        return 2;
    default:
        SetLastError(KFILE_ERROR_FILE_NOT_FOUND);
        return 0;
    }
}

uint32_t KFileLocateFile(KFileArchiveHandle handle, const char* name, uint32_t lookupFlags, KFileArchiveHandle* out)
{
    if (out)
        *out = nullptr;
    Location at;
    const uint32_t code = LocateFile(handle, name, lookupFlags, at);
    if (code == KFILE_LOCATION_DELETE_MARKER)
        return KFILE_LOCATION_NONE;
    if (out)
        *out = at.found;
    return code;
}

bool KFileIsDeleted(KFileArchiveHandle handle, const char* name)
{
    Location at;
    return LocateFile(handle, name, 0, at) == KFILE_LOCATION_DELETE_MARKER;
}

bool KFileCopyFile(KFileFileHandle source, KFileArchiveHandle target, const char* name, uint32_t createFlags)
{
    if (!source)
        return false;
    bool fast = false;
    if (!(createFlags & KFILE_CREATE_ON_DISK) && !source->IsEnciphered()) {
        KFileArchive* from = source->GetArchive();
        KFileArchive* to = GetArchivePtr(target, true);
        // Stored bytes are cut into the source archive's sectors: in an archive of another sector
        // size they would be read in the wrong pieces.
        fast = from && from->IsArchiveFile() && dynamic_cast<StoredFileUnit*>(source) && to && to->IsArchiveFile() &&
               from->TableOwner()->sectorSize == to->TableOwner()->sectorSize;
        if (to)
            ReleaseArchive(to);
    }
    return fast ? InternalCopyFileFast(source, target, name, createFlags)
                : InternalCopyFileSlow(source, target, name, createFlags);
}

bool KFileLoadFile(KFileArchiveHandle handle, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t lookupFlags)
{
    if (buffer)
        *buffer = nullptr;
    if (size)
        *size = 0;
    if (!buffer)
        return false;
    KFileFileHandle file = nullptr;
    if (!KFileOpenFileEx(handle, name, lookupFlags, &file))
        return false;
    const uint32_t fileSize = KFileGetFileSize(file);
    // Counted in 64 bits: the size and the extra bytes together must not wrap.
    const uint64_t total = uint64_t(fileSize) + extraBytes;
    if (fileSize == 0xFFFFFFFFu || total > 0xFFFFFFFFull) {
        KFileCloseFile(file);
        PostError(KFILE_ERROR_FILE_INVALID, "KFileLoadFile - %s", name);
        return false;
    }
    // The size is what the record claims: the buffer grows only with the bytes actually read.
    uint8_t* data = nullptr;
    bool refused = false;
    const auto grow = [&](uint64_t bytes) {
        void* grown = Memory::TryReallocate(data, size_t(bytes));
        refused = grown == nullptr;
        if (grown)
            data = static_cast<uint8_t*>(grown);
        return grown != nullptr;
    };
    const auto read = [&](uint64_t offset, uint32_t count) {
        uint32_t got = 0;
        return KFileReadFile(file, data + offset, count, &got) && got == count;
    };
    const bool loaded = Memory::FillGrowing(fileSize, grow, read) && grow(total ? total : 1);
    KFileCloseFile(file);
    if (!loaded) {
        Memory::FreeSimple(data);
        if (refused)
            PostError(KFILE_ERROR_FILE_INVALID, "KFileLoadFile - not enough memory for %llu bytes - %s",
                      (unsigned long long)total, name);
        return false;
    }
    std::memset(data + fileSize, 0, extraBytes);
    *buffer = data;
    if (size)
        *size = fileSize;
    return true;
}

bool KFileUnloadFile(void* buffer)
{
    Memory::FreeSimple(buffer);
    return true;
}
