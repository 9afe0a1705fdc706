// The decoder of imploded units: fixed Huffman codes for literals, match lengths and distances
// over a sliding window of up to 4096 bytes.
#include "Source/Packages/Kegfile/Implode.h"

#include <cstring>

namespace Implode {

const uint8_t kLiteralLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12,
    12, 12, 12, 4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,  7,  6,  7,  7,  7,  7,  8,  7,  7,  8,
    8,  12, 11, 7,  9,  11, 12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,  7,  11, 6,  6,  6,  7,  9,
    8,  9,  9,  11, 8,  11, 9,  12, 8,  12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,  6,  10, 5,  5,
    5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 13, 13, 13, 12, 13, 13,
    13, 12, 13, 13, 13, 13, 12, 13, 13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
};

const uint8_t kLengthLengths[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};

const uint8_t kDistanceLengths[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

const uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t kLengthExtraBits[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

namespace {

// A decoding table indexed by the next kBits stream bits (first bit lowest): each entry holds the
// symbol and its code length, so one look-up decodes one symbol.
template <int kBits>
struct DecodeTable {
    uint16_t entries[1 << kBits] = {};

    DecodeTable(const uint8_t* lengths, int symbols)
    {
        // Canonical codes: by length, then by symbol, consecutive values.
        uint32_t code = 0;
        for (int length = 1; length <= kBits; ++length) {
            for (int symbol = 0; symbol < symbols; ++symbol) {
                if (lengths[symbol] != length) continue;
                // The stream sends the code's bits from the top, inverted.
                uint32_t pattern = 0;
                for (int bit = 0; bit < length; ++bit) {
                    pattern |= uint32_t(!((code >> (length - 1 - bit)) & 1)) << bit;
                }
                for (uint32_t index = pattern; index < (1u << kBits); index += 1u << length) {
                    entries[index] = uint16_t((symbol << 4) | length);
                }
                ++code;
            }
            code <<= 1;
        }
    }
};

struct Tables {
    DecodeTable<13> literals{kLiteralLengths, 256};
    DecodeTable<7> lengths{kLengthLengths, 16};
    DecodeTable<8> distances{kDistanceLengths, 64};
};

const Tables& GetTables()
{
    static const Tables tables;
    return tables;
}

// Reads the stream least significant bit first. Refill tops the buffer up to at least 57 bits
// (or all that is left), enough for any one literal or match; every take checks the bits are
// there, so a stream that runs out fails instead of reading beyond its end.
class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t size) : next_(data), end_(data + size) {}

    void Refill()
    {
        while (count_ <= 56 && next_ < end_) {
            bits_ |= uint64_t(*next_++) << count_;
            count_ += 8;
        }
    }
    bool Take(unsigned count, uint32_t* value)
    {
        if (count > count_) return false;
        *value = uint32_t(bits_ & ((uint64_t(1) << count) - 1));
        bits_ >>= count;
        count_ -= count;
        return true;
    }
    template <int kBits>
    bool Decode(const DecodeTable<kBits>& table, uint32_t* symbol)
    {
        uint16_t entry = table.entries[bits_ & ((1u << kBits) - 1)];
        unsigned length = entry & 15;
        if (length > count_) return false;
        bits_ >>= length;
        count_ -= length;
        *symbol = entry >> 4;
        return true;
    }

private:
    const uint8_t* next_;
    const uint8_t* end_;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
};

}  // namespace

bool Decode(uint8_t* output, uint32_t* outputSize, const uint8_t* input, uint32_t inputSize, bool* roomShort)
{
    bool spare = false;
    if (roomShort == nullptr) roomShort = &spare;
    *roomShort = false;
    if (inputSize < 2) return false;
    const uint32_t literalMode = input[0];
    const uint32_t dictionaryBits = input[1];
    if (literalMode > 1 || dictionaryBits < 4 || dictionaryBits > 6) return false;

    const Tables& tables = GetTables();
    const uint32_t room = *outputSize;
    BitReader reader(input + 2, inputSize - 2);
    uint32_t produced = 0;
    for (;;) {
        reader.Refill();
        uint32_t isMatch = 0;
        if (!reader.Take(1, &isMatch)) return false;
        if (!isMatch) {
            uint32_t literal = 0;
            if (!(literalMode ? reader.Decode(tables.literals, &literal) : reader.Take(8, &literal))) return false;
            if (produced == room) return !(*roomShort = true);
            output[produced++] = uint8_t(literal);
            continue;
        }

        uint32_t symbol = 0, extra = 0;
        if (!reader.Decode(tables.lengths, &symbol)) return false;
        if (!reader.Take(kLengthExtraBits[symbol], &extra)) return false;
        const uint32_t length = kLengthBase[symbol] + extra;
        if (length == kEndLength) break;

        uint32_t high = 0, low = 0;
        const uint32_t lowBits = length == 2 ? 2 : dictionaryBits;
        if (!reader.Decode(tables.distances, &high) || !reader.Take(lowBits, &low)) return false;
        const uint32_t distance = ((high << lowBits) | low) + 1;
        // Nothing before the start of the output, nothing beyond its room.
        if (distance > produced) return false;
        if (length > room - produced) return !(*roomShort = true);

        uint8_t* to = output + produced;
        const uint8_t* from = to - distance;
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else {
            for (uint32_t i = 0; i < length; ++i) to[i] = from[i];  // the copy repeats its own output
        }
        produced += length;
    }
    *outputSize = produced;
    return true;
}

}  // namespace Implode
