/*
 * Checks a range against a unit's limit and records a start outside it in the File module.
 */
#include "Source/Packages/IOUnit/IOUnit.h"

#include "Source/System/File/File.h"

void IOUnit::PostRangeError(const char* text)
{
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorRange);
    Tarnwick::File::PostError(Tarnwick::File::kErrorRange, text, Tarnwick::File::kSourceFile);
}

bool IOUnit::Clamp(uint64_t limit, uint64_t offset, uint32_t* size, const uint32_t* bytesRead)
{
    // Subtracting avoids a wrapping sum. With limit 100, offset 90 and size 20, 20 exceeds 10, so
    // size becomes 10.
    if (offset <= limit && *size <= limit - offset) {
        return true;
    }
    if (offset < limit) {
        if (bytesRead == nullptr) {
            return false;
        }
        *size = uint32_t(limit - offset);
        return true;
    }
    PostRangeError("IOUnit::Clamp - Range Error");
    return false;
}
