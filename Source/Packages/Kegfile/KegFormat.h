// On-disk records of a KEG archive and the little-endian helpers that read and write them.
//
// Every field is read and written byte by byte in little-endian order; no record is ever copied
// into or out of memory as a packed struct. Offsets inside the format count from the archive
// header's position H; BlockRecord offsets in memory count from the start of the archive's unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/System/ByteOrder/ByteOrder.h"

namespace Kegfile {

// ---- little-endian helpers --------------------------------------------------------------------

using Tarnwick::LoadLE16;
using Tarnwick::LoadLE32;
using Tarnwick::LoadLE64;
using Tarnwick::StoreLE16;
using Tarnwick::StoreLE32;
using Tarnwick::StoreLE64;

// ---- magic values and sizes -------------------------------------------------------------------

constexpr uint8_t kArchiveMagic[4] = {0x4B, 0x45, 0x47, 0x1A};   // "KEG" 0x1A
constexpr uint8_t kUserDataMagic[4] = {0x4B, 0x45, 0x47, 0x1B};  // "KEG" 0x1B
constexpr uint8_t kSignatureTag[4] = {0x4E, 0x47, 0x49, 0x53};   // "NGIS"

constexpr uint32_t kUserDataHeaderSize = 12;
constexpr uint32_t kHeaderSizeFormat0 = 32;
constexpr uint32_t kHeaderSizeFormat1 = 44;
constexpr uint32_t kHashEntrySize = 16;
constexpr uint32_t kBlockEntrySize = 16;

// Block index values of a hash entry that does not name a block.
constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFFu;
constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFEu;

// ---- block flags ------------------------------------------------------------------------------

enum : uint32_t {
    KEG_BLOCK_IMPLODE = 0x00000100u,
    KEG_BLOCK_COMPRESS = 0x00000200u,
    KEG_BLOCK_ENCIPHERED = 0x00010000u,
    KEG_BLOCK_FIX_KEY = 0x00020000u,
    KEG_BLOCK_SINGLE_UNIT = 0x01000000u,
    KEG_BLOCK_DELETE_MARKER = 0x02000000u,
    KEG_BLOCK_SECTOR_CRC = 0x04000000u,
    KEG_BLOCK_EXISTS = 0x80000000u,
};

// The readers test groups of bits, never single bits.
constexpr uint32_t kBlockStoredMask = 0x000FFF00u;  // 0: stored plainly
constexpr uint32_t kBlockKeyMask = 0x000F0000u;     // not 0: the file has a key
constexpr uint32_t kBlockExpandMask = 0x0000FF00u;  // 0x100 implode, 0x200 method byte

inline bool IsPlainBlock(uint32_t flags) { return (flags & kBlockStoredMask) == 0; }
inline bool HasFileKey(uint32_t flags) { return (flags & kBlockKeyMask) != 0; }

// ---- records ----------------------------------------------------------------------------------

struct UserDataHeader {
    uint32_t userDataSize = 0;
    uint32_t headerOffset = 0;
};

// True when the bytes start with the user-data magic; fills the header from the 12 bytes.
bool ParseUserDataHeader(const uint8_t* bytes, UserDataHeader& out);
void StoreUserDataHeader(const UserDataHeader& header, uint8_t out[kUserDataHeaderSize]);

struct ArchiveHeader {
    uint32_t headerSize = 0;
    uint32_t archiveSize = 0;
    uint16_t formatVersion = 0;
    uint16_t sectorShift = 0;
    uint32_t hashTableOffset = 0;
    uint32_t blockTableOffset = 0;
    uint32_t hashTableEntries = 0;
    uint32_t blockTableEntries = 0;
    uint64_t extBlockTableOffset = 0;   // format 1 only
    uint16_t hashTableOffsetHigh = 0;   // format 1 only
    uint16_t blockTableOffsetHigh = 0;  // format 1 only

    uint64_t HashTablePosition() const { return (uint64_t(hashTableOffsetHigh) << 32) | hashTableOffset; }
    uint64_t BlockTablePosition() const { return (uint64_t(blockTableOffsetHigh) << 32) | blockTableOffset; }
};

// True when the 44 bytes start with the archive magic. A format-0 header's format-1 fields
// read as 0; any other format is read with the 44-byte layout.
bool ParseArchiveHeader(const uint8_t bytes[kHeaderSizeFormat1], ArchiveHeader& out);
// Writes the magic and the fields; returns the bytes that make the header for its format
// (32 in format 0, 44 otherwise). The buffer must hold 44 bytes.
uint32_t StoreArchiveHeader(const ArchiveHeader& header, uint8_t out[kHeaderSizeFormat1]);

struct HashEntry {
    uint32_t name1 = 0;
    uint32_t name2 = 0;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint8_t reserved = 0;
    uint32_t blockIndex = kHashEntryEmpty;

    bool IsEmpty() const { return blockIndex == kHashEntryEmpty; }
    bool IsDeleted() const { return blockIndex == kHashEntryDeleted; }
    bool IsUsed() const { return blockIndex < kHashEntryDeleted; }
};

HashEntry ParseHashEntry(const uint8_t bytes[kHashEntrySize]);
void StoreHashEntry(const HashEntry& entry, uint8_t out[kHashEntrySize]);

struct BlockEntry {
    uint32_t offset = 0;
    uint32_t storedSize = 0;
    uint32_t fileSize = 0;
    uint32_t flags = 0;
};

BlockEntry ParseBlockEntry(const uint8_t bytes[kBlockEntrySize]);
void StoreBlockEntry(const BlockEntry& entry, uint8_t out[kBlockEntrySize]);

// One block entry in memory, with the CRC-32 that "(attributes)" adds to it. The file time and MD5
// it may add are kept beside the records (RecordExtras), only while some record has one that is not
// zero: most archives carry none, and a record is read for every file of an archive that is opened.
struct BlockRecord {
    uint64_t offset = 0;  // of the stored data, from the start of the archive's unit
    uint32_t storedSize = 0;
    uint32_t fileSize = 0;
    uint32_t flags = 0;
    uint32_t crc32 = 0;
    uint8_t attributes = 0;
};

struct RecordExtras {
    uint64_t fileTime = 0;
    uint8_t md5[16] = {};
};

// ---- "(attributes)" ---------------------------------------------------------------------------

constexpr uint32_t kAttributesVersion = 100;
constexpr uint32_t kAttributesHeadSize = 8;
enum : uint32_t {
    KEG_ATTRIBUTE_CRC32 = 1,
    KEG_ATTRIBUTE_FILETIME = 2,
    KEG_ATTRIBUTE_MD5 = 4,
};

// Where the columns of an "(attributes)" file begin: the CRC-32s (4 bytes a record), the file times
// (8) and the MD5s (16) follow the head in that order; 0 for a column the file does not have.
struct AttributesLayout {
    uint64_t crcAt = 0;
    uint64_t timeAt = 0;
    uint64_t md5At = 0;
};

// Checks the head of an "(attributes)" file of size bytes against that many records; false when the
// file is not acceptable for them (nothing of it is to be taken), else fills the layout.
bool CheckAttributes(const uint8_t head[kAttributesHeadSize], uint64_t size, uint32_t recordCount,
                     AttributesLayout* layout);
// Largest "(attributes)" that may be accepted for that many records (bytes).
uint64_t MaxAttributesSize(uint32_t recordCount);

// ---- sizes the write-back chooses -------------------------------------------------------------

// The hash-table size written back for b block records.
uint32_t WriteBackHashTableSize(uint32_t blockRecords);

// The header position for an archive created with user data of the given size.
uint64_t HeaderPositionForUserData(uint32_t userDataSize);

}  // namespace Kegfile
