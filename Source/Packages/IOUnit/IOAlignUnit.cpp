/*
 * Splits each request into a partial head, a run of whole blocks and a partial tail, so that small
 * pieces go through cached blocks while whole blocks bypass the cache. Two sizes are kept apart:
 * size is the end that callers see, and parentExtent is how far the parent is taken to hold data,
 * with everything beyond it read as zeros. Writes to cached blocks only mark them dirty. WriteBack
 * later carries them to the parent, when an entry is reused, before a direct read that overlaps
 * them, before an ordered direct write, or in Flush and Finish.
 */
#include "Source/Packages/IOUnit/IOAlignUnit.h"

#include "Source/System/Memory/Memory.h"

#include <algorithm>
#include <cstring>

namespace Memory = Tarnwick::Memory;

namespace {

// Rounds up to a power of two, which the mask in AllocateCache needs: 0 and 1 give 1, 48 gives 64.
// The loop stops at 0x80000000 because one more shift would give 0 and it would never end.
uint32_t PowerOfTwoAtLeast(uint32_t value)
{
    uint32_t power = 1;
    while (power < value && power < 0x80000000u) {
        power <<= 1;
    }
    return power;
}

}  // namespace

IOUnit* IOAlignUnit::Create(IOUnitContainer* container, uint64_t baseOffset, uint32_t blockSize, uint32_t cacheEntries,
                            bool gather, bool exactSize, uint32_t bufferAlignment, bool unordered, IOUnit* parent)
{
    uint64_t parentSize = 0;
    if (!IOUnit::AskParentSize(parent, &parentSize)) {
        return nullptr;
    }
    if (blockSize == 0) {
        blockSize = 1;
    }
    // With baseOffset 4100 and blockSize 512 the phase is 4, so blocks start at 4, 516, 1028. A
    // parent of 1000 bytes then takes (996 + 511) / 512 = 2 blocks, and the rounded size is 4 +
    // 1024 = 1028. The parent's real size is still passed on as parentExtent, so that the padding
    // is never requested from it.
    const uint64_t phase = baseOffset % blockSize;
    uint64_t size = parentSize;
    if (!exactSize && parentSize > phase) {
        const uint64_t blocks = (parentSize - phase + blockSize - 1) / blockSize;
        size = phase + blocks * blockSize;
    }
    return IOUnitContainer::New<IOAlignUnit>(container, phase, size, parentSize, blockSize, cacheEntries, gather,
                                             exactSize, bufferAlignment, unordered, parent);
}

IOUnit* IOAlignUnit::Create(uint64_t baseOffset, uint32_t blockSize, uint32_t cacheEntries, bool gather, bool exactSize,
                            uint32_t bufferAlignment, IOUnit* parent)
{
    return Create(nullptr, baseOffset, blockSize, cacheEntries, gather, exactSize, bufferAlignment, true, parent);
}

// Every count is forced to at least 1: blockSize is a divisor, and GetBlock relies on there being
// a last entry to reuse. No cache memory is taken here.
IOAlignUnit::IOAlignUnit(uint8_t owns, uint64_t phase_, uint64_t size_, uint64_t parentExtent_, uint32_t blockSize_,
                         uint32_t cacheEntries, bool gather_, bool exactSize_, uint32_t bufferAlignment_,
                         bool unordered_, IOUnit* parent_)
    : IOUnitOfType(owns, parent_), phase(phase_), size(size_), parentExtent(parentExtent_),
      blockSize(blockSize_ == 0 ? 1 : blockSize_), gather(gather_), exactSize(exactSize_),
      bufferAlignment(PowerOfTwoAtLeast(bufferAlignment_)), unordered(unordered_),
      entryCount(cacheEntries == 0 ? 1 : cacheEntries), entries(nullptr), buffers(nullptr)
{}

// Frees memory without writing anything back, so dirty blocks must have gone out through Flush or
// Finish before this.
IOAlignUnit::~IOAlignUnit()
{
    Memory::Free(entries, 0, __FILE__, __LINE__, "IOAlignUnit");
    Memory::Free(buffers, 0, __FILE__, __LINE__, "IOAlignUnit");
}

// The start of the block that holds offset: with phase 4 and blockSize 512, offset 1000 gives 4 +
// 996 / 512 * 512 = 516. The offset must not be below phase, or the unsigned subtraction wraps.
uint64_t IOAlignUnit::BlockOf(uint64_t offset) const { return phase + (offset - phase) / blockSize * blockSize; }

void IOAlignUnit::AllocateCache()
{
    if (entries != nullptr) {
        return;
    }
    // The extra bufferAlignment - 1 bytes leave room to move the first block up to an aligned
    // address: with alignment 16, 0x1009 becomes 0x1010.
    const uint64_t bytes = uint64_t(entryCount) * blockSize + bufferAlignment - 1;
    buffers =
        static_cast<uint8_t*>(Memory::Allocate(size_t(bytes), Memory::kZeroFill, __FILE__, __LINE__, "IOAlignUnit"));
    entries = static_cast<Entry*>(
        Memory::Allocate(sizeof(Entry) * entryCount, Memory::kZeroFill, __FILE__, __LINE__, "IOAlignUnit"));
    const uintptr_t mask = uintptr_t(bufferAlignment) - 1;
    uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buffers) + mask) & ~mask);
    for (uint32_t i = 0; i < entryCount; ++i) {
        // The zero fill is not enough here, since an offset of 0 would pass for a cached block at
        // the start of the unit.
        entries[i].blockOffset = kEmpty;
        entries[i].dirty = 0;
        entries[i].buffer = aligned + uint64_t(i) * blockSize;
    }
}

// Shifts the entries before index down by one place: index 2 turns A B C D into C A B D. Buffer
// pointers travel with their entries, so no block data is copied.
void IOAlignUnit::MoveToFront(uint32_t index)
{
    const Entry moved = entries[index];
    std::memmove(entries + 1, entries, sizeof(Entry) * index);
    entries[0] = moved;
}

void IOAlignUnit::MoveToBack(uint32_t index)
{
    const Entry moved = entries[index];
    std::memmove(entries + index, entries + index + 1, sizeof(Entry) * (entryCount - 1 - index));
    entries[entryCount - 1] = moved;
}

// Discards the blocks without writing them back, dirty or not. Moving them to the end makes
// GetBlock reuse them before any block that is still of use.
void IOAlignUnit::DropFrom(uint64_t from, uint64_t to)
{
    uint32_t i = 0;
    while (i < entryCount) {
        Entry& entry = entries[i];
        if (entry.blockOffset != kEmpty && entry.blockOffset >= from && entry.blockOffset < to) {
            entry.blockOffset = kEmpty;
            entry.dirty = 0;
            MoveToBack(i);  // the next entry has moved into this place
        } else {
            ++i;
        }
    }
}

void IOAlignUnit::SortByOffset()
{
    // Empty entries carry the largest offset and so go last.
    std::stable_sort(entries, entries + entryCount,
                     [](const Entry& a, const Entry& b) { return a.blockOffset < b.blockOffset; });
}

// Writes one block if it is dirty, clipped to the current size. With size 700 and a 512-byte block
// at 512, exactSize writes 188 bytes; otherwise the other 324 are cleared and all 512 are written.
// On failure the entry stays dirty, so that a later call can try again.
bool IOAlignUnit::WriteBack(Entry* entry)
{
    if (entry->blockOffset == kEmpty || !entry->dirty) {
        return true;
    }
    // A block wholly beyond the size (cut off by SetSize) has nothing left to write.
    if (entry->blockOffset >= size) {
        entry->dirty = 0;
        return true;
    }
    uint32_t count = uint32_t(std::min<uint64_t>(blockSize, size - entry->blockOffset));
    if (!exactSize) {
        std::memset(entry->buffer + count, 0, blockSize - count);
        count = blockSize;
    }
    if (!parent->Write(entry->buffer, entry->blockOffset, count)) {
        return false;
    }
    parentExtent = std::max(parentExtent, entry->blockOffset + count);
    entry->dirty = 0;
    return true;
}

bool IOAlignUnit::WriteBackRange(uint64_t from, uint64_t to)
{
    if (entries == nullptr) {
        return true;
    }
    // This first pass spares the common case, nothing dirty in the range, from collecting and
    // sorting. A block counts as soon as it overlaps the range, even in part.
    bool any = false;
    for (uint32_t i = 0; i < entryCount; ++i) {
        const Entry& entry = entries[i];
        any = any || (entry.dirty && entry.blockOffset != kEmpty && entry.blockOffset < to &&
                      entry.blockOffset + blockSize > from);
    }
    if (!any) {
        return true;
    }
    // Write the blocks in offset order without disturbing the order of use.
    Entry* order[64];
    Entry** sorted =
        entryCount <= 64
            ? order
            : static_cast<Entry**>(Memory::Allocate(sizeof(Entry*) * entryCount, 0, __FILE__, __LINE__, "IOAlignUnit"));
    uint32_t n = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        Entry& entry = entries[i];
        if (entry.dirty && entry.blockOffset != kEmpty && entry.blockOffset < to &&
            entry.blockOffset + blockSize > from) {
            sorted[n++] = &entry;
        }
    }
    std::sort(sorted, sorted + n, [](const Entry* a, const Entry* b) { return a->blockOffset < b->blockOffset; });
    bool ok = true;
    for (uint32_t i = 0; i < n; ++i) {
        // WriteBack stands first so that it runs for every block, even after one has failed.
        ok = WriteBack(sorted[i]) && ok;
    }
    if (sorted != order) {
        Memory::Free(sorted, 0, __FILE__, __LINE__, "IOAlignUnit");
    }
    return ok;
}

// The result points into the cache and holds good only until a later call reuses the entry. Null
// means that the old block could not be written back or the new one could not be read.
uint8_t* IOAlignUnit::GetBlock(uint64_t blockOffset, bool markDirty)
{
    AllocateCache();
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (entries[i].blockOffset == blockOffset) {
            MoveToFront(i);
            if (markDirty) {
                entries[0].dirty = 1;
            }
            return entries[0].buffer;
        }
    }
    // The last entry is either empty or the least recently used. Its dirty data must reach the
    // parent before the buffer is filled again; if that fails, the entry is left as it was.
    Entry* victim = &entries[entryCount - 1];
    if (!WriteBack(victim)) {
        return nullptr;
    }
    // Emptied before the read, because a failed read may leave the buffer half overwritten, and it
    // must not be found under its old offset.
    victim->blockOffset = kEmpty;
    victim->dirty = 0;
    // Blocks at or beyond what the parent holds read as zeros.
    uint64_t held = 0;
    if (parentExtent > blockOffset) {
        held = std::min<uint64_t>(blockSize, parentExtent - blockOffset);
    }
    if (held > 0 && !parent->Read(victim->buffer, blockOffset, uint32_t(held), nullptr)) {
        return nullptr;
    }
    std::memset(victim->buffer + held, 0, blockSize - held);
    victim->blockOffset = blockOffset;
    victim->dirty = markDirty ? 1 : 0;
    MoveToFront(entryCount - 1);
    return entries[0].buffer;
}

bool IOAlignUnit::ReadDirect(uint8_t* buffer, uint64_t offset, uint64_t count)
{
    // What sits dirty in the cache is newer than the parent's copy.
    if (!WriteBackRange(offset, offset + count)) {
        return false;
    }
    // Worked out after the write-back, which can raise parentExtent.
    uint64_t held = 0;
    if (parentExtent > offset) {
        held = std::min(count, parentExtent - offset);
    }
    if (held > 0 && !parent->Read(buffer, offset, uint32_t(held), nullptr)) {
        return false;
    }
    std::memset(buffer + held, 0, size_t(count - held));
    return true;
}

bool IOAlignUnit::Read(void* buffer, uint64_t offset, uint32_t requested, uint32_t* bytesRead)
{
    if (offset < phase) {
        PostRangeError("IOUnit::Read - Range Error");
        return false;
    }
    // Without bytesRead the caller could not learn of a short read, so the whole range must lie
    // within the size. Subtracting from size avoids an overflow of offset + requested.
    if (bytesRead == nullptr && (offset > size || requested > size - offset)) {
        return false;
    }
    if (requested == 0 || offset == size) {
        if (bytesRead != nullptr) {
            *bytesRead = 0;
        }
        return true;
    }
    if (offset > size) {
        PostRangeError("IOUnit::Read - Range Error");
        return false;
    }
    const uint32_t count = uint32_t(std::min<uint64_t>(requested, size - offset));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t position = offset;
    uint64_t left = count;

    const uint64_t head = BlockOf(position);
    // With phase 0 and blockSize 512, reading 1500 bytes at 100 takes 412 from the first block,
    // then 1024 directly, then 64 from the block at 1536. A request inside one block ends here
    // with left at 0.
    if (position != head) {
        const uint64_t n = std::min<uint64_t>(left, head + blockSize - position);
        const uint8_t* block = GetBlock(head, false);
        if (block == nullptr) {
            return false;
        }
        std::memcpy(out, block + (position - head), size_t(n));
        out += n;
        position += n;
        left -= n;
    }
    // A read that runs to the end of the unit can take its whole blocks and the short last one in
    // a single parent call.
    if (left > 0 && exactSize && gather && position + left == size) {
        if (!ReadDirect(out, position, left)) {
            return false;
        }
        left = 0;
    }
    const uint64_t whole = left / blockSize * blockSize;
    if (whole > 0) {
        if (gather) {
            if (!ReadDirect(out, position, whole)) {
                return false;
            }
        } else {
            for (uint64_t done = 0; done < whole; done += blockSize) {
                if (!ReadDirect(out + done, position + done, blockSize)) {
                    return false;
                }
            }
        }
        out += whole;
        position += whole;
        left -= whole;
    }
    if (left > 0) {
        if (exactSize && position + left == size) {
            if (!ReadDirect(out, position, left)) {
                return false;
            }
        } else {
            // After the head and the whole blocks, position is at a block start, so the copy
            // begins at the front of the buffer.
            const uint8_t* block = GetBlock(position, false);
            if (block == nullptr) {
                return false;
            }
            std::memcpy(out, block, size_t(left));
        }
    }
    if (bytesRead != nullptr) {
        *bytesRead = count;
    }
    return true;
}

// Writing past the size is allowed and extends the unit. The test against the largest offset keeps
// offset + count from wrapping.
bool IOAlignUnit::Write(const void* buffer, uint64_t offset, uint32_t count)
{
    if (offset < phase || count > ~uint64_t(0) - offset) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t position = offset;
    uint64_t left = count;

    const uint64_t head = BlockOf(position);
    if (position != head) {
        const uint64_t n = std::min<uint64_t>(left, head + blockSize - position);
        uint8_t* block = GetBlock(head, true);
        if (block == nullptr) {
            return false;
        }
        std::memcpy(block + (position - head), in, size_t(n));
        in += n;
        position += n;
        left -= n;
        // Raised at once, not at the end: a later step may write this block back, and WriteBack
        // drops whatever lies beyond size.
        size = std::max(size, position);
    }
    const uint64_t whole = left / blockSize * blockSize;
    if (whole > 0) {
        const uint64_t end = position + whole;
        if (entries != nullptr) {
            // These blocks are overwritten whole: their cached copies are of no use any more.
            DropFrom(position, end);
            // Runs after DropFrom, so that blocks about to be overwritten are not written first.
            // The head block filled above is among those sent out here.
            if (!unordered && !WriteBackRange(0, kEmpty)) {
                return false;
            }
        }
        if (gather) {
            if (!parent->Write(in, position, uint32_t(whole))) {
                return false;
            }
        } else {
            for (uint64_t done = 0; done < whole; done += blockSize) {
                if (!parent->Write(in + done, position + done, blockSize)) {
                    return false;
                }
            }
        }
        in += whole;
        position = end;
        left -= whole;
        size = std::max(size, position);
        parentExtent = std::max(parentExtent, position);
    }
    if (left > 0) {
        // GetBlock reads the old contents in first, which keeps the bytes of the block that follow
        // the written part.
        uint8_t* block = GetBlock(position, true);
        if (block == nullptr) {
            return false;
        }
        std::memcpy(block, in, size_t(left));
        size = std::max(size, position + left);
    }
    return true;
}

// Sorts the entries themselves, so the order of use is lost: in a full cache the block with the
// highest offset is the next to be replaced.
bool IOAlignUnit::WriteBackAll()
{
    bool ok = true;
    if (entries != nullptr) {
        SortByOffset();
        for (uint32_t i = 0; i < entryCount; ++i) {
            ok = WriteBack(&entries[i]) && ok;
        }
    }
    return ok;
}

bool IOAlignUnit::Flush()
{
    const bool ok = WriteBackAll();
    // The parent is flushed even when a block could not be written; the result still reports that
    // failure.
    return parent->Flush() && ok;
}

bool IOAlignUnit::GetSize(uint64_t* out)
{
    *out = size;
    return true;
}

bool IOAlignUnit::SetSize(uint64_t newSize)
{
    if (entries != nullptr && newSize < size) {
        // BlockOf cannot take an offset below phase, and no block is left in that case anyway.
        if (newSize < phase) {
            DropFrom(0, kEmpty);
        } else {
            const uint64_t last = BlockOf(newSize);
            // The + 1 keeps the block that holds the new end. For newSize 700 and blocks of 512
            // from 0, the block at 512 stays and its bytes from 188 on are cleared, so that old
            // data does not come back if the unit grows again.
            DropFrom(last + 1, kEmpty);
            for (uint32_t i = 0; i < entryCount; ++i) {
                if (entries[i].blockOffset == last) {
                    std::memset(entries[i].buffer + (newSize - last), 0, size_t(blockSize - (newSize - last)));
                }
            }
        }
    }
    size = newSize;
    if (!parent->SetSize(newSize)) {
        return false;
    }
    // Beyond the new end the parent holds nothing any more: those blocks read as zeros.
    parentExtent = std::min(parentExtent, newSize);
    return true;
}

bool IOAlignUnit::Finish()
{
    const bool ok = WriteBackAll();
    Memory::Free(entries, 0, __FILE__, __LINE__, "IOAlignUnit");
    Memory::Free(buffers, 0, __FILE__, __LINE__, "IOAlignUnit");
    // Null pointers keep the destructor from freeing the memory twice and let AllocateCache build
    // a new cache if the unit is used again.
    entries = nullptr;
    buffers = nullptr;
    return ok;
}
