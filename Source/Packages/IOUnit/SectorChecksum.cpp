/*
 * Reduces a block of bytes to a 32-bit checksum that is never 0.
 */
#include "Source/Packages/IOUnit/SectorChecksum.h"

#include <zlib.h>

uint32_t SectorChecksum(const void* data, uint32_t length)
{
    const uint32_t sum = uint32_t(adler32(0, static_cast<const Bytef*>(data), length));
    return sum == 0 ? 0xFFFFFFFFu : sum;
}
