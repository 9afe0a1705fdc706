// Finding the header, reading the tables, the first change and the write-back.
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/File.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using namespace Tarnwick;

namespace Kegfile {

namespace {

constexpr uint32_t kSearchStep = 512;
constexpr uint32_t kSearchRead = 4096;
// 512 << 15 is 16 MiB: larger sectors are not a sensible archive, and shifting further would
// overflow the sector size.
constexpr uint16_t kMaxSectorShift = 15;

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// True when [position, position + length) lies inside a unit of the given size.
bool FitsInUnit(uint64_t position, uint64_t length, uint64_t unitSize)
{
    return position <= unitSize && length <= unitSize - position;
}

// What a candidate says of itself, whatever the size of the unit: its header size suits its
// format and its sector size can be shifted.
bool HeaderShapeFits(const ArchiveHeader& h)
{
    const bool sizeFits = h.formatVersion == 0   ? h.headerSize == kHeaderSizeFormat0
                          : h.formatVersion == 1 ? h.headerSize == kHeaderSizeFormat1
                                                 : h.headerSize > 43;
    return sizeFits && h.sectorShift <= kMaxSectorShift;
}

// A candidate whose shape fits is accepted when its tables lie inside the unit: the archive end T
// is where its tables end, cut at the unit's end, and no table may pass it. A candidate whose
// tables only partly fit would open as an empty archive and hide whatever archive follows.
bool TablesFit(const ArchiveHeader& h, uint64_t position, uint64_t unitSize, uint64_t* archiveEnd)
{
    // Ends of the tables counted from H; everything in 64 bits, entry counts being 32-bit.
    const uint64_t hashEnd = h.HashTablePosition() + uint64_t(kHashEntrySize) * h.hashTableEntries;
    const uint64_t blockEnd = h.BlockTablePosition() + uint64_t(kBlockEntrySize) * h.blockTableEntries;
    const uint64_t extEnd = h.extBlockTableOffset + 2ull * h.blockTableEntries;
    const uint64_t end = std::min(position + std::max({hashEnd, blockEnd, extEnd}), unitSize);
    if (position + hashEnd > end || position + blockEnd > end ||
        (h.extBlockTableOffset != 0 && position + extEnd > end))
        return false;
    *archiveEnd = end;
    return true;
}

// Tables and "(attributes)" are read in pieces of this size (a multiple of every entry's size), so
// that reading them costs no more memory than what is kept of them.
constexpr uint32_t kTablePiece = 64 * 1024;

// Reads count entries of entrySize bytes at position, deciphered with the key when one is given,
// piece by piece, and hands each entry to take(index, bytes). False when they do not lie inside the
// archive's unit, or when a read fails (the file layer's code is then the archive's file error).
template <class Take>
bool ReadTable(KFileArchive* archive, uint64_t unitSize, uint64_t position, uint64_t count, uint32_t entrySize,
               const uint32_t* key, Take take)
{
    const uint64_t length = count * entrySize;
    if (!FitsInUnit(position, length, unitSize) || length > 0xFFFFFFFFull) return false;
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(length, kTablePiece)));
    TableDecipher cipher(key ? *key : 0);
    for (uint64_t done = 0; done < length;) {
        const uint32_t size = uint32_t(std::min<uint64_t>(piece.size(), length - done));
        if (!archive->unit->Read(piece.data(), position + done, size, nullptr)) {
            archive->fileError = File::GetLastError();
            return false;
        }
        if (key) cipher.Run(piece.data(), size);
        for (uint32_t at = 0; at < size; at += entrySize) take(size_t((done + at) / entrySize), piece.data() + at);
        done += size;
    }
    return true;
}

// Reads exactly size bytes of the file at its position; false on a failed or short read.
bool ReadExactly(KFileFileHandle file, uint8_t* buffer, uint32_t size)
{
    uint32_t got = 0;
    return KFileReadFile(file, buffer, size, &got) && got == size;
}

// Reads the column of count entries of entrySize bytes that starts at the file's position, piece by
// piece, handing each entry to take(index, bytes).
template <class Take>
bool ReadColumn(KFileFileHandle file, uint32_t count, uint32_t entrySize, std::vector<uint8_t>& piece, Take take)
{
    const uint64_t length = uint64_t(count) * entrySize;
    for (uint64_t done = 0; done < length;) {
        const uint32_t size = uint32_t(std::min<uint64_t>(piece.size(), length - done));
        if (!ReadExactly(file, piece.data(), size)) return false;
        for (uint32_t at = 0; at < size; at += entrySize) take(uint32_t((done + at) / entrySize), piece.data() + at);
        done += size;
    }
    return true;
}

// The CRC-32s, file times and MD5s of "(attributes)" into the records, column by column as the file
// holds them. A file that is not acceptable, or that cannot be read whole, leaves every record
// without them.
void ReadAttributes(KFileArchive* archive)
{
    KFileFileHandle file = nullptr;
    bool accepted = false;
    if (KFileOpenFileEx(archive, "(attributes)", KFILE_LOOKUP_ALL_ARCHIVES, &file) == 1) {
        const uint32_t records = uint32_t(archive->blocks.size());
        const uint32_t size = KFileGetFileSize(file);
        uint8_t head[kAttributesHeadSize];
        AttributesLayout layout;
        if (size != 0xFFFFFFFFu && size >= kAttributesHeadSize && size <= MaxAttributesSize(records) &&
            ReadExactly(file, head, sizeof head) && CheckAttributes(head, size, records, &layout)) {
            std::vector<uint8_t> piece(size_t(std::min<uint64_t>(size, kTablePiece)));
            accepted = (!layout.crcAt ||
                        ReadColumn(file, records, 4, piece,
                                   [&](uint32_t i, const uint8_t* at) { archive->blocks[i].crc32 = LoadLE32(at); })) &&
                       (!layout.timeAt ||
                        ReadColumn(file, records, 8, piece,
                                   [&](uint32_t i, const uint8_t* at) { archive->SetFileTime(i, LoadLE64(at)); })) &&
                       (!layout.md5At || ReadColumn(file, records, 16, piece,
                                                    [&](uint32_t i, const uint8_t* at) { archive->SetMd5(i, at); }));
            if (!accepted) {
                for (BlockRecord& record : archive->blocks) record.crc32 = 0;
                archive->extras.clear();
            }
        }
    }
    KFileCloseFile(file);
    if (!accepted) DebugPrintf("Unable to read extra attributes: \"%s\"\n", archive->name.c_str());
}

void ReadTablesOnce(KFileArchive* archive)
{
    const ArchiveHeader& h = archive->header;
    const uint64_t base = archive->headerPosition;
    uint64_t unitSize = 0;
    if (!archive->unit || !archive->unit->GetSize(&unitSize)) unitSize = 0;

    // Every count and offset comes from the file: a table must lie inside the unit before it is
    // allocated or read, so that a damaged header costs neither memory nor a read out of bounds.
    const uint64_t hashCount = h.hashTableEntries;
    const uint64_t hashPosition = base + h.HashTablePosition();
    std::vector<HashEntry> hashTable;
    if (IsPowerOfTwo(hashCount) && FitsInUnit(hashPosition, hashCount * kHashEntrySize, unitSize))
        hashTable.resize(static_cast<size_t>(hashCount));
    if (hashTable.empty() || !ReadTable(archive, unitSize, hashPosition, hashCount, kHashEntrySize,
                                        &GetKegConstants().hashTableKey, [&](size_t i, const uint8_t* at) {
                                            hashTable[i] = ParseHashEntry(at);
                                            hashTable[i].reserved = 0;
                                        })) {
        DebugPrintf("Unable to read archive hash table: \"%s\"\n", archive->name.c_str());
        ResetHashTable(archive, 1);
        return;
    }

    const uint64_t blockCount = h.blockTableEntries;
    const uint64_t blockPosition = base + h.BlockTablePosition();
    std::deque<BlockRecord> blocks;
    if (FitsInUnit(blockPosition, blockCount * kBlockEntrySize, unitSize))
        blocks.resize(static_cast<size_t>(blockCount));
    if (blocks.size() != blockCount || !ReadTable(archive, unitSize, blockPosition, blockCount, kBlockEntrySize,
                                                  &GetKegConstants().blockTableKey, [&](size_t i, const uint8_t* at) {
                                                      const BlockEntry entry = ParseBlockEntry(at);
                                                      blocks[i].offset = base + entry.offset;
                                                      blocks[i].storedSize = entry.storedSize;
                                                      blocks[i].fileSize = entry.fileSize;
                                                      blocks[i].flags = entry.flags;
                                                  })) {
        DebugPrintf("Unable to read archive block table: \"%s\"\n", archive->name.c_str());
        ResetHashTable(archive, 1);
        return;
    }

    if (h.extBlockTableOffset != 0 &&
        !ReadTable(archive, unitSize, base + h.extBlockTableOffset, blockCount, 2, nullptr,
                   [&](size_t i, const uint8_t* at) { blocks[i].offset += uint64_t(LoadLE16(at)) << 32; })) {
        DebugPrintf("Unable to read extended block table: \"%s\"\n", archive->name.c_str());
        ResetHashTable(archive, 1);
        return;
    }

    // A record whose data would pass the end of the unit cannot be read: it is not taken as a
    // file, and its bogus extent does not move the data end.
    for (BlockRecord& record : blocks)
        if (!FitsInUnit(record.offset, record.storedSize, unitSize)) record.flags &= ~uint32_t(KEG_BLOCK_EXISTS);

    archive->hashTable = std::move(hashTable);
    archive->blocks = std::move(blocks);
    archive->extras.clear();

    ReadAttributes(archive);
}

}  // namespace

// ---- the header -------------------------------------------------------------------------------

HeaderSearch FindArchiveHeader(KFileArchive* archive, bool atStart)
{
    IOUnit* unit = archive->unit;
    uint64_t unitSize = 0;
    if (!unit->GetSize(&unitSize)) return HeaderSearch::NoSize;

    uint8_t buffer[kSearchRead];
    uint64_t bufferStart = 0;
    uint32_t bufferLength = 0;
    uint64_t position = 0;
    for (;;) {
        // A candidate is only examined when all its 44 bytes were read.
        if (position < bufferStart || position + kHeaderSizeFormat1 > bufferStart + bufferLength) {
            uint32_t got = 0;
            if (!unit->Read(buffer, position, kSearchRead, &got)) {
                if (ErrorStack::HasSource(File::GetErrorStack(), File::kSourceTransport))
                    return HeaderSearch::HttpError;
                // Reaching the end is how a file that is not an archive ends the search; any
                // other failure is why the search could not go on.
                if (File::GetLastError() != File::kErrorEndOfFile) archive->fileError = File::GetLastError();
                got = 0;
            }
            bufferStart = position;
            bufferLength = got;
            if (got < kHeaderSizeFormat1) return HeaderSearch::NotArchive;
        }
        if (position + kHeaderSizeFormat1 >= unitSize) return HeaderSearch::NotArchive;

        const uint8_t* at = buffer + (position - bufferStart);
        UserDataHeader userData;
        if (ParseUserDataHeader(at, userData)) {
            // An offset of 0 would never move the search on.
            if (userData.headerOffset == 0) return HeaderSearch::NotArchive;
            archive->userDataPosition = position + kUserDataHeaderSize;
            archive->userDataSize = userData.userDataSize;
            position += userData.headerOffset;
            continue;
        }
        ArchiveHeader header;
        uint64_t archiveEnd = 0;
        if (ParseArchiveHeader(at, header) && HeaderShapeFits(header)) {
            if (TablesFit(header, position, unitSize, &archiveEnd)) {
                archive->header = header;
                archive->headerPosition = position;
                archive->archiveEnd = archiveEnd;
                return HeaderSearch::Found;
            }
            // Passed over only because its tables do not fit (yet): growing the unit could make
            // it the header that opens.
            archive->staleHeaders.push_back(position);
        }
        if (atStart) return HeaderSearch::NotArchive;
        position += kSearchStep;
    }
}

// ---- tables -----------------------------------------------------------------------------------

void ReadArchiveTables(KFileArchive* archive)
{
    RegistryLock lock;
    if (archive->tablesLoaded || !archive->hashTable.empty()) return;
    AddArchiveRef(archive);
    ReadTablesOnce(archive);
    for (BlockRecord& record : archive->blocks) record.attributes = 0;
    archive->tablesLoaded = true;
    ReleaseArchive(archive);
}

uint64_t DataEndWithout(KFileArchive* archive, uint64_t leftOut)
{
    RegistryLock lock;
    uint64_t end = archive->headerPosition + kHeaderSizeFormat1;
    for (size_t i = 0; i < archive->blocks.size(); ++i) {
        const BlockRecord& record = archive->blocks[i];
        if ((record.flags & KEG_BLOCK_EXISTS) && i != leftOut) end = std::max(end, record.offset + record.storedSize);
    }
    return end;
}

uint64_t GetArchiveDataEnd(KFileArchive* archive)
{
    RegistryLock lock;
    if (archive->dataEnd == kKFileDataEndStale) archive->dataEnd = DataEndWithout(archive, ~uint64_t(0));
    return archive->dataEnd;
}

void ResetHashTable(KFileArchive* archive, uint32_t entries)
{
    RegistryLock lock;
    archive->blocks.clear();
    archive->extras.clear();
    archive->header.blockTableEntries = 0;
    archive->hashTable.assign(entries, HashEntry());
    archive->header.hashTableEntries = entries;
    archive->tablesLoaded = true;
}

bool ResizeHashTable(KFileArchive* archive, uint32_t entries)
{
    RegistryLock lock;
    // The old entries hold only hashes: each is placed again through its name, so every stored
    // file must be named.
    const bool complete = CheckListfile(archive);
    std::vector<std::pair<uint64_t, std::string>> identities;
    if (complete)
        for (const auto& item : archive->nameCache)
            identities.emplace_back(HashFileName64(item.first.c_str()), item.first);
    ReleaseNameCache(archive);
    if (!complete || !IsPowerOfTwo(entries)) return false;
    std::sort(identities.begin(), identities.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const uint32_t mask = entries - 1;
    std::vector<HashEntry> table(entries);
    for (const HashEntry& entry : archive->hashTable) {
        if (!entry.IsUsed()) continue;
        const uint64_t identity = (uint64_t(entry.name2) << 32) | entry.name1;
        auto found = std::lower_bound(identities.begin(), identities.end(), identity,
                                      [](const auto& item, uint64_t value) { return item.first < value; });
        if (found == identities.end() || found->first != identity) return false;
        uint32_t slot = HashString(found->second.c_str(), kHashHomeSlot) & mask;
        uint32_t steps = 0;
        while (!table[slot].IsEmpty() && steps < entries) {
            slot = (slot + 1) & mask;
            ++steps;
        }
        if (steps == entries) return false;
        table[slot] = entry;
    }
    archive->hashTable = std::move(table);
    archive->header.hashTableEntries = entries;
    return true;
}

bool PrepareArchiveForWrite(KFileArchive* archive)
{
    RegistryLock lock;
    if (!archive->IsArchiveFile() || archive->writeCallback) return true;
    archive->dataEnd = kKFileDataEndStale;
    CheckListfile(archive);  // held until the write-back gives it back
    for (const char* special : {"(listfile)", "(signature)", "(attributes)"}) RemoveFileEntry(archive, special, -1);
    // Until the write-back rewrites the header the file is no archive: a run that ends before its
    // last release leaves a file that does not open, rather than tables that lie.
    const uint8_t zeros[4] = {};
    archive->unit->Write(zeros, archive->headerPosition, sizeof zeros);
    // The archive will grow, and the search meets these candidates before its header: once their
    // tables fit they would open in its place. They are no archive now and must never become one.
    for (uint64_t position : archive->staleHeaders) {
        uint8_t magic[4] = {};
        if (archive->unit->Read(magic, position, sizeof magic, nullptr) &&
            std::memcmp(magic, kArchiveMagic, sizeof magic) == 0 &&
            !archive->unit->Write(zeros, position, sizeof zeros))
            DebugPrintf("PrepareArchiveForWrite: unable to clear the stale header at %llu of \"%s\"\n",
                        (unsigned long long)position, archive->name.c_str());
    }
    archive->staleHeaders.clear();
    archive->writeCallback = &WriteArchiveChanges;
    return true;
}

// ---- write-back -------------------------------------------------------------------------------

namespace {

struct Piece {
    const void* data;
    size_t size;
    const char* failure;  // printed when its write fails
};

// Creates one of the special files with the pieces written one after another. An empty piece is
// not written, but the file is made all the same.
bool WriteSpecialFile(KFileArchive* archive, const char* name, std::initializer_list<Piece> pieces,
                      const char* creating, const char* closing)
{
    uint64_t size = 0;
    for (const Piece& piece : pieces) size += piece.size;
    // Compressed sectored files (an empty one has no stored bytes at all).
    const uint32_t flags = KEG_BLOCK_COMPRESS;
    KFileFileHandle file = nullptr;
    if (!KFileCreateFile(archive, name, size, flags, &file)) {
        DebugPrintf("%s", creating);
        return false;
    }
    bool ok = true;
    for (const Piece& piece : pieces)
        if (piece.size && !KFileWriteFile(file, piece.data, uint32_t(piece.size))) {
            DebugPrintf("%s", piece.failure);
            ok = false;
        }
    if (!KFileCloseFile(file)) {
        DebugPrintf("%s", closing);
        ok = false;
    }
    return ok;
}

bool WriteListfile(KFileArchive* archive)
{
    std::string text;
    for (const auto& item : archive->nameCache)
        if (item.second) {
            text += item.first;
            text += "\r\n";
        }
    return WriteSpecialFile(
        archive, "(listfile)", {{text.data(), text.size(), "*** WriteArchiveChanges: writing listfile failed\n"}},
        "*** WriteArchiveChanges: creating listfile failed\n", "*** WriteArchiveChanges: closing listfile failed\n");
}

bool WriteAttributesFile(KFileArchive* archive)
{
    // The file's own entry will be the last record; it holds zeros.
    const size_t n = archive->blocks.size() + 1;
    std::vector<uint8_t> head(8), crcs(4 * n), times(8 * n), md5s(16 * n);
    StoreLE32(head.data(), kAttributesVersion);
    StoreLE32(head.data() + 4, KEG_ATTRIBUTE_CRC32 | KEG_ATTRIBUTE_FILETIME | KEG_ATTRIBUTE_MD5);
    for (size_t i = 0; i + 1 < n; ++i) {
        StoreLE32(crcs.data() + 4 * i, archive->blocks[i].crc32);
        StoreLE64(times.data() + 8 * i, archive->FileTimeOf(i));
        std::memcpy(md5s.data() + 16 * i, archive->Md5Of(i), 16);
    }
    return WriteSpecialFile(
        archive, "(attributes)",
        {{head.data(), head.size(), "*** WriteArchiveChanges: writing attributes file header failed\n"},
         {crcs.data(), crcs.size(), "*** WriteArchiveChanges: writing attributes file CRC block failed\n"},
         {times.data(), times.size(), "*** WriteArchiveChanges: writing attributes file time block failed\n"},
         {md5s.data(), md5s.size(), "*** WriteArchiveChanges: writing attributes file MD5 block failed\n"}},
        "*** WriteArchiveChanges: creating attributes file failed\n",
        "*** WriteArchiveChanges: closing attributes file failed\n");
}

// Drops the records of removed files, keeping the order of the others, and points every hash
// entry at its record's new index. An entry whose record is gone, or that names a record the
// table never had, would otherwise name some other file after the move: it becomes deleted.
void CompactRecords(KFileArchive* archive)
{
    const size_t count = archive->blocks.size();
    std::vector<uint32_t> newIndex(count, kHashEntryDeleted);
    std::deque<BlockRecord> kept;
    std::deque<RecordExtras> keptExtras;
    for (size_t i = 0; i < count; ++i)
        if (archive->blocks[i].flags & KEG_BLOCK_EXISTS) {
            newIndex[i] = uint32_t(kept.size());
            kept.push_back(archive->blocks[i]);
            if (i < archive->extras.size()) {
                keptExtras.resize(kept.size());
                keptExtras.back() = archive->extras[i];
            }
        }
    for (HashEntry& entry : archive->hashTable)
        if (entry.IsUsed())
            entry.blockIndex = entry.blockIndex < count ? newIndex[entry.blockIndex] : kHashEntryDeleted;
    archive->blocks = std::move(kept);
    archive->extras = std::move(keptExtras);
    archive->dataEnd = kKFileDataEndStale;
}

bool WriteAt(KFileArchive* archive, const std::vector<uint8_t>& bytes, uint64_t position, const char* failure)
{
    if (bytes.empty() || archive->unit->Write(bytes.data(), position, uint32_t(bytes.size()))) return true;
    DebugPrintf("%s", failure);
    return false;
}

}  // namespace

bool WriteArchiveChanges(KFileArchive* archive)
{
    RegistryLock lock;
    bool result = true;
    archive->locale = 0;
    archive->platform = 0;
    archive->checksumFlags = KFILE_CHECKSUM_CRC32;

    CompactRecords(archive);
    result &= WriteListfile(archive);
    result &= WriteAttributesFile(archive);
    ResizeHashTable(archive, WriteBackHashTableSize(uint32_t(archive->blocks.size())));

    const uint64_t base = archive->headerPosition;
    const uint64_t dataEnd = GetArchiveDataEnd(archive);
    std::vector<uint8_t> hashBytes(archive->hashTable.size() * kHashEntrySize);
    for (size_t i = 0; i < archive->hashTable.size(); ++i)
        StoreHashEntry(archive->hashTable[i], hashBytes.data() + i * kHashEntrySize);
    EncipherTable(hashBytes.data(), hashBytes.size(), GetKegConstants().hashTableKey);
    result &= WriteAt(archive, hashBytes, dataEnd, "*** WriteArchiveChanges: writing hash table failed\n");

    const uint64_t blockPosition = dataEnd + hashBytes.size();
    std::vector<uint8_t> blockBytes(archive->blocks.size() * kBlockEntrySize);
    std::vector<uint8_t> extBytes(archive->blocks.size() * 2);
    bool needsExt = false;
    for (size_t i = 0; i < archive->blocks.size(); ++i) {
        const BlockRecord& record = archive->blocks[i];
        const uint64_t offset = record.offset - base;
        BlockEntry entry;
        entry.offset = uint32_t(offset);
        entry.storedSize = record.storedSize;
        entry.fileSize = record.fileSize;
        entry.flags = record.flags;
        StoreBlockEntry(entry, blockBytes.data() + i * kBlockEntrySize);
        StoreLE16(extBytes.data() + 2 * i, uint16_t(offset >> 32));
        needsExt |= (offset >> 32) != 0;
    }
    EncipherTable(blockBytes.data(), blockBytes.size(), GetKegConstants().blockTableKey);
    result &= WriteAt(archive, blockBytes, blockPosition, "*** WriteArchiveChanges: writing block table failed\n");

    ArchiveHeader& h = archive->header;
    uint64_t end = blockPosition + blockBytes.size();
    h.extBlockTableOffset = 0;
    if (h.formatVersion >= 1 && needsExt) {
        result &= WriteAt(archive, extBytes, end, "*** WriteArchiveChanges: writing extended block table failed\n");
        h.extBlockTableOffset = end - base;
        end += extBytes.size();
    }

    h.headerSize = h.formatVersion == 0 ? kHeaderSizeFormat0 : kHeaderSizeFormat1;
    h.archiveSize = uint32_t(end - base);
    uint16_t shift = 0;
    while ((512u << shift) < archive->sectorSize && shift < kMaxSectorShift) ++shift;
    h.sectorShift = shift;
    h.hashTableOffset = uint32_t(dataEnd - base);
    h.blockTableOffset = uint32_t(blockPosition - base);
    h.hashTableOffsetHigh = h.formatVersion == 0 ? 0 : uint16_t((dataEnd - base) >> 32);
    h.blockTableOffsetHigh = h.formatVersion == 0 ? 0 : uint16_t((blockPosition - base) >> 32);
    h.hashTableEntries = uint32_t(archive->hashTable.size());
    h.blockTableEntries = uint32_t(archive->blocks.size());
    uint8_t headerBytes[kHeaderSizeFormat1];
    const uint32_t headerLength = StoreArchiveHeader(h, headerBytes);
    if (!archive->unit->Write(headerBytes, base, headerLength)) {
        DebugPrintf("*** WriteArchiveChanges: writing archive header failed\n");
        result = false;
    }

    archive->unit->SetSize(end);
    if (!archive->unit->Flush()) {
        DebugPrintf("*** WriteArchiveChanges: flushing archive failed\n");
        result = false;
    }

    ReleaseNameCache(archive);
    if (archive->nameCacheUses >= 1) DebugPrintf("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    return result;
}

}  // namespace Kegfile
