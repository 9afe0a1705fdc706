// SHA-1 as published in FIPS 180-1.
#include "Source/System/Digest/Digest.h"
#include "Source/System/Digest/DigestDetail.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TARNWICK_SHA1_INSTRUCTIONS 1
#endif

namespace Tarnwick {

namespace {

inline uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline uint32_t LoadBigEndian32(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

inline void StoreBigEndian32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

}  // namespace

// Has to run before the first SHA1Update. The zero bitCount also means an empty buffer, since the
// fill level is derived from it and not stored separately.
void SHA1Init(SHA1Context* context)
{
    context->bitCount = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

namespace {

// Runs the 80 steps for one block and adds the result into state. Being plain integer code, it
// needs nothing special from the processor, and CompressBlocks falls back on it.
void TransformPortable(uint32_t state[5], const uint8_t block[64])
{
    // The message schedule is kept as a ring of 16 words: word t depends only on t-3, t-8, t-14
    // and t-16, so the full 80-word expansion is never stored.
    uint32_t w[16];
    for (int t = 0; t < 16; ++t) {
        w[t] = LoadBigEndian32(block + 4 * t);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

// Modulo 16, t+13 is t-3, t+8 is t-8 and t+2 is t-14, while slot t itself still holds word t-16.
// For t = 16 it reads slots 13, 8, 2 and 0 and overwrites slot 0. Each use changes the ring, so it
// has to be evaluated exactly once per step and in ascending order of t.
#define TARNWICK_SHA1_SCHEDULE(t)                                                                                      \
    (w[(t)&15] = RotateLeft(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// The function, the constant and the word are all used in the first line, before any of a to e
// changes, so f sees the old b, c and d. The moves then run from e upwards so that no value is
// overwritten before it is copied.
#define TARNWICK_SHA1_STEP(f, k, wt)                                                                                   \
    do {                                                                                                               \
        uint32_t temp = RotateLeft(a, 5) + (f) + e + (k) + (wt);                                                       \
        e = d;                                                                                                         \
        d = c;                                                                                                         \
        c = RotateLeft(b, 30);                                                                                         \
        b = a;                                                                                                         \
        a = temp;                                                                                                      \
    } while (0)

    // One counter runs through all five loops, so each loop takes over at the step where the last
    // one stopped. Steps 0 to 15 use the loaded words as they are; from step 16 on the ring has to
    // be extended first.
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

#if TARNWICK_SHA1_INSTRUCTIONS
// The same compression with the processor's SHA instructions, four steps per instruction. The
// chaining words A to D sit in one register (A in the top lane), E in the top lane of another;
// the message words of each group of four steps come big-endian into a register of their own.
__attribute__((target("sha,sse4.1"))) void CompressWithInstructions(uint32_t state[5], const uint8_t* blocks,
                                                                    uint32_t count)
{
    // Reverses all 16 bytes of a register. This makes each word big-endian and also puts the first
    // word of the group in the top lane, which is where the SHA instructions expect it.
    const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // The shuffle 0x1B reverses the four lanes: state[0] is loaded into the lowest lane and has to
    // end up in the top one.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; count != 0; --count, blocks += 64) {
        // Kept for the end of the block, where the chaining values from before it are added to the
        // result.
        const __m128i abcdBefore = abcd, eBefore = e;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteOrder);
        }
        // previous: the chaining words at the start of the last group; its A, turned, is the next E.
        __m128i previous = abcd;
        // Group 0 stands outside the macro because e already holds the finished E value. The
        // macro's sha1nexte would rotate a previous A to obtain it, and at the start there is
        // none.
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, w[0]), 0);
// Group g covers steps 4g to 4g+3. From group 4 on, its slot in w is first replaced by the next
// four schedule words: for g = 4, w[0] is rebuilt from itself, w[1], w[2] and w[3]. msg1 combines
// the words t-16 and t-14, the xor brings in t-8, and msg2 adds t-3 and does the rotation.
// previous must be read for withE before it is set to the current abcd.
#define TARNWICK_SHA1_GROUP(g, function)                                                                               \
    do {                                                                                                               \
        if ((g) >= 4) {                                                                                                \
            w[(g)&3] = _mm_sha1msg2_epu32(                                                                             \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[(g)&3], w[((g) + 1) & 3]), w[((g) + 2) & 3]), w[((g) + 3) & 3]);    \
        }                                                                                                              \
        __m128i withE = _mm_sha1nexte_epu32(previous, w[(g)&3]);                                                       \
        previous = abcd;                                                                                               \
        abcd = _mm_sha1rnds4_epu32(abcd, withE, function);                                                             \
    } while (0)
        // Written out rather than looped because the function number must be a compile-time
        // constant. It changes every five groups, which is every 20 steps: group 4 ends with step
        // 19 and group 5 starts with step 20.
        TARNWICK_SHA1_GROUP(1, 0);
        TARNWICK_SHA1_GROUP(2, 0);
        TARNWICK_SHA1_GROUP(3, 0);
        TARNWICK_SHA1_GROUP(4, 0);
        TARNWICK_SHA1_GROUP(5, 1);
        TARNWICK_SHA1_GROUP(6, 1);
        TARNWICK_SHA1_GROUP(7, 1);
        TARNWICK_SHA1_GROUP(8, 1);
        TARNWICK_SHA1_GROUP(9, 1);
        TARNWICK_SHA1_GROUP(10, 2);
        TARNWICK_SHA1_GROUP(11, 2);
        TARNWICK_SHA1_GROUP(12, 2);
        TARNWICK_SHA1_GROUP(13, 2);
        TARNWICK_SHA1_GROUP(14, 2);
        TARNWICK_SHA1_GROUP(15, 3);
        TARNWICK_SHA1_GROUP(16, 3);
        TARNWICK_SHA1_GROUP(17, 3);
        TARNWICK_SHA1_GROUP(18, 3);
        TARNWICK_SHA1_GROUP(19, 3);
#undef TARNWICK_SHA1_GROUP
        // Does two things at once: it rotates the A from before the last group into the final E,
        // and adds the E saved at the start of the block.
        e = _mm_sha1nexte_epu32(previous, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    // The same shuffle undoes the reversal, so A goes back to state[0]; E is then taken from its
    // top lane.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e, 3));
}

// Asked of the processor itself: not every compiler's __builtin_cpu_supports knows "sha".
bool AskProcessor()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // SSE4.1 is checked as well as SHA because CompressWithInstructions is compiled for both.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_SSE4_1) == 0) {
        return false;
    }
    // Leaf 7 may be read only if the processor reports it, as __cpuid_count does not check that
    // itself.
    if (__get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_SHA) != 0;
}

bool HasInstructions()
{
    // A function-local static is initialised once, even when several threads get here together, so
    // the processor is asked a single time.
    static const bool has = AskProcessor();
    return has;
}
#else
// Exists so that CompressBlocks compiles on other processors. It is not reached there, because
// HasInstructions answers false.
void CompressWithInstructions(uint32_t*, const uint8_t*, uint32_t) {}
bool HasInstructions() { return false; }
#endif

// Relaxed order is enough: the flag guards no other data, and both paths compute the same state,
// so a thread that sees the old value for a while still gets the right digest.
std::atomic<bool> gInstructionsWanted{true};

void CompressBlocks(uint32_t state[5], const uint8_t* blocks, uint32_t count)
{
    if (gInstructionsWanted.load(std::memory_order_relaxed) && HasInstructions()) {
        CompressWithInstructions(state, blocks, count);
        return;
    }
    for (; count != 0; --count, blocks += 64) TransformPortable(state, blocks);
}

}  // namespace

namespace DigestDetail {
// Returns whether the processor has the instructions, not the new setting. Passing true where they
// are absent returns false and leaves the portable code in use.
bool UseSHA1Instructions(bool use)
{
    gInstructionsWanted.store(use, std::memory_order_relaxed);
    return HasInstructions();
}
}  // namespace DigestDetail

void SHA1Transform(uint32_t state[5], const uint8_t block[64]) { CompressBlocks(state, block, 1); }

void SHA1Update(SHA1Context* context, const void* bytes, uint32_t count)
{
    // Returns before bytes is used, so a null pointer is fine together with a zero count.
    if (count == 0) {
        return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    // The bytes waiting in the buffer, which must be worked out before bitCount grows. After 70
    // bytes bitCount is 560, and 560 >> 3 = 70 leaves 6 when masked with 63.
    uint32_t used = uint32_t(context->bitCount >> 3) & 63;
    // Widened before the shift, since a count of 2^29 bytes or more would overflow 32 bits once
    // turned into bits.
    context->bitCount += uint64_t(count) << 3;

    DigestDetail::FeedBlocks(context->buffer, used, data, count, [context](const uint8_t* blocks, uint32_t n) {
        CompressBlocks(context->state, blocks, n);
    });
}

void SHA1Final(SHA1Context* context, uint8_t digest[SHA1DigestSize])
{
    // The length is that of the message alone; padding does not go through SHA1Update and so is
    // not counted.
    uint64_t bitCount = context->bitCount;
    uint32_t used = uint32_t(bitCount >> 3) & 63;

    DigestDetail::PadBlock(context->buffer, used,
                           [context](const uint8_t* blocks, uint32_t n) { CompressBlocks(context->state, blocks, n); });
    // The length fills the last 8 bytes of the final block, high word first. For a 3-byte message
    // that is 24 bits, so byte 63 becomes 0x18 and bytes 56 to 62 are zero.
    StoreBigEndian32(context->buffer + 56, uint32_t(bitCount >> 32));
    StoreBigEndian32(context->buffer + 60, uint32_t(bitCount));
    CompressBlocks(context->state, context->buffer, 1);

    // Only the digest is written out. The context keeps its final state and count, so SHA1Init is
    // needed before it can hash another message.
    for (int i = 0; i < 5; ++i) {
        StoreBigEndian32(digest + 4 * i, context->state[i]);
    }
}

}  // namespace Tarnwick
