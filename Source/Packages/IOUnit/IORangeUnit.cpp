/*
 * Presents a fixed stretch of the parent as a unit numbered from 0. Reads and writes are checked
 * against the stretch's length by Inside, then shifted by start on their way down, while the size
 * is worked out from the parent's on each call.
 */
#include "Source/Packages/IOUnit/IORangeUnit.h"

#include <cstdint>

IOUnit* IORangeUnit::Create(IOUnitContainer* container, uint64_t start, uint64_t end, IOUnit* parent)
{
    if (parent == nullptr) {
        return nullptr;
    }
    if (start > end) {
        IOUnit::Release(parent);
        return nullptr;
    }
    return IOUnitContainer::New<IORangeUnit>(container, start, end, parent);
}

IOUnit* IORangeUnit::Create(uint64_t start, uint64_t end, IOUnit* parent)
{
    return Create(nullptr, start, end, parent);
}

IORangeUnit::IORangeUnit(uint8_t owns, uint64_t start_, uint64_t end_, IOUnit* parent_)
    : IOUnitOfType(owns, parent_), start(start_), end(end_)
{}

bool IORangeUnit::Inside(uint64_t offset, uint64_t size) const
{
    const uint64_t length = end - start;
    // The first test keeps length - offset from wrapping, and no sum that could overflow is
    // formed.
    return offset <= length && size <= length - offset;
}

bool IORangeUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    // Offsets are signed in the unit's callers: one with the top bit set is negative.
    if (int64_t(offset) < 0) {
        return false;
    }
    if (!Inside(offset, size)) {
        const uint64_t length = end - start;
        if (offset >= length || bytesRead == nullptr) {
            return false;
        }
        // The cast loses nothing, since the remainder is smaller than the 32-bit size that did not
        // fit.
        size = uint32_t(length - offset);
    }
    return parent->Read(buffer, start + offset, size, bytesRead);
}

bool IORangeUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    if (int64_t(offset) < 0 || !Inside(offset, size)) {
        return false;
    }
    return parent->Write(buffer, start + offset, size);
}

bool IORangeUnit::GetSize(uint64_t* size)
{
    uint64_t parentSize = 0;
    if (!parent->GetSize(&parentSize)) {
        return false;
    }
    // For the range 100 to 300, a parent of 80 bytes gives 0, one of 250 gives 150 and one of 1000
    // gives 200.
    if (parentSize <= start) {
        *size = 0;
    } else if (parentSize >= end) {
        *size = end - start;
    } else {
        *size = parentSize - start;
    }
    return true;
}

bool IORangeUnit::SetSize(uint64_t size) { return size == end - start; }
