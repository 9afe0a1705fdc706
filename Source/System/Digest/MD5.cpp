// MD5 as published in RFC 1321.
#include "Source/System/ByteOrder/ByteOrder.h"
#include "Source/System/Digest/Digest.h"
#include "Source/System/Digest/DigestDetail.h"

#include <cstring>

namespace Tarnwick {

namespace {

// bits must be 1 to 31, since a shift by 32 is undefined. Rotating 0x80000001 by 4 gives 0x10 |
// 0x8 = 0x18.
inline uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

// Needed before each message, since MD5Final does not reset the state. The zeroed buffer has no
// effect on the digest: its bytes are written before they are compressed.
void MD5Init(MD5Context* context)
{
    context->bitCountLow = 0;
    context->bitCountHigh = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

// Changes only the chaining words; counting the message length is left to MD5Update.
void MD5Transform(MD5Context* context, const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = LoadLE32(block + 4 * i);
    }
    uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];

// F takes each bit from y where x has a 1 and from z elsewhere; G takes it from x where z has a 1
// and from y elsewhere.
#define TARNWICK_MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define TARNWICK_MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define TARNWICK_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define TARNWICK_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Reads the word array x of the enclosing function by name. Sums wrap at 32 bits, as MD5 requires,
// and only the first register named is changed.
#define TARNWICK_MD5_STEP(f, a, b, c, d, k, s, t) (a) = (b) + RotateLeft((a) + f((b), (c), (d)) + x[k] + (t), (s))

    // Round 1 takes the words in order. The register written moves a, d, c, b and round again, and
    // each step reads the result of the one before, so no two steps may be swapped.
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, a, b, c, d, 0, 7, 0xD76AA478u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, d, a, b, c, 1, 12, 0xE8C7B756u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, c, d, a, b, 2, 17, 0x242070DBu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, b, c, d, a, 3, 22, 0xC1BDCEEEu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, a, b, c, d, 4, 7, 0xF57C0FAFu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, d, a, b, c, 5, 12, 0x4787C62Au);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, c, d, a, b, 6, 17, 0xA8304613u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, b, c, d, a, 7, 22, 0xFD469501u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, a, b, c, d, 8, 7, 0x698098D8u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, d, a, b, c, 9, 12, 0x8B44F7AFu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, c, d, a, b, 10, 17, 0xFFFF5BB1u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, b, c, d, a, 11, 22, 0x895CD7BEu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, a, b, c, d, 12, 7, 0x6B901122u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, d, a, b, c, 13, 12, 0xFD987193u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, c, d, a, b, 14, 17, 0xA679438Eu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_F, b, c, d, a, 15, 22, 0x49B40821u);

    // Round 2 takes word (5i + 1) mod 16 at step i from 0: 1, 6, 11, then 16 wraps to 0.
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, a, b, c, d, 1, 5, 0xF61E2562u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, d, a, b, c, 6, 9, 0xC040B340u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, c, d, a, b, 11, 14, 0x265E5A51u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, b, c, d, a, 0, 20, 0xE9B6C7AAu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, a, b, c, d, 5, 5, 0xD62F105Du);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, d, a, b, c, 10, 9, 0x02441453u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, c, d, a, b, 15, 14, 0xD8A1E681u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, b, c, d, a, 4, 20, 0xE7D3FBC8u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, a, b, c, d, 9, 5, 0x21E1CDE6u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, d, a, b, c, 14, 9, 0xC33707D6u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, c, d, a, b, 3, 14, 0xF4D50D87u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, b, c, d, a, 8, 20, 0x455A14EDu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, a, b, c, d, 13, 5, 0xA9E3E905u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, d, a, b, c, 2, 9, 0xFCEFA3F8u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, c, d, a, b, 7, 14, 0x676F02D9u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_G, b, c, d, a, 12, 20, 0x8D2A4C8Au);

    // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, then 17 wraps to 1.
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, a, b, c, d, 5, 4, 0xFFFA3942u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, d, a, b, c, 8, 11, 0x8771F681u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, c, d, a, b, 11, 16, 0x6D9D6122u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, b, c, d, a, 14, 23, 0xFDE5380Cu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, a, b, c, d, 1, 4, 0xA4BEEA44u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, d, a, b, c, 4, 11, 0x4BDECFA9u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, c, d, a, b, 7, 16, 0xF6BB4B60u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, b, c, d, a, 10, 23, 0xBEBFBC70u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, a, b, c, d, 13, 4, 0x289B7EC6u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, d, a, b, c, 0, 11, 0xEAA127FAu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, c, d, a, b, 3, 16, 0xD4EF3085u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, b, c, d, a, 6, 23, 0x04881D05u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, a, b, c, d, 9, 4, 0xD9D4D039u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, d, a, b, c, 12, 11, 0xE6DB99E5u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, c, d, a, b, 15, 16, 0x1FA27CF8u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_H, b, c, d, a, 2, 23, 0xC4AC5665u);

    // Round 4 takes word 7i mod 16: 0, 7, 14, then 21 wraps to 5.
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, a, b, c, d, 0, 6, 0xF4292244u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, d, a, b, c, 7, 10, 0x432AFF97u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, c, d, a, b, 14, 15, 0xAB9423A7u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, b, c, d, a, 5, 21, 0xFC93A039u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, a, b, c, d, 12, 6, 0x655B59C3u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, d, a, b, c, 3, 10, 0x8F0CCC92u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, c, d, a, b, 10, 15, 0xFFEFF47Du);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, b, c, d, a, 1, 21, 0x85845DD1u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, a, b, c, d, 8, 6, 0x6FA87E4Fu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, d, a, b, c, 15, 10, 0xFE2CE6E0u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, c, d, a, b, 6, 15, 0xA3014314u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, b, c, d, a, 13, 21, 0x4E0811A1u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, a, b, c, d, 4, 6, 0xF7537E82u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, d, a, b, c, 11, 10, 0xBD3AF235u);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, c, d, a, b, 2, 15, 0x2AD7D2BBu);
    TARNWICK_MD5_STEP(TARNWICK_MD5_I, b, c, d, a, 9, 21, 0xEB86D391u);

#undef TARNWICK_MD5_STEP
#undef TARNWICK_MD5_I
#undef TARNWICK_MD5_H
#undef TARNWICK_MD5_G
#undef TARNWICK_MD5_F

    // Added to the old state, not stored over it, so each block's result also carries in the state
    // it started from.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
}

void MD5Update(MD5Context* context, const void* bytes, uint32_t count)
{
    if (count == 0) {
        return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    // Must be taken before the length is updated. After 100 bytes the count is 800 bits, and 100 &
    // 63 leaves 36 bytes in the buffer.
    uint32_t used = (context->bitCountLow >> 3) & 63;

    uint32_t low = context->bitCountLow + (count << 3);
    // A sum smaller than before means the low word wrapped: 0xFFFFFFF8 plus 8 bits gives 0 and
    // carries 1.
    if (low < context->bitCountLow) {
        ++context->bitCountHigh;
    }
    context->bitCountLow = low;
    // Brings back the three bits that count << 3 pushed out: 0x20000000 bytes add 0 to the low
    // word and 1 here.
    context->bitCountHigh += count >> 29;

    // The inner count is in blocks, not bytes. With 36 bytes buffered, 100 more fill the block
    // with 28, compress one further block directly and leave 8 buffered.
    DigestDetail::FeedBlocks(context->buffer, used, data, count, [context](const uint8_t* blocks, uint32_t count) {
        for (; count != 0; --count, blocks += 64) MD5Transform(context, blocks);
    });
}

void MD5Final(MD5Context* context, uint8_t digest[MD5DigestSize])
{
    uint32_t low = context->bitCountLow, high = context->bitCountHigh;
    uint32_t used = (low >> 3) & 63;

    // Padding bypasses MD5Update, so the stored length covers the message alone. With 55 bytes
    // buffered, 0x80 and the length still fit in this block; with 56 a second one is needed.
    DigestDetail::PadBlock(context->buffer, used, [context](const uint8_t* blocks, uint32_t count) {
        for (; count != 0; --count, blocks += 64) MD5Transform(context, blocks);
    });
    // MD5 puts the low word first; a 3-byte message stores 24, so byte 56 is 0x18.
    StoreLE32(context->buffer + 56, low);
    StoreLE32(context->buffer + 60, high);
    MD5Transform(context, context->buffer);

    for (int i = 0; i < 4; ++i) {
        StoreLE32(digest + 4 * i, context->state[i]);
    }
}

}  // namespace Tarnwick
