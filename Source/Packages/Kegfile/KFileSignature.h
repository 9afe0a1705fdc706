// Strong signatures of archives: the check of the RSA signature that may follow an archive's end.
//
// A signed archive carries, right after its end T, the four bytes "NGIS" and then K bytes of
// signature (K the size of the signing key's modulus in bytes), a little-endian number. The
// signed value is the SHA-1 digest of the archive's bytes from its header H up to T, followed by
// the bytes of a text the caller names; the system only checks signatures, it never makes them.
//
// Keys are given as byte strings holding little-endian numbers: the modulus (K bytes) and the
// exponent. A check that names no key uses the default key, which starts as the library's
// built-in public key and can be replaced (KFileSetDefaultKey), for instance by a configuration
// that ships another maker key.
#pragma once

#include "Source/Packages/Kegfile/KFile.h"

#include <cstdint>
#include <vector>

// The result word of the checks.
enum KFileAuthResult : uint32_t {
    KFILE_AUTH_NONE = 0,                 // no verdict: not examined, or the trailer was not readable
    KFILE_AUTH_BAD_SIGNATURE = 1,        // the strong signature is missing or does not match
    KFILE_AUTH_STRONG_SIGNATURE_OK = 5,  // the strong signature matches
};

// The longest modulus and the longest exponent a check accepts, in bytes (an 8192-bit key); a key
// with a longer part does not match. The bound keeps the trailer within the read buffer and the
// work of one check within a second or so.
constexpr uint32_t kKFileMaxKeyBytes = 1024;

// Checks the archive's strong signature with the given key and text. When neither the modulus nor
// the exponent is given (a null pointer or a size of 0 each), the default key is used; when only
// one of them is missing, the two are used as they come (and cannot match). The text (null counts
// as empty) is part of the signed data. True with KFILE_AUTH_STRONG_SIGNATURE_OK when the
// signature matches. An archive with pending changes, a folder archive, or a trailer that cannot
// be read give false with KFILE_AUTH_NONE and no error; a signature that does not match gives
// false with KFILE_AUTH_BAD_SIGNATURE and KFILE_ERROR_NOT_AUTHENTICATED.
bool KFileAuthenticateArchiveEx(KFileArchiveHandle archive, uint32_t* result, const void* modulus, uint32_t modulusSize,
                                const void* exponent, uint32_t exponentSize, const char* text);

// The check with the default key and an empty text; on failure the answer of
// KFileAuthenticateArchiveCrypto (false, KFILE_AUTH_NONE, KFILE_ERROR_NOT_AUTHENTICATED).
bool KFileAuthenticateArchive(KFileArchiveHandle archive, uint32_t* result);

// The older kind of signature, which this library does not check: always false, with
// KFILE_AUTH_NONE and KFILE_ERROR_NOT_AUTHENTICATED.
bool KFileAuthenticateArchiveCrypto(KFileArchiveHandle archive, uint32_t* result);

// Replaces the default key. Both parts must be given, each at most kKFileMaxKeyBytes long; false,
// with KFILE_ERROR_INVALID_PARAMETER, leaves the key as it was. With both null the built-in key is put back.
bool KFileSetDefaultKey(const void* modulus, uint32_t modulusSize, const void* exponent, uint32_t exponentSize);
// The default key as it now stands.
void KFileGetDefaultKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent);
