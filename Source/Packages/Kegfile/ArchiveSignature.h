// The pieces of the strong-signature check, for the archive library and its tests.
#pragma once

#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/System/Digest/Digest.h"
#include "Source/System/Memory/Memory.h"

#include <cstdint>

namespace Kegfile {

// The four bytes in front of a signature are kSignatureTag ("NGIS", KegFormat.h).

// The signed block of K bytes, least significant first: the 20 bytes of the SHA-1 digest, then
// kSignatureFillByte up to byte K - 2, and kSignatureMarkerByte as byte K - 1 (the most significant
// byte of the signed number, so that the block stays below a modulus of K bytes).
constexpr uint8_t kSignatureFillByte = 0xBB;
constexpr uint8_t kSignatureMarkerByte = 0x0B;

// The built-in public key: a 2048-bit modulus and its exponent, little-endian.
extern const uint8_t kBuiltInModulus[256];
extern const uint8_t kBuiltInExponent[4];

// SHA-1 over a stream of which the last K + 4 bytes (the tag and the signature) are held back.
// Everything it is given goes to the digest except those bytes, which it keeps in its hold.
class ArchiveSignatureHash {
public:
    ArchiveSignatureHash(uint32_t keySize, uint32_t exponentSize);

    void Update(const void* bytes, uint32_t count);
    // K + 4: the bytes held back at the end of the stream.
    uint32_t TailSize() const { return holdSize_; }
    uint32_t HeldCount() const { return held_; }
    const uint8_t* Held() const { return hold_.data; }
    // Bytes given to the digest so far.
    uint64_t HashedCount() const { return hashed_; }

    // True when the held bytes are the tag and a signature that, raised to the exponent modulo the
    // modulus (both little-endian, exponentSize and keySize bytes), gives the expected block for
    // the digest of the bytes fed before them. The digest is final after this call.
    bool Verify(const uint8_t* modulus, const uint8_t* exponent);

private:
    void Hash(const uint8_t* bytes, uint32_t count);

    uint32_t keySize_;
    uint32_t exponentSize_;
    uint32_t held_ = 0;
    uint32_t holdSize_;
    uint64_t hashed_ = 0;
    Tarnwick::ByteArray hold_;
    Tarnwick::SHA1Context sha1_;
};

// signature ^ exponent mod modulus, stored as keySize little-endian bytes into out. False when the
// modulus is zero, the signature is not below it, or the result does not fit.
bool RsaVerifyBlock(const uint8_t* signature, const uint8_t* modulus, uint32_t keySize, const uint8_t* exponent,
                    uint32_t exponentSize, uint8_t* out);

}  // namespace Kegfile
