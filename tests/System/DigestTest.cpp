// SHA-1 and MD5 against the published test values and against the system's sha1sum and md5sum.
#include "Source/System/Digest/Digest.h"
#include "Source/System/Digest/DigestDetail.h"

#include "tests/fixtures/OutsideTool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Tarnwick;

namespace {

std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The digest of the data fed in the given piece sizes (the last update takes the rest).
template <typename Context, size_t DigestSize>
std::string DigestOf(void (*init)(Context*), void (*update)(Context*, const void*, uint32_t),
                     void (*final)(Context*, uint8_t*), const std::string& data, const std::vector<uint32_t>& pieces)
{
    Context context;
    init(&context);
    size_t at = 0;
    for (uint32_t piece : pieces) {
        if (at + piece > data.size()) break;
        update(&context, data.data() + at, piece);
        at += piece;
    }
    update(&context, data.data() + at, uint32_t(data.size() - at));
    uint8_t digest[DigestSize];
    final(&context, digest);
    return Hex(digest, DigestSize);
}

std::string Sha1(const std::string& data, const std::vector<uint32_t>& pieces = {})
{
    return DigestOf<SHA1Context, SHA1DigestSize>(SHA1Init, SHA1Update, SHA1Final, data, pieces);
}

std::string Md5(const std::string& data, const std::vector<uint32_t>& pieces = {})
{
    return DigestOf<MD5Context, MD5DigestSize>(MD5Init, MD5Update, MD5Final, data, pieces);
}

std::string RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string data(count, '\0');
    for (char& c : data) c = char(generator());
    return data;
}

// The digest the system's tool prints for the data (its first word).
std::string ToolDigest(const char* tool, const std::string& data)
{
    std::string output, error;
    EXPECT_TRUE(TarnwickTest::RunOutsideTool({tool}, data, &output, &error)) << error;
    return output.substr(0, output.find(' '));
}

// Every test runs twice: with the portable SHA-1 code and with the processor's SHA instructions
// (where the machine has none, both runs use the portable code).
class Digest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { DigestDetail::UseSHA1Instructions(GetParam()); }
    void TearDown() override { DigestDetail::UseSHA1Instructions(true); }
};

INSTANTIATE_TEST_SUITE_P(SHA1Code, Digest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Instructions" : "Portable";
                         });

TEST_P(Digest, StandardTestValues)
{
    struct Case {
        std::string message;
        const char* sha1;
        const char* md5;
    };
    const std::string million(1000000, 'a');
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "32d10c7b8cf96570ca04ce37f2a19d84240d3a89", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "8215ef0796a20bcaaae116d3876c664a"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "761c457bf73b14d27e9e9265c46f4b4dda11f940",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 64));
        EXPECT_EQ(Sha1(c.message), c.sha1);
        EXPECT_EQ(Md5(c.message), c.md5);
    }
}

// The padding boundaries (55 bytes fit one block, 56 need a second) and block boundaries, on
// random data, each fed whole and in uneven pieces, against the system's tools.
TEST_P(Digest, MatchesSystemToolsAtEveryBoundary)
{
    const uint32_t lengths[] = {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536 + 7};
    uint32_t seed = 1;
    for (uint32_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::string data = RandomBytes(length, seed++);
        std::string sha1 = ToolDigest("sha1sum", data);
        std::string md5 = ToolDigest("md5sum", data);
        EXPECT_EQ(Sha1(data), sha1);
        EXPECT_EQ(Md5(data), md5);
        // Pieces that straddle the buffered block in every way, with empty updates among them.
        const std::vector<uint32_t> pieces = {0, 1, 0, 62, 3, 64, 0, 5, 128, 17};
        EXPECT_EQ(Sha1(data, pieces), sha1);
        EXPECT_EQ(Md5(data, pieces), md5);
    }
}

TEST_P(Digest, LargeRandomInputMatchesSystemTools)
{
    std::string data = RandomBytes(3 * 1024 * 1024 + 11, 99);
    EXPECT_EQ(Sha1(data, {4096, 1, 65536}), ToolDigest("sha1sum", data));
    EXPECT_EQ(Md5(data, {4096, 1, 65536}), ToolDigest("md5sum", data));
}

// A context that was used before gives a fresh digest after a new Init.
template <typename Context, size_t DigestSize>
std::string DigestAfterReuse(void (*init)(Context*), void (*update)(Context*, const void*, uint32_t),
                             void (*final)(Context*, uint8_t*))
{
    Context context;
    init(&context);
    update(&context, "garbage", 7);
    uint8_t digest[DigestSize];
    final(&context, digest);
    init(&context);
    update(&context, "abc", 3);
    final(&context, digest);
    return Hex(digest, DigestSize);
}

TEST_P(Digest, InitStartsAFreshMessage)
{
    EXPECT_EQ((DigestAfterReuse<SHA1Context, SHA1DigestSize>(SHA1Init, SHA1Update, SHA1Final)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ((DigestAfterReuse<MD5Context, MD5DigestSize>(MD5Init, MD5Update, MD5Final)),
              "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
