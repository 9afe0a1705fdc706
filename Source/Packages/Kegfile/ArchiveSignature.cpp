/*
 * Checks an archive's strong signature: an RSA signature over the SHA-1 digest of the archive's
 * bytes and an optional text, stored right behind the archive's end. The entry points settle which
 * public key applies, the caller's or the process-wide default, and hand it to Authenticate. That
 * feeds the archive, the text and the trailer, in this order, to an ArchiveSignatureHash, which
 * knows the signature only by its place at the end of the stream. Verify then builds the block the
 * digest calls for and compares it with the one RsaVerifyBlock recovers.
 */
#include "Source/Packages/Kegfile/ArchiveSignature.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/BigNumber.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/System/File/File.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace Kegfile {

// The maker's public key. Only the public half exists in the product; archives are signed with the
// private half elsewhere.
const uint8_t kBuiltInModulus[256] = {
    0xAB, 0x8B, 0x99, 0xB5, 0xA8, 0x82, 0x01, 0x7A, 0x00, 0xBF, 0x89, 0xBA, 0x1A, 0x80, 0x50, 0x71, 0xC9, 0x00, 0x9D,
    0x6D, 0xDB, 0x6F, 0x6F, 0xB1, 0xD7, 0xB8, 0x3D, 0xCC, 0x7F, 0xC1, 0xD9, 0x5C, 0x51, 0x10, 0x5C, 0x66, 0xC9, 0x78,
    0x4C, 0x5A, 0xF8, 0xDE, 0x56, 0x09, 0x04, 0x02, 0xE9, 0x57, 0xAB, 0xC2, 0x43, 0x4C, 0x98, 0x90, 0xF9, 0xE1, 0xC1,
    0x0A, 0x17, 0xFB, 0x9B, 0x87, 0x5A, 0xAA, 0x56, 0x76, 0x74, 0x87, 0x1D, 0x69, 0x47, 0x71, 0x3D, 0xA0, 0xDC, 0x09,
    0x75, 0xA9, 0xD9, 0x6F, 0x54, 0xAD, 0xB0, 0xFB, 0x09, 0xFD, 0xE3, 0x89, 0x94, 0x3D, 0x69, 0x54, 0x47, 0xFB, 0xA0,
    0x8E, 0xC5, 0xA5, 0xE1, 0x42, 0xD2, 0x0C, 0xE1, 0x50, 0x0D, 0x94, 0x74, 0x77, 0x62, 0x85, 0x1D, 0xFD, 0x82, 0xF7,
    0xA7, 0x19, 0xFC, 0x8C, 0x36, 0xA8, 0xE3, 0x51, 0xAC, 0x04, 0x22, 0x59, 0xA0, 0x99, 0x68, 0x5C, 0x96, 0x1C, 0x9A,
    0x4A, 0xD4, 0xDC, 0x8D, 0xAC, 0xCA, 0x1D, 0x6D, 0x0B, 0x72, 0x41, 0x47, 0x3E, 0x71, 0x67, 0x74, 0x11, 0x9E, 0x52,
    0xCB, 0x84, 0x92, 0x29, 0x67, 0x81, 0x05, 0x3D, 0x06, 0x60, 0x4C, 0xB1, 0x42, 0x8A, 0xE0, 0xB5, 0xBD, 0x89, 0x9D,
    0x3E, 0xED, 0xCB, 0x3C, 0xE8, 0x29, 0x91, 0xDE, 0x9A, 0x83, 0xC6, 0x12, 0x3B, 0x69, 0xB3, 0xF1, 0xC7, 0x96, 0x93,
    0x83, 0xC5, 0xC9, 0xF5, 0x54, 0x43, 0xAE, 0xE7, 0x69, 0x03, 0xF9, 0x2A, 0x13, 0x13, 0x16, 0x62, 0x87, 0x1C, 0x54,
    0x1F, 0xAE, 0x65, 0x6E, 0xF0, 0xCA, 0x0B, 0x41, 0x62, 0xD4, 0xC2, 0xFA, 0x39, 0xDE, 0xA7, 0x2B, 0x8D, 0x9B, 0xCA,
    0x54, 0x23, 0x29, 0xD4, 0x7C, 0xEB, 0xAC, 0x3E, 0x16, 0x22, 0x30, 0x7D, 0x65, 0x59, 0x56, 0x1F, 0xE6, 0x15, 0x31,
    0xF0, 0x3E, 0x02, 0x8C, 0xCB, 0xE9, 0x65, 0x09, 0xA8,
};
const uint8_t kBuiltInExponent[4] = {0x01, 0x00, 0x01, 0x00};  // 65537

// ---- the streaming digest ---------------------------------------------------------------------

ArchiveSignatureHash::ArchiveSignatureHash(uint32_t keySize, uint32_t exponentSize)
    : keySize_(keySize), exponentSize_(exponentSize), holdSize_(keySize + 4)
{
    hold_.SetSize(holdSize_);
    Tarnwick::SHA1Init(&sha1_);
}

void ArchiveSignatureHash::Hash(const uint8_t* bytes, uint32_t count)
{
    Tarnwick::SHA1Update(&sha1_, bytes, count);
    hashed_ += count;
}

// Keeps the newest holdSize_ bytes back and digests what they push out, in stream order. With a
// hold of 8 and 6 bytes held, 5 new ones push out 3: these are digested, the other 3 move to the
// front and the 5 follow, filling the hold again.
void ArchiveSignatureHash::Update(const void* data, uint32_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (count < holdSize_) {
        if (held_ + count > holdSize_) {
            // As count is below holdSize_ here, out stays below held_, so the subtraction in the
            // move cannot wrap.
            const uint32_t out = held_ + count - holdSize_;
            Hash(hold_.data, out);
            std::memmove(hold_.data, hold_.data + out, held_ - out);
            held_ -= out;
        }
        if (count) std::memcpy(hold_.data + held_, bytes, count);
        held_ += count;
    } else {
        // The new bytes alone fill the hold, so everything held is older and goes first. With a
        // hold of 8, 6 held and 20 arriving, 6 and then 12 bytes are digested and the last 8 are
        // kept.
        Hash(hold_.data, held_);
        Hash(bytes, count - holdSize_);
        if (holdSize_) std::memcpy(hold_.data, bytes + (count - holdSize_), holdSize_);
        held_ = holdSize_;
    }
}

bool ArchiveSignatureHash::Verify(const uint8_t* modulus, const uint8_t* exponent)
{
    uint8_t digest[Tarnwick::SHA1DigestSize];
    Tarnwick::SHA1Final(&sha1_, digest);
    // A hold that is not full means the stream was shorter than tag and signature together.
    if (held_ != holdSize_ || std::memcmp(hold_.data, kSignatureTag, sizeof kSignatureTag) != 0) return false;
    // Too small to hold the digest, the fill and the marker: nothing can match.
    if (keySize_ < Tarnwick::SHA1DigestSize + 1) return false;

    Tarnwick::ByteArray expected;
    expected.SetSize(keySize_);
    std::memcpy(expected.data, digest, sizeof digest);
    // For a 256-byte key the fill is 235 bytes, at 20 to 254. The size test above keeps this
    // length from wrapping; a key of 21 bytes has no fill at all.
    std::memset(expected.data + sizeof digest, kSignatureFillByte, keySize_ - 1 - sizeof digest);
    expected.data[keySize_ - 1] = kSignatureMarkerByte;

    Tarnwick::ByteArray signed_;
    signed_.SetSize(keySize_);
    if (!RsaVerifyBlock(hold_.data + sizeof kSignatureTag, modulus, keySize_, exponent, exponentSize_, signed_.data))
        return false;
    // The whole block is compared, fill and marker included, so a block in which only the digest
    // matches is refused.
    return std::memcmp(signed_.data, expected.data, keySize_) == 0;
}

bool RsaVerifyBlock(const uint8_t* signature, const uint8_t* modulus, uint32_t keySize, const uint8_t* exponent,
                    uint32_t exponentSize, uint8_t* out)
{
    BigNumber n, e, s, m;
    n.LoadBytes(modulus, keySize);
    e.LoadBytes(exponent, exponentSize);
    s.LoadBytes(signature, keySize);
    // A signature has one form: below the modulus. Adding the modulus gives the same power, and
    // such a second form must not pass for a signature.
    if (BigNumber::Compare(s, n) >= 0) return false;
    return m.ModPower(s, e, n) && m.StoreBytes(out, keySize);
}

}  // namespace Kegfile

using namespace Kegfile;

namespace {

// Pieces of the archive are hashed through one buffer of this size; the trailer is read into it
// too, which the key-size bound keeps possible.
constexpr uint32_t kHashPiece = 65536;
static_assert(kKFileMaxKeyBytes + 4 <= kHashPiece, "the trailer must fit the read buffer");

struct DefaultKey {
    std::mutex mutex;
    std::vector<uint8_t> modulus{std::begin(kBuiltInModulus), std::end(kBuiltInModulus)};
    std::vector<uint8_t> exponent{std::begin(kBuiltInExponent), std::end(kBuiltInExponent)};
};

// A local static is built on first use, under the language's own guard, so the key is ready even
// for a call made during static initialisation.
DefaultKey& TheDefaultKey()
{
    static DefaultKey key;
    return key;
}

bool Missing(const void* bytes, uint32_t size) { return bytes == nullptr || size == 0; }

void PostNotAuthenticated(const char* function)
{
    PostError(KFILE_ERROR_NOT_AUTHENTICATED, "%s - KFILE_ERROR_NOT_AUTHENTICATED", function);
}

// The check on an archive whose handle holds a reference; see KFileAuthenticateArchiveEx.
bool Authenticate(KFileArchive* archive, uint32_t* result, const uint8_t* modulus, uint32_t modulusSize,
                  const uint8_t* exponent, uint32_t exponentSize, const char* text)
{
    ArchiveLock lock(archive);
    // Nothing is posted here, and *result keeps the KFILE_AUTH_NONE that both callers set
    // beforehand.
    if (!archive->IsArchiveFile() || archive->writeCallback) return false;
    // The bound comes before any read because modulusSize decides the trailer's length, which has
    // to fit the piece buffer.
    if (modulusSize > kKFileMaxKeyBytes || exponentSize > kKFileMaxKeyBytes) {
        *result = KFILE_AUTH_BAD_SIGNATURE;
        PostNotAuthenticated("KFileAuthenticateArchiveEx");
        return false;
    }

    ArchiveSignatureHash hash(modulusSize, exponentSize);
    std::vector<uint8_t> buffer(kHashPiece);
    for (uint64_t at = archive->headerPosition; at < archive->archiveEnd;) {
        // The last piece is cut to what is left: 150000 bytes are read as 65536, 65536 and 18928.
        const uint32_t piece = uint32_t(std::min<uint64_t>(kHashPiece, archive->archiveEnd - at));
        if (!archive->unit->Read(buffer.data(), at, piece, nullptr)) {
            archive->fileError = Tarnwick::File::GetLastError();
            break;
        }
        hash.Update(buffer.data(), piece);
        at += piece;
    }
    // The text counts as signed content, so it has to go in before the trailer; fed later, it
    // would push the tag and signature out of the hold.
    if (text) hash.Update(text, uint32_t(std::strlen(text)));

    const uint32_t trailer = hash.TailSize();
    if (!archive->unit->Read(buffer.data(), archive->archiveEnd, trailer, nullptr)) {
        // An archive that ends where its signature would start has none; that is no failure of its file.
        if (Tarnwick::File::GetLastError() != Tarnwick::File::kErrorEndOfFile)
            archive->fileError = Tarnwick::File::GetLastError();
        // *result stays KFILE_AUTH_NONE and no error is posted, which keeps a trailer that could
        // not be read apart from one that does not match.
        return false;
    }
    // The trailer is exactly as long as the hold, so this call pushes all earlier bytes into the
    // digest and leaves the tag and signature held: 260 bytes for a 256-byte key.
    hash.Update(buffer.data(), trailer);

    if (hash.Verify(modulus, exponent)) {
        *result = KFILE_AUTH_STRONG_SIGNATURE_OK;
        return true;
    }
    *result = KFILE_AUTH_BAD_SIGNATURE;
    PostNotAuthenticated("KFileAuthenticateArchiveEx");
    return false;
}

}  // namespace

bool Kegfile::AuthenticateWithDefaultKey(KFileArchive* archive, uint32_t* result)
{
    *result = KFILE_AUTH_NONE;
    std::vector<uint8_t> modulus, exponent;
    // Authenticate works on copies, so the key's mutex is not held during the file reads and a new
    // default key set meanwhile does not disturb the check.
    KFileGetDefaultKey(&modulus, &exponent);
    return Authenticate(archive, result, modulus.data(), uint32_t(modulus.size()), exponent.data(),
                        uint32_t(exponent.size()), "");
}

bool KFileAuthenticateArchiveEx(KFileArchiveHandle handle, uint32_t* result, const void* modulus, uint32_t modulusSize,
                                const void* exponent, uint32_t exponentSize, const char* text)
{
    uint32_t ignored;
    if (!result) result = &ignored;
    *result = KFILE_AUTH_NONE;

    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;

    // These live outside the branch below because n and e may point into them until Authenticate
    // returns.
    std::vector<uint8_t> defaultModulus, defaultExponent;
    const uint8_t* n = static_cast<const uint8_t*>(modulus);
    const uint8_t* e = static_cast<const uint8_t*>(exponent);
    if (Missing(modulus, modulusSize) && Missing(exponent, exponentSize)) {
        KFileGetDefaultKey(&defaultModulus, &defaultExponent);
        n = defaultModulus.data();
        modulusSize = uint32_t(defaultModulus.size());
        e = defaultExponent.data();
        exponentSize = uint32_t(defaultExponent.size());
    } else {
        // A part given without its bytes, or without its size, is an empty part.
        if (Missing(modulus, modulusSize)) modulusSize = 0;
        // Half a key is not completed from the default one: the missing part stays empty, and an
        // empty modulus fails the key-size test in Verify.
        if (Missing(exponent, exponentSize)) exponentSize = 0;
    }

    const bool matched = Authenticate(archive, result, n, modulusSize, e, exponentSize, text);
    // Balances GetArchivePtr above, so no path between the two may return.
    ReleaseArchive(archive);
    return matched;
}

bool KFileAuthenticateArchive(KFileArchiveHandle archive, uint32_t* result)
{
    if (KFileAuthenticateArchiveEx(archive, result, nullptr, 0, nullptr, 0, "")) return true;
    return KFileAuthenticateArchiveCrypto(archive, result);
}

bool KFileAuthenticateArchiveCrypto(KFileArchiveHandle, uint32_t* result)
{
    if (result) *result = KFILE_AUTH_NONE;
    PostNotAuthenticated("KFileAuthenticateArchiveCrypto");
    return false;
}

bool KFileSetDefaultKey(const void* modulus, uint32_t modulusSize, const void* exponent, uint32_t exponentSize)
{
    DefaultKey& key = TheDefaultKey();
    // Two null pointers restore the built-in key whatever the sizes say; a single null is refused
    // below.
    if (modulus == nullptr && exponent == nullptr) {
        std::lock_guard<std::mutex> lock(key.mutex);
        key.modulus.assign(std::begin(kBuiltInModulus), std::end(kBuiltInModulus));
        key.exponent.assign(std::begin(kBuiltInExponent), std::end(kBuiltInExponent));
        return true;
    }
    if (Missing(modulus, modulusSize) || Missing(exponent, exponentSize) || modulusSize > kKFileMaxKeyBytes ||
        exponentSize > kKFileMaxKeyBytes) {
        PostError(KFILE_ERROR_INVALID_PARAMETER, "KFileSetDefaultKey - KFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    const uint8_t* n = static_cast<const uint8_t*>(modulus);
    const uint8_t* e = static_cast<const uint8_t*>(exponent);
    // Both parts change under one lock, so KFileGetDefaultKey, which copies under the same lock,
    // cannot pair an old modulus with a new exponent.
    std::lock_guard<std::mutex> lock(key.mutex);
    key.modulus.assign(n, n + modulusSize);
    key.exponent.assign(e, e + exponentSize);
    return true;
}

void KFileGetDefaultKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent)
{
    DefaultKey& key = TheDefaultKey();
    std::lock_guard<std::mutex> lock(key.mutex);
    if (modulus) *modulus = key.modulus;
    if (exponent) *exponent = key.exponent;
}
