/*
 * Builds imploded streams for the decoder tests in two separate steps: plain bytes are matched
 * into tokens, and tokens are written as bits. Tests may also hand-make the tokens, which reaches
 * codes that matching might not produce. The code lengths come from the library's own tables, so
 * encoder and decoder share them, and only an independent decoder can confirm the tables
 * themselves.
 */
#include "ImplodeTestEncoder.h"

#include "Source/Packages/Kegfile/Implode.h"

#include <algorithm>
#include <stdexcept>

namespace TarnwickTest {

namespace {

// The code value sits in the low length bits, its first bit being the highest of them.
struct Code {
    uint32_t bits;
    int length;
};

// Canonical code values from the code lengths: by length, then symbol, consecutive values.
std::vector<Code> CanonicalCodes(const uint8_t* lengths, int symbols)
{
    std::vector<int> order(symbols);
    for (int i = 0; i < symbols; ++i) order[i] = i;
    // The sort must be stable: symbols of equal length have to stay in ascending order to get the
    // right values.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
    std::vector<Code> codes(symbols);
    uint32_t value = 0;
    int previousLength = lengths[order[0]];
    for (int symbol : order) {
        // A longer code continues from the next free value, widened with zero bits. Lengths {2, 1,
        // 2} give symbol 1 the code 0, then symbol 0 the code 10 and symbol 2 the code 11.
        value <<= (lengths[symbol] - previousLength);
        previousLength = lengths[symbol];
        codes[symbol] = {value, lengths[symbol]};
        ++value;
    }
    return codes;
}

class BitWriter {
public:
    void Bits(uint32_t value, int count)
    {  // least significant bit first
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    void Send(const Code& code)
    {  // most significant bit first, inverted
        for (int i = code.length - 1; i >= 0; --i) Bit(!((code.bits >> i) & 1));
    }
    std::string Take() { return bytes_; }

private:
    void Bit(uint32_t bit)
    {
        // A byte is added only when a bit needs it, so a stream that ends on a byte boundary gets
        // no extra byte.
        if (used_ == 0) bytes_.push_back(0);
        bytes_.back() = char(uint8_t(bytes_.back()) | (bit << used_));
        used_ = (used_ + 1) & 7;
    }
    std::string bytes_;
    int used_ = 0;
};

void SendLength(BitWriter& writer, const std::vector<Code>& codes, uint32_t length)
{
    for (int s = 0; s < 16; ++s) {
        uint32_t base = Implode::kLengthBase[s], extra = Implode::kLengthExtraBits[s];
        // Each symbol covers 1 << extra lengths from its base: a base of 16 with 3 extra bits
        // covers 16 to 23, and length 20 goes out as the symbol followed by 4.
        if (length >= base && length < base + (1u << extra)) {
            writer.Send(codes[s]);
            writer.Bits(length - base, int(extra));
            return;
        }
    }
    throw std::invalid_argument("match length out of range");
}

}  // namespace

std::string EncodeImplode(const std::vector<ImplodeToken>& tokens, int literalMode, int dictionaryBits, bool endMark)
{
    static const std::vector<Code> literalCodes = CanonicalCodes(Implode::kLiteralLengths, 256);
    static const std::vector<Code> lengthCodes = CanonicalCodes(Implode::kLengthLengths, 16);
    static const std::vector<Code> distanceCodes = CanonicalCodes(Implode::kDistanceLengths, 64);

    BitWriter writer;
    for (const ImplodeToken& token : tokens) {
        if (!token.match) {
            writer.Bits(0, 1);
            if (literalMode == 1) {
                writer.Send(literalCodes[token.literal]);
            } else {
                writer.Bits(token.literal, 8);
            }
            continue;
        }
        writer.Bits(1, 1);
        SendLength(writer, lengthCodes, token.length);
        // The 64 distance symbols times 4 low values reach 256 for length 2; with 6 dictionary
        // bits, longer matches reach 4096.
        uint32_t lowBits = token.length == 2 ? 2 : uint32_t(dictionaryBits);
        // Sent less one, so that distance 1 becomes 0. Distance 300 with 4 low bits gives 299,
        // which is symbol 18 and low bits 11.
        uint32_t value = token.distance - 1;
        if (token.distance == 0 || (value >> lowBits) >= 64) throw std::invalid_argument("distance out of range");
        writer.Send(distanceCodes[value >> lowBits]);
        writer.Bits(value & ((1u << lowBits) - 1), int(lowBits));
    }
    if (endMark) {
        // The end mark is a match with a reserved length and no distance after it.
        writer.Bits(1, 1);
        SendLength(writer, lengthCodes, Implode::kEndLength);
    }
    return std::string(1, char(literalMode)) + std::string(1, char(dictionaryBits)) + writer.Take();
}

std::vector<ImplodeToken> FindImplodeTokens(const std::string& data, int dictionaryBits)
{
    const uint32_t window = 64u << dictionaryBits;
    const size_t size = data.size();
    // Chains of earlier positions with the same two leading bytes.
    std::vector<int64_t> head(65536, -1), previous(size, -1);
    // Reads two bytes, so callers must make sure that i + 1 is inside the data.
    auto key = [&](size_t i) { return (uint8_t(data[i]) << 8) | uint8_t(data[i + 1]); };
    std::vector<ImplodeToken> tokens;
    size_t i = 0;
    auto insert = [&](size_t at) {
        if (at + 1 < size) {
            previous[at] = head[key(at)];
            head[key(at)] = int64_t(at);
        }
    };
    while (i < size) {
        uint32_t bestLength = 0, bestDistance = 0;
        if (i + 1 < size) {
            int steps = 0;
            // The chain runs from the newest position to older ones, so the first one outside the
            // window ends the search. The step limit keeps long runs of equal bytes from making it
            // slow.
            for (int64_t j = head[key(i)]; j >= 0 && i - size_t(j) <= window && steps < 256; j = previous[j], ++steps) {
                // The match may run on past i into the bytes it produces itself: in "aaaa" at
                // position 1, distance 1 gives length 3.
                uint32_t length = 0;
                while (length < 518 && i + length < size && data[size_t(j) + length] == data[i + length]) ++length;
                uint32_t distance = uint32_t(i - size_t(j));
                // Such a pair cannot be encoded, but an older position may still give a longer
                // match.
                if (length == 2 && distance > 256) continue;
                // Strictly longer, so the nearest of equally long matches is kept.
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                }
            }
        }
        if (bestLength >= 2) {
            tokens.push_back(Match(bestLength, bestDistance));
            // Positions inside the match are entered too, so later matches can start there.
            for (uint32_t k = 0; k < bestLength; ++k) insert(i + k);
            i += bestLength;
        } else {
            tokens.push_back(Literal(uint8_t(data[i])));
            insert(i);
            ++i;
        }
    }
    return tokens;
}

}  // namespace TarnwickTest
