// What SHA-1 and MD5 share inside: both compress 64-byte blocks and keep a partial block between
// updates.
#pragma once

#include <cstdint>
#include <cstring>

namespace Tarnwick {
namespace DigestDetail {

// Adds count bytes to a 64-byte block buffer that already holds used bytes: completes and
// compresses the buffered block, compresses every further whole block straight from the
// caller's bytes (compress(blocks, number of blocks)), and keeps the rest in the buffer.
template <typename Compress>
inline void FeedBlocks(uint8_t buffer[64], uint32_t used, const uint8_t* data, uint32_t count, Compress compress)
{
    if (used != 0) {
        uint32_t fill = 64 - used;
        if (count < fill) {
            std::memcpy(buffer + used, data, count);
            return;
        }
        std::memcpy(buffer + used, data, fill);
        compress(buffer, 1);
        data += fill;
        count -= fill;
    }
    if (count >= 64) {
        compress(data, count / 64);
        data += count & ~63u;
        count &= 63;
    }
    if (count != 0) {
        std::memcpy(buffer, data, count);
    }
}

// Pads the buffered block with 0x80 and zeros up to 56 bytes (through a second block when the
// first has no room left); the caller then writes the 8 length bytes at 56 and compresses.
template <typename Compress>
inline void PadBlock(uint8_t buffer[64], uint32_t used, Compress compress)
{
    buffer[used++] = 0x80;
    if (used > 56) {
        std::memset(buffer + used, 0, 64 - used);
        compress(buffer, 1);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
}

// SHA-1 uses the processor's SHA instructions where it has them. Tests switch them off to check
// the portable code on the same machine; the result says whether the instructions exist.
bool UseSHA1Instructions(bool use);

}  // namespace DigestDetail
}  // namespace Tarnwick
