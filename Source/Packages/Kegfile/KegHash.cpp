#include "Source/Packages/Kegfile/KegHash.h"

#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/System/Path/Path.h"

namespace Kegfile {

namespace {

// The format's constants are not typed in: they are the output of one generator, drawn once in
// a fixed order, so that the rule below is the whole definition.
//
//   generator: SplitMix64, state starting at the bytes "KEG-HASH" read as a big-endian u64
//              (0x4B45472D48415348); each draw adds 0x9E3779B97F4A7C15 to the state and mixes
//              it (xor-shift 30, * 0xBF58476D1CE4E5B9, xor-shift 27, * 0x94D049BB133111EB,
//              xor-shift 31); a value is the high 32 bits of the mixed word.
//   order:     the 1280 table values row by row (rows 0 to 4, entries 0 to 255), then the hash
//              seed, the hash's second seed, the cipher seed, M (its lowest bit then set, so
//              that M is odd), A, Q, the hash-table key and the block-table key.
class ConstantStream {
public:
    constexpr uint32_t Next()
    {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return uint32_t(z >> 32);
    }

private:
    uint64_t state_ = 0x4B45472D48415348ull;
};

constexpr KegConstants MakeConstants()
{
    KegConstants c{};
    ConstantStream stream;
    for (auto& row : c.table)
        for (auto& value : row) value = stream.Next();
    c.hashSeed = stream.Next();
    c.hashSecondSeed = stream.Next();
    c.cipherSeed = stream.Next();
    c.multiplier = stream.Next() | 1u;
    c.addend = stream.Next();
    c.keyStep = stream.Next();
    c.hashTableKey = stream.Next();
    c.blockTableKey = stream.Next();
    return c;
}

constexpr KegConstants kConstants = MakeConstants();

inline uint32_t NextKey(uint32_t k) { return ((~k << 21) + kConstants.keyStep) | (k >> 11); }

}  // namespace

const KegConstants& GetKegConstants() { return kConstants; }

uint32_t HashString(const char* name, uint32_t type)
{
    const uint32_t* row = kConstants.table[type & 3];
    uint32_t h = kConstants.hashSeed;
    uint32_t s = kConstants.hashSecondSeed;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) {
        const uint32_t c = FoldNameByte(*p);
        h = (h + s) ^ row[c];
        s = c + h + kConstants.multiplier * s + kConstants.addend;
    }
    return h;
}

uint64_t HashFileName64(const char* name)
{
    return (uint64_t(HashString(name, kHashName2)) << 32) | HashString(name, kHashName1);
}

TableDecipher::TableDecipher(uint32_t key) : key_(key), state_(kConstants.cipherSeed) {}

void TableDecipher::Run(void* buffer, size_t byteLength)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t key = key_;
    uint32_t s = state_;
    for (size_t words = byteLength / 4; words > 0; --words, p += 4) {
        s += kConstants.table[4][key & 0xFF];
        const uint32_t plain = LoadLE32(p) ^ (key + s);
        StoreLE32(p, plain);
        key = NextKey(key);
        s = plain + kConstants.multiplier * s + kConstants.addend;
    }
    key_ = key;
    state_ = s;
}

void DecipherTable(void* buffer, size_t byteLength, uint32_t key) { TableDecipher(key).Run(buffer, byteLength); }

void EncipherTable(void* buffer, size_t byteLength, uint32_t key)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t s = kConstants.cipherSeed;
    for (size_t words = byteLength / 4; words > 0; --words, p += 4) {
        s += kConstants.table[4][key & 0xFF];
        const uint32_t plain = LoadLE32(p);
        StoreLE32(p, plain ^ (key + s));
        key = NextKey(key);
        s = plain + kConstants.multiplier * s + kConstants.addend;
    }
}

uint32_t FileKey(const char* name, uint32_t offsetFromHeader, uint32_t fileSize, uint32_t blockFlags)
{
    uint32_t key = HashString(Tarnwick::Path::FindFileName(name), kHashFileKey);
    if (blockFlags & KEG_BLOCK_FIX_KEY) key = (key + offsetFromHeader) ^ fileSize;
    return key;
}

}  // namespace Kegfile
