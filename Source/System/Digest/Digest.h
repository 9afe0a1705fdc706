// SHA-1 and MD5 message digests.
//
// Each digest is a context record with the usual three steps: Init, any number of Updates, Final.
// A context keeps all of the digest's state; it may be used again only after a new Init.
// SHA-1 signs whole archives; MD5 gives the per-file values of an archive's attributes.
#pragma once

#include <cstdint>

namespace Tarnwick {

struct SHA1Context {
    uint64_t bitCount;   // message length so far, in bits
    uint32_t state[5];   // chaining words
    uint8_t buffer[64];  // the partial block not yet compressed
};

struct MD5Context {
    uint32_t bitCountLow;   // message length so far, in bits: low word
    uint32_t bitCountHigh;  // and high word
    uint32_t state[4];      // chaining words
    uint8_t buffer[64];     // the partial block not yet compressed
};

enum { SHA1DigestSize = 20, MD5DigestSize = 16 };

void SHA1Init(SHA1Context* context);
// Adds count bytes; a count of 0 changes nothing.
void SHA1Update(SHA1Context* context, const void* bytes, uint32_t count);
// Pads, appends the length and writes the digest, each chaining word most significant byte first.
void SHA1Final(SHA1Context* context, uint8_t digest[SHA1DigestSize]);
// The 80-step compression function over one 64-byte block.
void SHA1Transform(uint32_t state[5], const uint8_t block[64]);

void MD5Init(MD5Context* context);
// Adds count bytes; a count of 0 changes nothing.
void MD5Update(MD5Context* context, const void* bytes, uint32_t count);
// Pads, appends the length and writes the digest, each chaining word least significant byte first.
void MD5Final(MD5Context* context, uint8_t digest[MD5DigestSize]);
// The 64-step compression function over one 64-byte block.
void MD5Transform(MD5Context* context, const uint8_t block[64]);

}  // namespace Tarnwick
