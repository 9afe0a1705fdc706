/*
 * Checks written data by reading it back. Write passes the bytes to the parent and notes one
 * checksum per block; Flush flushes the parent, reads every marked block again and clears its mark
 * when the checksum matches. Blocks are counted from baseOffset. The tracked size starts as the
 * parent's, grows with writes and is replaced by SetSize, which also drops marks.
 */
#include "Source/Packages/IOUnit/IOVerifyUnit.h"

#include "Source/Packages/IOUnit/SectorChecksum.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/Memory.h"

#include <algorithm>
#include <cstring>

namespace Memory = Tarnwick::Memory;

IOUnit* IOVerifyUnit::Create(IOUnitContainer* container, uint64_t baseOffset, uint32_t blockSize, IOUnit* parent)
{
    uint64_t parentSize = 0;
    if (!IOUnit::AskParentSize(parent, &parentSize)) {
        return nullptr;
    }
    return IOUnitContainer::New<IOVerifyUnit>(container, baseOffset, blockSize, parentSize, parent);
}

IOUnit* IOVerifyUnit::Create(uint64_t baseOffset, uint32_t blockSize, IOUnit* parent)
{
    return Create(nullptr, baseOffset, blockSize, parent);
}

// A block size of 0 becomes 1, since Write and SetSize divide by it and Write's loop advances by
// it.
IOVerifyUnit::IOVerifyUnit(uint8_t owns, uint64_t baseOffset_, uint32_t blockSize_, uint64_t size_, IOUnit* parent_)
    : IOUnitOfType(owns, parent_), records(nullptr), recordCount(0), baseOffset(baseOffset_),
      blockSize(blockSize_ == 0 ? 1 : blockSize_), size(size_)
{}

IOVerifyUnit::~IOVerifyUnit() { Memory::Free(records, 0, __FILE__, __LINE__, "IOVerifyUnit"); }

// Each record covers 32 blocks, the top bit of present standing for the first. Block 70 goes to
// record 2, bit 6, mask 0x02000000; an empty array grows through 1 and 2 to 4 records for it.
// Noting a block again replaces its checksum.
void IOVerifyUnit::Note(uint64_t block, uint32_t checksum)
{
    const uint64_t index = block / 32;
    if (index >= recordCount) {
        uint64_t count = recordCount < 2 ? 1 : recordCount;
        while (count <= index) {
            count *= 2;
        }
        records = static_cast<Record*>(
            Memory::Reallocate(records, size_t(count * sizeof(Record)), 0, __FILE__, __LINE__, "IOVerifyUnit"));
        // New records must start without marks, or Flush would compare blocks with checksums that
        // were never taken.
        std::memset(records + recordCount, 0, size_t((count - recordCount) * sizeof(Record)));
        recordCount = count;
    }
    Record& record = records[index];
    record.present |= 0x80000000u >> (block % 32);
    record.checksums[block % 32] = checksum;
}

bool IOVerifyUnit::Write(const void* buffer, uint64_t offset, uint32_t count)
{
    // The last test keeps offset + count from wrapping.
    if (offset < baseOffset || (offset - baseOffset) % blockSize != 0 || count > ~uint64_t(0) - offset) {
        return false;
    }
    // With base 0, blocks of 512 and a size of 1300, 276 bytes at 1024 end at 1300 and pass, while
    // 100 bytes at 512 are refused.
    const uint64_t end = offset + count;
    // Only the last block of the data may be written partly.
    if (end < size && count % blockSize != 0) {
        return false;
    }
    // Checksums are noted only after the parent has taken the bytes, so a refused write leaves the
    // earlier marks as they were.
    if (!parent->Write(buffer, offset, count)) {
        return false;
    }
    size = std::max(size, end);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t block = (offset - baseOffset) / blockSize;
    for (uint64_t done = 0; done < count; done += blockSize, ++block) {
        // A short last block is digested over its own bytes only: 1300 bytes in blocks of 512 give
        // lengths 512, 512 and 276.
        const uint32_t n = uint32_t(std::min<uint64_t>(blockSize, count - done));
        Note(block, SectorChecksum(bytes + done, n));
    }
    return true;
}

bool IOVerifyUnit::Flush()
{
    if (!parent->Flush()) {
        return false;
    }
    bool any = false;
    for (uint64_t r = 0; r < recordCount && !any; ++r) {
        any = records[r].present != 0;
    }
    if (!any) {
        return true;
    }
    // The read-back must come from the disk, not from the system's cache of what was just
    // written: the file layer's no-cache switch syncs the file and drops its cached pages.
    if (Tarnwick::File::Handle* handle = GetHandle()) {
        Tarnwick::Filestack::Request request(Tarnwick::Filestack::kNoCache);
        request.handle = handle;
        request.mode = Tarnwick::Filestack::kNoCacheOn;
        Tarnwick::Filestack::Dispatch(&request);
    }
    // Aligned as uncached reads of the file want it.
    const size_t alignment = 4096;
    // The extra 4095 bytes leave room to move up to a multiple of 4096: memory at 0x1001 is used
    // from 0x2000. The unmoved pointer is kept for Free.
    uint8_t* scratch =
        static_cast<uint8_t*>(Memory::Allocate(blockSize + alignment - 1, 0, __FILE__, __LINE__, "IOVerifyUnit"));
    uint8_t* aligned =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(scratch) + alignment - 1) & ~uintptr_t(alignment - 1));
    bool ok = true;
    for (uint64_t r = 0; r < recordCount && ok; ++r) {
        Record& record = records[r];
        for (uint32_t bit = 0; bit < 32 && ok && record.present != 0; ++bit) {
            const uint32_t mask = 0x80000000u >> bit;
            if ((record.present & mask) == 0) {
                continue;
            }
            const uint64_t blockOffset = baseOffset + (r * 32 + bit) * blockSize;
            // The length stops at the tracked size, because a read without bytesRead fails unless
            // all its bytes come.
            const uint32_t n = blockOffset < size ? uint32_t(std::min<uint64_t>(blockSize, size - blockOffset)) : 0;
            if (n > 0 && !parent->Read(aligned, blockOffset, n, nullptr)) {
                ok = false;
            } else if (SectorChecksum(aligned, n) != record.checksums[bit]) {
                ok = false;
            } else {
                // Marks go only on a match, so a block that failed, or was not reached after a
                // failure, is checked again by the next Flush.
                record.present &= ~mask;
            }
        }
    }
    Memory::Free(scratch, 0, __FILE__, __LINE__, "IOVerifyUnit");
    return ok;
}

bool IOVerifyUnit::GetSize(uint64_t* out)
{
    *out = size;
    return true;
}

bool IOVerifyUnit::SetSize(uint64_t newSize)
{
    if (newSize == size) {
        return true;
    }
    // What lies from the block holding the new size on is no longer checked.
    const uint64_t first = newSize <= baseOffset ? 0 : (newSize - baseOffset) / blockSize;
    for (uint64_t block = first; block < recordCount * 32;) {
        Record& record = records[block / 32];
        if (block % 32 == 0) {
            record.present = 0;
            block += 32;
        } else {
            record.present &= ~(0xFFFFFFFFu >> (block % 32));
            block += 32 - block % 32;
        }
    }
    size = newSize;
    return parent->SetSize(newSize);
}
