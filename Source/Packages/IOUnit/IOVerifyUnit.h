// The verify unit: records a checksum of every block written through it and, on flush, reads each
// recorded block back from its parent and compares, so that a written file is known to be on the
// disk as it was written. Reads pass straight through.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"

class IOVerifyUnit final : public IOUnitOfType<kIOVerifyUnitType> {
public:
    // Blocks begin at baseOffset (a block size of 0 becomes 1). Fails (releasing the parent) when
    // the parent cannot tell its size.
    static IOUnit* Create(IOUnitContainer* container, uint64_t baseOffset, uint32_t blockSize, IOUnit* parent);
    static IOUnit* Create(uint64_t baseOffset, uint32_t blockSize, IOUnit* parent);

    // Writes start on a block boundary; one that ends before the current size covers whole blocks.
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    // Flushes the parent, then reads back and checks every block written since the last flush
    // that checked it. Fails at the first block that does not read back as written; that block
    // and the ones after it are checked again at the next flush.
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    IOVerifyUnit(uint8_t owns, uint64_t baseOffset, uint32_t blockSize, uint64_t size, IOUnit* parent);
    ~IOVerifyUnit() override;

private:
    // 32 consecutive blocks: a presence bit for each (the most significant bit is the first
    // block) and their checksums.
    struct Record {
        uint32_t present;
        uint32_t checksums[32];
    };

    void Note(uint64_t block, uint32_t checksum);

    Record* records;
    uint64_t recordCount;
    uint64_t baseOffset;
    uint32_t blockSize;
    uint64_t size;
};
