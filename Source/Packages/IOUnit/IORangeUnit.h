// The range unit: the parent's bytes [start, end) as a unit of its own, from offset 0.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"

class IORangeUnit final : public IOUnitOfType<kIORangeUnitType> {
public:
    // Null for a null parent; a start beyond the end releases the parent and gives null.
    static IOUnit* Create(IOUnitContainer* container, uint64_t start, uint64_t end, IOUnit* parent);
    static IOUnit* Create(uint64_t start, uint64_t end, IOUnit* parent);

    // A read that would pass the end is cut there when bytesRead is given and it starts before
    // the end; otherwise it fails.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    // A write that would pass the end fails.
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    // The part of [start, end) that the parent holds.
    bool GetSize(uint64_t* size) override;
    // The range does not move: true only for end - start, and nothing changes.
    bool SetSize(uint64_t size) override;

    IORangeUnit(uint8_t owns, uint64_t start, uint64_t end, IOUnit* parent);

private:
    // True when [offset, offset + size) lies inside the range.
    bool Inside(uint64_t offset, uint64_t size) const;

    uint64_t start;
    uint64_t end;
};
