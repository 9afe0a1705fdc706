/*
 * Converts archive headers, hash entries and block entries between little-endian bytes and
 * structs, checks the layout of the attributes data, and works out table sizes and header
 * positions for writing. Each parse function has a store counterpart using the same offsets, so a
 * layout change must be made in both. Nothing here keeps state or does I/O; callers supply buffers
 * large enough for the fixed offsets.
 */
#include "Source/Packages/Kegfile/KegFormat.h"

#include <cstring>

namespace Kegfile {

// The caller must supply at least 12 readable bytes; on a magic mismatch `out` stays untouched.
bool ParseUserDataHeader(const uint8_t* bytes, UserDataHeader& out)
{
    if (std::memcmp(bytes, kUserDataMagic, 4) != 0) return false;
    out.userDataSize = LoadLE32(bytes + 4);
    out.headerOffset = LoadLE32(bytes + 8);
    return true;
}

void StoreUserDataHeader(const UserDataHeader& header, uint8_t out[kUserDataHeaderSize])
{
    std::memcpy(out, kUserDataMagic, 4);
    StoreLE32(out + 4, header.userDataSize);
    StoreLE32(out + 8, header.headerOffset);
}

bool ParseArchiveHeader(const uint8_t bytes[kHeaderSizeFormat1], ArchiveHeader& out)
{
    if (std::memcmp(bytes, kArchiveMagic, 4) != 0) return false;
    ArchiveHeader h;
    h.headerSize = LoadLE32(bytes + 0x04);
    h.archiveSize = LoadLE32(bytes + 0x08);
    h.formatVersion = LoadLE16(bytes + 0x0C);
    h.sectorShift = LoadLE16(bytes + 0x0E);
    h.hashTableOffset = LoadLE32(bytes + 0x10);
    h.blockTableOffset = LoadLE32(bytes + 0x14);
    h.hashTableEntries = LoadLE32(bytes + 0x18);
    h.blockTableEntries = LoadLE32(bytes + 0x1C);
    // The buffer must be format 1 size in any case, but for version 0 the bytes from 0x20 on are
    // ignored and these fields keep their defaults.
    if (h.formatVersion != 0) {
        h.extBlockTableOffset = LoadLE64(bytes + 0x20);
        h.hashTableOffsetHigh = LoadLE16(bytes + 0x28);
        h.blockTableOffsetHigh = LoadLE16(bytes + 0x2A);
    }
    out = h;
    return true;
}

uint32_t StoreArchiveHeader(const ArchiveHeader& h, uint8_t out[kHeaderSizeFormat1])
{
    // Clearing the full format 1 size leaves no stale bytes behind a version 0 header; the return
    // value tells how many bytes belong to the header.
    std::memset(out, 0, kHeaderSizeFormat1);
    std::memcpy(out, kArchiveMagic, 4);
    StoreLE32(out + 0x04, h.headerSize);
    StoreLE32(out + 0x08, h.archiveSize);
    StoreLE16(out + 0x0C, h.formatVersion);
    StoreLE16(out + 0x0E, h.sectorShift);
    StoreLE32(out + 0x10, h.hashTableOffset);
    StoreLE32(out + 0x14, h.blockTableOffset);
    StoreLE32(out + 0x18, h.hashTableEntries);
    StoreLE32(out + 0x1C, h.blockTableEntries);
    if (h.formatVersion == 0) return kHeaderSizeFormat0;
    StoreLE64(out + 0x20, h.extBlockTableOffset);
    StoreLE16(out + 0x28, h.hashTableOffsetHigh);
    StoreLE16(out + 0x2A, h.blockTableOffsetHigh);
    return kHeaderSizeFormat1;
}

HashEntry ParseHashEntry(const uint8_t bytes[kHashEntrySize])
{
    HashEntry e;
    e.name1 = LoadLE32(bytes + 0);
    e.name2 = LoadLE32(bytes + 4);
    e.locale = LoadLE16(bytes + 8);
    e.platform = bytes[10];
    e.reserved = bytes[11];
    e.blockIndex = LoadLE32(bytes + 12);
    return e;
}

void StoreHashEntry(const HashEntry& e, uint8_t out[kHashEntrySize])
{
    StoreLE32(out + 0, e.name1);
    StoreLE32(out + 4, e.name2);
    StoreLE16(out + 8, e.locale);
    out[10] = e.platform;
    out[11] = e.reserved;
    StoreLE32(out + 12, e.blockIndex);
}

BlockEntry ParseBlockEntry(const uint8_t bytes[kBlockEntrySize])
{
    BlockEntry e;
    e.offset = LoadLE32(bytes + 0);
    e.storedSize = LoadLE32(bytes + 4);
    e.fileSize = LoadLE32(bytes + 8);
    e.flags = LoadLE32(bytes + 12);
    return e;
}

void StoreBlockEntry(const BlockEntry& e, uint8_t out[kBlockEntrySize])
{
    StoreLE32(out + 0, e.offset);
    StoreLE32(out + 4, e.storedSize);
    StoreLE32(out + 8, e.fileSize);
    StoreLE32(out + 12, e.flags);
}

uint64_t MaxAttributesSize(uint32_t recordCount) { return 512ull * recordCount + 8; }

// `n` is the record count. `layout` is written only on success, and arrays whose flag is clear
// keep their default position.
bool CheckAttributes(const uint8_t head[kAttributesHeadSize], uint64_t size, uint32_t n, AttributesLayout* layout)
{
    if (size < kAttributesHeadSize || size > MaxAttributesSize(n)) return false;
    // The version word is not examined: only the flags say what follows.
    const uint32_t flags = LoadLE32(head + 4);
    AttributesLayout at;
    uint64_t expected = 0;
    // The arrays follow the head in fixed order, so each one present shifts the next. With n = 10
    // and the CRC32 and MD5 flags, the CRCs start right after the head, the MD5s 40 bytes later,
    // and `expected` ends at 200.
    if (flags & KEG_ATTRIBUTE_CRC32) {
        at.crcAt = kAttributesHeadSize + expected;
        expected += 4ull * n;
    }
    if (flags & KEG_ATTRIBUTE_FILETIME) {
        at.timeAt = kAttributesHeadSize + expected;
        expected += 8ull * n;
    }
    if (flags & KEG_ATTRIBUTE_MD5) {
        at.md5At = kAttributesHeadSize + expected;
        expected += 16ull * n;
    }
    // The size check at the top keeps this subtraction from wrapping.
    if (expected > size - kAttributesHeadSize) return false;
    // Unknown flag bits may announce data we do not know; only then is a longer file fine.
    if ((flags & ~uint32_t(7)) == 0 && expected != size - kAttributesHeadSize) return false;
    *layout = at;
    return true;
}

uint32_t WriteBackHashTableSize(uint32_t b)
{
    // Without this case, counts from 49153 up would get 131072 entries, since 4 * 49153 / 3 is
    // 65537.
    if (b >= 32768 && b <= 65535) return 65536;
    const uint32_t wanted = uint32_t(4u * b) / 3u;  // 32-bit arithmetic, as the format has it
    // Doubling from 4 keeps the size a power of two, as masking with `count - 1` requires: b = 100
    // wants 133 and gets 256, b = 0 gets 4.
    uint32_t size = 4;
    while (size < wanted && size < 0x80000000u) size <<= 1;
    return size;
}

uint64_t HeaderPositionForUserData(uint32_t userDataSize)
{
    // Widened before adding so a huge user data size can't wrap; the sum is then rounded up to a
    // multiple of 512: 512 stays, 513 becomes 1024.
    const uint64_t needed = uint64_t(userDataSize) + kUserDataHeaderSize;
    return (needed + 511) / 512 * 512;
}

}  // namespace Kegfile
