// The implode decoder against streams that the system's independent decoder (dynamite) reads the
// same way, and against hand-made streams for the failure cases.
#include "Source/Packages/Kegfile/Compression.h"

#include "ImplodeTestEncoder.h"
#include "tests/fixtures/OutsideTool.h"
#include "tests/fixtures/SameBytes.h"
#include "tests/fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace TarnwickTest;

namespace {

// Text-like data with repeats near and far, so that matches of every length and distance occur.
std::string SampleData(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    static const char* words[] = {"keg ",   "archive ",   "sector ",          "the ",    "of ", "Emberfall ", "\n",
                                  "patch ", "0123456789", "\x00\x00\x00\x00", "\xff\xfe"};
    std::string data;
    while (data.size() < size) {
        uint32_t choice = generator() % 16;
        if (choice < 11) {
            data += std::string(words[choice], choice == 9 ? 4 : choice == 10 ? 2 : strlen(words[choice]));
        } else if (choice < 13 && data.size() > 600) {
            size_t from = generator() % (data.size() - 520);
            data += data.substr(from, 2 + generator() % 518);  // a far repeat, long or short
        } else if (choice == 13) {
            data += std::string(1 + generator() % 700, char(generator()));  // a run
        } else {
            data += char(generator());
        }
    }
    data.resize(size);
    return data;
}

bool Decode(const std::string& stream, uint32_t room, std::string* out)
{
    std::vector<uint8_t> buffer(room);
    uint32_t size = room;
    bool ok = DecompressImploded(buffer.data(), &size, stream.data(), uint32_t(stream.size()));
    if (ok) out->assign(reinterpret_cast<const char*>(buffer.data()), size);
    return ok;
}

// What the system's decoder makes of the stream. It runs away on streams it cannot read, so its
// output is bounded by what the test expects.
std::string DecodeWithDynamite(const std::string& stream, size_t expectedSize)
{
    TempDir temp;
    temp.Write("in", stream);
    std::string output, error;
    ToolLimits limits;
    limits.maxOutput = expectedSize;
    limits.timeoutMs = 30000;
    EXPECT_TRUE(RunOutsideTool({"dynamite", temp.Join("in"), "/dev/stdout"}, "", &output, &error, limits)) << error;
    return output;
}

// Plain-literal streams of each dictionary size, read by the system's decoder and by ours: both
// must give back the data. This checks the length and distance codes and their extra bits.
TEST(Implode, PlainLiteralStreamsDecodeLikeTheSystemDecoder)
{
    for (int dictionaryBits = 4; dictionaryBits <= 6; ++dictionaryBits) {
        SCOPED_TRACE("dictionary bits " + std::to_string(dictionaryBits));
        const std::string data = SampleData(60000, uint32_t(dictionaryBits));
        std::vector<ImplodeToken> tokens = FindImplodeTokens(data, dictionaryBits);
        const std::string stream = EncodeImplode(tokens, 0, dictionaryBits);
        ASSERT_LT(stream.size(), data.size() / 2);

        EXPECT_TRUE(SameBytes(DecodeWithDynamite(stream, data.size()), data));
        std::string decoded;
        ASSERT_TRUE(Decode(stream, uint32_t(data.size()), &decoded));
        EXPECT_TRUE(SameBytes(decoded, data));
    }
}

// Every length symbol with its smallest and largest extra bits, length 2 with all its distances,
// and the farthest distance of each dictionary size.
TEST(Implode, EveryLengthAndDistanceCode)
{
    for (int dictionaryBits = 4; dictionaryBits <= 6; ++dictionaryBits) {
        SCOPED_TRACE("dictionary bits " + std::to_string(dictionaryBits));
        const uint32_t window = 64u << dictionaryBits;
        std::vector<ImplodeToken> tokens;
        std::string expected;
        std::mt19937 generator(7);
        for (uint32_t i = 0; i < window; ++i) {
            uint8_t byte = uint8_t(generator());
            tokens.push_back(Literal(byte));
            expected += char(byte);
        }
        auto match = [&](uint32_t length, uint32_t distance) {
            tokens.push_back(Match(length, distance));
            for (uint32_t i = 0; i < length; ++i) expected += expected[expected.size() - distance];
        };
        const uint32_t lengths[] = {3,  2,  4,  5,  6,  7,  8,  9,   10,  11,  12,  15,
                                    16, 23, 24, 39, 40, 71, 72, 135, 136, 263, 264, 518};
        for (uint32_t length : lengths) {
            const uint32_t farthest = length == 2 ? 256 : window;  // length 2 has 2 low distance bits
            match(length, farthest);
            match(length, 1);
            match(length, 1 + (generator() % farthest));
        }
        for (uint32_t distance = 1; distance <= 256; ++distance) match(2, distance);

        const std::string stream = EncodeImplode(tokens, 0, dictionaryBits);
        EXPECT_TRUE(SameBytes(DecodeWithDynamite(stream, expected.size()), expected));
        std::string decoded;
        ASSERT_TRUE(Decode(stream, uint32_t(expected.size()), &decoded));
        EXPECT_TRUE(SameBytes(decoded, expected));

        // The same tokens with coded literals (the system's decoder reads only plain ones).
        ASSERT_TRUE(Decode(EncodeImplode(tokens, 1, dictionaryBits), uint32_t(expected.size()), &decoded));
        EXPECT_TRUE(SameBytes(decoded, expected));
    }
}

TEST(Implode, CodedLiteralsOfEveryByteValue)
{
    std::vector<ImplodeToken> tokens;
    std::string expected;
    for (int round = 0; round < 3; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            uint8_t value = uint8_t(round == 1 ? 255 - byte : byte);
            tokens.push_back(Literal(value));
            expected += char(value);
        }
    }
    std::string decoded;
    ASSERT_TRUE(Decode(EncodeImplode(tokens, 1, 6), uint32_t(expected.size()), &decoded));
    EXPECT_TRUE(SameBytes(decoded, expected));

    const std::string data = SampleData(20000, 11);
    ASSERT_TRUE(Decode(EncodeImplode(FindImplodeTokens(data, 5), 1, 5), uint32_t(data.size()), &decoded));
    EXPECT_TRUE(SameBytes(decoded, data));
}

TEST(Implode, DamagedStreamsFail)
{
    const std::vector<ImplodeToken> abc = {Literal('a'), Literal('b'), Literal('c'), Match(6, 3)};
    const std::string good = EncodeImplode(abc, 0, 4);
    std::string decoded;
    ASSERT_TRUE(Decode(good, 9, &decoded));
    EXPECT_EQ(decoded, "abcabcabc");

    struct Case {
        const char* what;
        std::string stream;
        uint32_t room;
    };
    std::string modeTwo = good, sevenBits = good, threeBits = good;
    modeTwo[0] = 2;
    sevenBits[1] = 7;
    threeBits[1] = 3;
    const Case cases[] = {
        {"empty stream", "", 9},
        {"header only, no end mark", good.substr(0, 2), 9},
        {"literal mode 2", modeTwo, 9},
        {"dictionary size byte 7", sevenBits, 9},
        {"dictionary size byte 3", threeBits, 9},
        {"no end mark", EncodeImplode(abc, 0, 4, false), 9},
        {"cut in the end mark", good.substr(0, good.size() - 1), 9},
        {"match before the start", EncodeImplode({Literal('a'), Match(3, 2)}, 0, 4), 9},
        {"match at distance 1 with nothing yet", EncodeImplode({Match(4, 1)}, 1, 6), 9},
        {"output one byte beyond the room (match)", good, 8},
        {"output one byte beyond the room (literal)", EncodeImplode({Literal('a'), Literal('b')}, 1, 4), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output is exactly as large as the room, so AddressSanitizer sees any write beyond it.
        EXPECT_FALSE(Decode(c.stream, c.room, &decoded));
    }
}

TEST(Implode, EmptyStreamAndExactRoom)
{
    std::string decoded = "x";
    ASSERT_TRUE(Decode(EncodeImplode({}, 1, 6), 0, &decoded));
    EXPECT_EQ(decoded, "");
    const std::string data = SampleData(5000, 3);
    ASSERT_TRUE(Decode(EncodeImplode(FindImplodeTokens(data, 6), 0, 6), uint32_t(data.size()), &decoded));
    EXPECT_TRUE(SameBytes(decoded, data));
    // More room than needed: the size produced is reported.
    ASSERT_TRUE(Decode(EncodeImplode(FindImplodeTokens(data, 6), 0, 6), uint32_t(data.size()) + 100, &decoded));
    EXPECT_TRUE(SameBytes(decoded, data));
}

// A stored unit read into the tail of its own place in the caller's buffer is expanded in place,
// by the implode form directly and through the method byte.
TEST(Implode, ExpandsInPlace)
{
    const std::string data = SampleData(30000, 5);
    const std::string stream = EncodeImplode(FindImplodeTokens(data, 6), 1, 6);
    for (bool withMethodByte : {false, true}) {
        SCOPED_TRACE(withMethodByte ? "method byte 0x08" : "whole-unit form");
        const std::string unit = withMethodByte ? std::string(1, char(KEG_COMPRESS_IMPLODE)) + stream : stream;
        std::vector<uint8_t> buffer(data.size());
        std::memcpy(buffer.data() + buffer.size() - unit.size(), unit.data(), unit.size());
        uint32_t size = uint32_t(buffer.size());
        const uint8_t* in = buffer.data() + buffer.size() - unit.size();
        bool ok = withMethodByte ? DecompressBuffer(buffer.data(), &size, in, uint32_t(unit.size()))
                                 : DecompressImploded(buffer.data(), &size, in, uint32_t(unit.size()));
        ASSERT_TRUE(ok);
        EXPECT_EQ(size, data.size());
        EXPECT_TRUE(SameBytes(std::string(reinterpret_cast<const char*>(buffer.data()), size), data));
    }
}

}  // namespace
