// A new stored file: its place in the archive's tables, its write stack, and the commit unit that
// publishes the file only once every byte arrived.
#include "Source/Packages/IOUnit/IOChecksumUnit.h"
#include "Source/Packages/IOUnit/IORangeUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFileFiles.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/SectorUnits.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Tarnwick;
using namespace Kegfile;

namespace {

// Sits on the range unit over a new file's stored data, below every other unit of its stack, so
// that it finishes last: by then the top unit has said whether every byte arrived, and the writer
// has reported the stored size. A file that is not complete is taken out of the archive again, so
// the write-back never publishes it.
class StoredFileCommitUnit final : public IOUnitOfType<kArchivedFileUnitType> {
public:
    StoredFileCommitUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name, uint32_t blockIndex,
                         bool storedSizeKnown)
        : IOUnitOfType(owns, parent), archive(archive), name(name), blockIndex(blockIndex), pending(!storedSizeKnown),
          storedSizeKnown(storedSizeKnown)
    {
        AddArchiveRef(archive);
        if (!pending) return;
        RegistryLock lock;
        ++archive->pendingWriters;
    }

    bool Finish() override
    {
        bool complete;
        {
            RegistryLock lock;
            if (pending) --archive->pendingWriters;
            complete = whole && storedSizeKnown;
            if (!complete) Withdraw();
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
        self->archive->SetMd5(self->blockIndex, md5);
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
    bool pending;  // the stored size comes from the writer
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

    IOUnitContainer block = IOUnitContainer::AllocBlock(
        {sizeof(IORangeUnit), sizeof(StoredFileCommitUnit), !plain ? sizeof(SectorWriteUnit) : 0,
         withMd5 ? sizeof(IOMd5Unit) : 0, withCrc ? sizeof(IOCrc32Unit) : 0, sizeof(StoredFileWriteUnit)});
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
        unit = single ? SectorWriteUnit::Create(&block, methods, uint32_t(size),
                                                &StoredFileCommitUnit::StoredSizeReport, &writer, unit)
                      : SectorWriteUnit::Create(&block, methods, uint32_t(size), archive->sectorSize,
                                                &StoredFileCommitUnit::StoredSizeReport, &writer, unit);
        if (writer) writer->SetContext(commit);
    }
    IOChecksumUnit* md5Unit = nullptr;
    IOChecksumUnit* crcUnit = nullptr;
    if (unit && withMd5) unit = IOMd5Unit::Create(&block, size, &StoredFileCommitUnit::StoreMd5, false, &md5Unit, unit);
    if (unit && withCrc)
        unit = IOCrc32Unit::Create(&block, size, &StoredFileCommitUnit::StoreCrc32, false, &crcUnit, unit);
    if (unit && !plain)
        unit = single ? PushAlignForSectors(uint32_t(size), false, false, false, unit)
                      : PushAlignForSectors(archive->sectorSize, true, true, false, unit);
    if (!unit) return nullptr;
    if (md5Unit) md5Unit->SetContext(commit);
    if (crcUnit) crcUnit->SetContext(commit);
    return IOUnitContainer::New<StoredFileWriteUnit>(&block, unit, archive, name, blockIndex, size,
                                                     commit->WholeFlag());
}

// The first empty or deleted entry from the name's home slot, or -1.
int64_t FreeEntry(const KFileArchive* archive, const char* name)
{
    const uint32_t count = uint32_t(archive->hashTable.size());
    if (count == 0) return -1;
    const uint32_t mask = count - 1;
    uint32_t slot = HashString(name, kHashHomeSlot) & mask;
    for (uint32_t step = 0; step < count; ++step, slot = (slot + 1) & mask)
        if (!archive->hashTable[slot].IsUsed()) return slot;
    return -1;
}

// The stored form can hold at most 2^32 - 1 bytes, the sector table and checksums included.
bool StoredSizeFits(uint64_t size, uint32_t flags, uint32_t sectorSize)
{
    if (size > 0xFFFFFFFFull) return false;
    if (size == 0 || (flags & kBlockExpandMask) == 0 || (flags & KEG_BLOCK_SINGLE_UNIT)) return true;
    const uint64_t sectors = (size + sectorSize - 1) / sectorSize;
    return size + 8 * (sectors + 2) + 1 <= 0xFFFFFFFFull;
}

}  // namespace

namespace Kegfile {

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
                          ? dataEnd + size + (size / (archive->sectorSize / 4) + 8) + 49ull * archive->blocks.size() +
                                    16ull * archive->hashTable.size() + 262ull * archive->nameCache.size() + 65536 >=
                                (1ull << 32)
                          : dataEnd - archive->headerPosition + size >= (1ull << 48);
    if (full) {
        PostError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - the archive is full - %s", name);
        return nullptr;
    }

    // The old entry's place will be free; without one the table must grow first.
    if (replaced < 0 && FreeEntry(archive, name) < 0) {
        const uint32_t grown = std::max<uint32_t>(uint32_t(archive->hashTable.size()) * 2, 65536);
        if (grown > 0xFFFFF) DebugPrintf("KFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (!ResizeHashTable(archive, grown) || FreeEntry(archive, name) < 0) {
            DebugPrintf("KFileCreateFile: unable to insert an entry into the hash table!\n");
            return nullptr;
        }
    }

    // Nothing refuses the file any more.
    const uint32_t oldFlags = oldRecord ? archive->blocks[oldEntry.blockIndex].flags : 0;
    if (replaced >= 0) RemoveFileEntry(archive, name, replaced);
    const int64_t slot = FreeEntry(archive, name);
    BlockRecord record;
    record.offset = dataEnd;
    record.fileSize = uint32_t(size);
    record.flags = flags | KEG_BLOCK_EXISTS;
    if ((flags & KEG_BLOCK_COMPRESS) && !(flags & KEG_BLOCK_SINGLE_UNIT)) record.flags |= KEG_BLOCK_SECTOR_CRC;
    const uint32_t index = uint32_t(archive->blocks.size());
    HashEntry& entry = archive->hashTable[size_t(slot)];
    entry.name1 = HashString(name, kHashName1);
    entry.name2 = HashString(name, kHashName2);
    entry.locale = archive->locale;
    entry.platform = archive->platform;
    entry.reserved = 0;
    entry.blockIndex = index;
    const bool plain = StoredAsWritten(size, flags, archive->compressionMethods);
    if (plain) record.storedSize = uint32_t(size);
    archive->blocks.push_back(record);
    archive->ClearExtras(index);
    if (plain && archive->dataEnd != kKFileDataEndStale) archive->dataEnd = std::max(archive->dataEnd, dataEnd + size);

    StoredFileWriteUnit* top =
        BuildWriteStack(archive, name, index, size, flags, archive->checksumFlags, archive->compressionMethods);
    if (!top) {
        // Nothing of a file that could not be made stays in the archive, and what it was to
        // replace comes back.
        RemoveFileEntry(archive, name, slot);
        if (archive->blocks.size() == index + 1u) archive->blocks.pop_back();
        if (replaced >= 0) {
            archive->hashTable[size_t(replaced)] = oldEntry;
            if (oldRecord) archive->blocks[oldEntry.blockIndex].flags = oldFlags;
            archive->nameCache[name] = true;
        }
        archive->dataEnd = kKFileDataEndStale;
        PostError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
        return nullptr;
    }
    archive->nameCache[name] = true;
    return top;
}

}  // namespace Kegfile
