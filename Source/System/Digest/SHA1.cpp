// SHA-1 as published in FIPS 180-1.
#include "Source/System/Digest/Digest.h"
#include "Source/System/Digest/BlockFeed.h"

#include <cstring>

namespace Tarnwick {

namespace {

inline uint32_t RotateLeft(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

inline uint32_t LoadBigEndian32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

inline void StoreBigEndian32(uint8_t* bytes, uint32_t value) {
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

}  // namespace

void SHA1Init(SHA1Context* context) {
    context->bitCount = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void SHA1Transform(uint32_t state[5], const uint8_t block[64]) {
    // The message schedule is kept as a ring of 16 words: word t depends only on t-3, t-8, t-14
    // and t-16, so the full 80-word expansion is never stored.
    uint32_t w[16];
    for (int t = 0; t < 16; ++t) {
        w[t] = LoadBigEndian32(block + 4 * t);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

#define TARNWICK_SHA1_SCHEDULE(t) \
    (w[(t) & 15] = RotateLeft(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define TARNWICK_SHA1_STEP(f, k, wt)                                  \
    do {                                                              \
        uint32_t temp = RotateLeft(a, 5) + (f) + e + (k) + (wt);      \
        e = d;                                                        \
        d = c;                                                        \
        c = RotateLeft(b, 30);                                        \
        b = a;                                                        \
        a = temp;                                                     \
    } while (0)

    int t = 0;
    for (; t < 16; ++t) TARNWICK_SHA1_STEP((b & c) | (~b & d), 0x5A827999u, w[t]);
    for (; t < 20; ++t) TARNWICK_SHA1_STEP((b & c) | (~b & d), 0x5A827999u, TARNWICK_SHA1_SCHEDULE(t));
    for (; t < 40; ++t) TARNWICK_SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, TARNWICK_SHA1_SCHEDULE(t));
    for (; t < 60; ++t) TARNWICK_SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, TARNWICK_SHA1_SCHEDULE(t));
    for (; t < 80; ++t) TARNWICK_SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, TARNWICK_SHA1_SCHEDULE(t));

#undef TARNWICK_SHA1_STEP
#undef TARNWICK_SHA1_SCHEDULE

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1Update(SHA1Context* context, const void* bytes, uint32_t count) {
    if (count == 0) {
        return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    uint32_t used = uint32_t(context->bitCount >> 3) & 63;
    context->bitCount += uint64_t(count) << 3;

    DigestDetail::FeedBlocks(context->buffer, used, data, count,
                             [context](const uint8_t* block) { SHA1Transform(context->state, block); });
}

void SHA1Final(SHA1Context* context, uint8_t digest[SHA1DigestSize]) {
    uint64_t bitCount = context->bitCount;
    uint32_t used = uint32_t(bitCount >> 3) & 63;

    DigestDetail::PadBlock(context->buffer, used, [context](const uint8_t* block) { SHA1Transform(context->state, block); });
    StoreBigEndian32(context->buffer + 56, uint32_t(bitCount >> 32));
    StoreBigEndian32(context->buffer + 60, uint32_t(bitCount));
    SHA1Transform(context->state, context->buffer);

    for (int i = 0; i < 5; ++i) {
        StoreBigEndian32(digest + 4 * i, context->state[i]);
    }
}

}  // namespace Tarnwick
