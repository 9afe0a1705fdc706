// The align unit: every access to its parent happens in whole blocks of a fixed size, through a
// small cache of blocks kept most recently used first. Runs of whole blocks pass straight between
// the caller's buffer and the parent.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"

class IOAlignUnit final : public IOUnitOfType<kIOAlignUnitType> {
public:
    // baseOffset: blocks begin at baseOffset modulo blockSize (a block size of 0 becomes 1).
    // cacheEntries: the number of cached blocks (at least 1).
    // gather: runs of whole blocks go to the parent in one call, else one block per call.
    // exactSize: the unit's size is the parent's and the last block is read and written partially;
    //   otherwise the size is rounded up to whole blocks and blocks are written whole, padded with
    //   zeros.
    // bufferAlignment: the cache buffers start at a multiple of this power of two.
    // unordered: when false, every dirty cached block is written back, lowest offset first, before
    //   a direct write of whole blocks, so that the parent receives its writes in order.
    // Fails (releasing the parent) when the parent cannot tell its size.
    static IOUnit* Create(IOUnitContainer* container, uint64_t baseOffset, uint32_t blockSize, uint32_t cacheEntries,
                          bool gather, bool exactSize, uint32_t bufferAlignment, bool unordered, IOUnit* parent);
    // On the heap of its own, unordered.
    static IOUnit* Create(uint64_t baseOffset, uint32_t blockSize, uint32_t cacheEntries, bool gather, bool exactSize,
                          uint32_t bufferAlignment, IOUnit* parent);

    // An offset below the first block, or beyond the size, is error 10 with
    // "IOUnit::Read - Range Error"; a read at the size delivers nothing and succeeds.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    // Writes every dirty block back, lowest offset first, then flushes the parent.
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    // A smaller size drops the cached blocks beyond it and clears the bytes beyond it in its last
    // block.
    bool SetSize(uint64_t size) override;
    // Writes every dirty block back and frees the cache.
    bool Finish() override;

    IOAlignUnit(uint8_t owns, uint64_t phase, uint64_t size, uint64_t parentExtent, uint32_t blockSize,
                uint32_t cacheEntries, bool gather, bool exactSize, uint32_t bufferAlignment, bool unordered,
                IOUnit* parent);
    ~IOAlignUnit() override;

private:
    struct Entry {
        uint64_t blockOffset;  // kEmpty when the entry holds no block
        uint8_t dirty;
        uint8_t* buffer;
    };
    static constexpr uint64_t kEmpty = ~uint64_t(0);

    uint64_t BlockOf(uint64_t offset) const;
    void AllocateCache();
    // The cached buffer of the block at blockOffset, read in when it is not cached.
    uint8_t* GetBlock(uint64_t blockOffset, bool markDirty);
    bool WriteBack(Entry* entry);
    // Writes back every entry, lowest offset first, leaving the list in that order; goes on past a
    // failure.
    bool WriteBackAll();
    // Writes back, lowest offset first, every dirty entry whose block lies in [from, to).
    bool WriteBackRange(uint64_t from, uint64_t to);
    void MoveToFront(uint32_t index);
    void MoveToBack(uint32_t index);
    // Empties the entries whose blocks start in [from, to) and moves them to the end of the list.
    void DropFrom(uint64_t from, uint64_t to);
    void SortByOffset();
    // Reads [offset, offset + count) of whole blocks straight from the parent; the part at or
    // beyond the parent extent reads as zeros.
    bool ReadDirect(uint8_t* buffer, uint64_t offset, uint64_t count);

    uint64_t phase;
    uint64_t size;
    uint64_t parentExtent;
    uint32_t blockSize;
    uint8_t gather;
    uint8_t exactSize;
    uint32_t bufferAlignment;
    uint8_t unordered;
    uint32_t entryCount;
    Entry* entries;    // in list order, most recently used first; made at the first access
    uint8_t* buffers;  // entryCount blocks, aligned; made at the first access
};
