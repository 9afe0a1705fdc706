// Name hash and table cipher of KEG archives.
//
// An archive stores hashes of names, never the names: HashString gives the home slot (type 0),
// the two halves of a name's identity (types 1 and 2) and the file key (type 3). The same table
// drives the cipher that protects the hash table, the block table, sector tables and sectors.
// Every constant here is part of the archive format: changing one makes every archive written
// before unreadable (the test KegHashTest.ConstantsArePinned guards them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kegfile {

enum HashType : uint32_t {
    kHashHomeSlot = 0,
    kHashName1 = 1,
    kHashName2 = 2,
    kHashFileKey = 3,
};

struct KegConstants {
    uint32_t table[5][256];   // rows 0-3: HashString of that type; row 4: the table cipher
    uint32_t hashSeed;        // first state word of HashString (the result for an empty name)
    uint32_t hashSecondSeed;  // second state word of HashString
    uint32_t cipherSeed;      // second state word of the cipher
    uint32_t multiplier;      // M, odd
    uint32_t addend;          // A
    uint32_t keyStep;         // Q of the cipher's key schedule
    uint32_t hashTableKey;
    uint32_t blockTableKey;
};

const KegConstants& GetKegConstants();

// ASCII letters fold to upper case and "/" to "\"; every other byte stays.
inline uint8_t FoldNameByte(uint8_t c)
{
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 'A');
    return c == '/' ? uint8_t('\\') : c;
}

uint32_t HashString(const char* name, uint32_t type);
// (type 2 << 32) | type 1: two names with the same value are the same file to an archive.
uint64_t HashFileName64(const char* name);

// Decipher / encipher floor(length / 4) little-endian words in place; trailing bytes stay.
void DecipherTable(void* buffer, size_t byteLength, uint32_t key);

// The deciphering of one table met piece by piece: every piece but the last holds whole words, and
// the pieces come in their order; the result is that of DecipherTable over the whole.
class TableDecipher {
public:
    explicit TableDecipher(uint32_t key);
    void Run(void* buffer, size_t byteLength);

private:
    uint32_t key_;
    uint32_t state_;
};
void EncipherTable(void* buffer, size_t byteLength, uint32_t key);

// The key of a stored file: HashString type 3 of the name's last component, adjusted by the
// data's offset from H and the file size when the block has KEG_BLOCK_FIX_KEY.
uint32_t FileKey(const char* name, uint32_t offsetFromHeader, uint32_t fileSize, uint32_t blockFlags);

}  // namespace Kegfile
