#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerOgg.h"
#include "fixtures/OggSounds.h"

namespace {

using TarnwickTest::EncodeOgg;
using TarnwickTest::MakeTone;
using TarnwickTest::SampleAt;

std::string Encoded(int channels, int rate, int frames)
{
    std::string ogg;
    std::string error;
    EXPECT_TRUE(EncodeOgg(MakeTone(channels, frames), channels, rate, &ogg, &error)) << error;
    return ogg;
}

std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }

std::string ExpectedHeader(uint32_t sampleBytes, uint16_t channels, uint32_t rate)
{
    return "RIFF" + Le32(sampleBytes + 36) + "WAVE" + "fmt " + Le32(16) + Le16(1) + Le16(channels) + Le32(rate) +
           Le32(rate * channels * 2) + Le16(uint16_t(channels * 2)) + Le16(16) + "data" + Le32(sampleBytes);
}

struct Decoded {
    OpResult result;
    std::string image;
};

Decoded Decode(const std::string& ogg, uint64_t limit = kOggMaxSampleBytes)
{
    // The image buffer is large; keep it off the test's stack.
    auto out = std::make_unique<OggImageBuffer>();
    Decoded decoded;
    decoded.result = InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), *out, limit);
    decoded.image.assign(out->Text(), out->size);
    return decoded;
}

::testing::AssertionResult IsDecoderError(const OpResult& result, const std::string& start)
{
    const std::string tail = "(InstallerDecompressOgg)";
    if (result.code != kResultError || result.message.compare(0, start.size(), start) != 0 ||
        result.message.size() < tail.size() ||
        result.message.compare(result.message.size() - tail.size(), tail.size(), tail) != 0)
        return ::testing::AssertionFailure() << "code " << result.code << ", \"" << result.message << "\"";
    return ::testing::AssertionSuccess();
}

// Whole streams of several reads come out as exactly the samples put in (give or take the lossy
// coding), in order, behind the header that describes them.
TEST(InstallerOggTest, DecodesMonoAndStereoIntoAWavImage)
{
    struct Case {
        int channels;
        int rate;
        int frames;
    };
    const Case cases[] = {{1, 22050, 50000}, {2, 44100, 30001}, {1, 8000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
        const std::string pcm = MakeTone(c.channels, c.frames);
        const Decoded decoded = Decode(Encoded(c.channels, c.rate, c.frames));
        ASSERT_EQ(decoded.result.code, kResultSuccess) << decoded.result.message;
        ASSERT_EQ(decoded.image.size(), kWavHeaderBytes + pcm.size());
        EXPECT_EQ(decoded.image.substr(0, kWavHeaderBytes),
                  ExpectedHeader(uint32_t(pcm.size()), uint16_t(c.channels), uint32_t(c.rate)));

        const std::string samples = decoded.image.substr(kWavHeaderBytes);
        const size_t count = pcm.size() / 2;
        uint64_t error = 0;
        for (size_t i = 0; i < count; ++i) error += uint64_t(std::abs(SampleAt(samples, i) - SampleAt(pcm, i)));
        // The tone's amplitude is 9000: a swapped channel, a misplaced piece or a byte-order slip
        // gives errors in the thousands.
        EXPECT_LT(error / count, 300u);
    }
}

// Every link of a chained stream is decoded, in order: the first as well as the last.
TEST(InstallerOggTest, ChainedLinksOfOneFormatFollowEachOther)
{
    const std::string first = MakeTone(2, 30000);
    const std::string second = MakeTone(2, 7000);
    std::string a, b;
    ASSERT_TRUE(EncodeOgg(first, 2, 22050, &a));
    ASSERT_TRUE(EncodeOgg(second, 2, 22050, &b));
    const Decoded decoded = Decode(a + b);
    ASSERT_EQ(decoded.result.code, kResultSuccess) << decoded.result.message;
    ASSERT_EQ(decoded.image.size(), kWavHeaderBytes + first.size() + second.size());
    EXPECT_EQ(decoded.image.substr(0, kWavHeaderBytes),
              ExpectedHeader(uint32_t(first.size() + second.size()), 2, 22050));
    const std::string pcm = first + second;
    const std::string samples = decoded.image.substr(kWavHeaderBytes);
    uint64_t error = 0;
    for (size_t i = 0; i < pcm.size() / 2; ++i) error += uint64_t(std::abs(SampleAt(samples, i) - SampleAt(pcm, i)));
    EXPECT_LT(error / (pcm.size() / 2), 300u);
}

// The mono header of the sound at 22050 Hz, byte for byte.
TEST(InstallerOggTest, MonoHeaderBytes)
{
    const Decoded decoded = Decode(Encoded(1, 22050, 1000));
    ASSERT_EQ(decoded.result.code, kResultSuccess) << decoded.result.message;
    ASSERT_EQ(decoded.image.size(), 44u + 2000u);
    const uint8_t expected[] = {0x01, 0x00, 0x01, 0x00, 0x22, 0x56, 0x00, 0x00,
                                0x44, 0xAC, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00};
    EXPECT_EQ(decoded.image.substr(20, 16), std::string(reinterpret_cast<const char*>(expected), 16));
}

TEST(InstallerOggTest, RefusesWhatItCannotTurnIntoOneWavImage)
{
    const std::string mono = Encoded(1, 22050, 20000);
    const std::string stereo = Encoded(2, 22050, 20000);
    const std::string fast = Encoded(1, 44100, 20000);

    // A page between the first and the last audio pages: its checksum fails and the decoder
    // reports the gap it leaves.
    std::string damaged = Encoded(1, 22050, 200000);
    std::vector<size_t> pages;
    for (size_t at = damaged.find("OggS"); at != std::string::npos; at = damaged.find("OggS", at + 1))
        pages.push_back(at);
    ASSERT_GE(pages.size(), 5u);
    for (size_t i = pages[pages.size() - 2] + 50; i < pages[pages.size() - 2] + 58; ++i)
        damaged[i] = char(damaged[i] ^ 0x5A);

    struct Case {
        const char* what;
        std::string ogg;
        std::string start;
    };
    const Case cases[] = {
        {"not Ogg at all", std::string(4096, 'x'), "Couldn't decompress Ogg data: ov_open_callbacks=-"},
        {"nothing", std::string(), "Couldn't decompress Ogg data: ov_open_callbacks=-"},
        {"three channels", Encoded(3, 22050, 4000), "Couldn't decompress Ogg data: channels=3. "},
        {"mono then stereo", mono + stereo, "Couldn't decompress Ogg data: channel count not constant, 1:2. "},
        {"22050 then 44100", mono + fast, "Couldn't decompress Ogg data: sample rate not constant, 22050:44100. "},
        {"damaged audio page", damaged, "Couldn't decompress Ogg data: ov_read=-3. "},
    };
    for (const Case& c : cases) EXPECT_TRUE(IsDecoderError(Decode(c.ogg).result, c.start)) << c.what;
}

// A stream that decodes to more than the bound stops with an error instead of growing without end.
TEST(InstallerOggTest, DecodedSizeIsBounded)
{
    const std::string ogg = Encoded(2, 44100, 40000);
    const Decoded within = Decode(ogg, 160000);
    EXPECT_EQ(within.result.code, kResultSuccess) << within.result.message;
    EXPECT_TRUE(IsDecoderError(Decode(ogg, 159999).result,
                               "Couldn't decompress Ogg data: the sound is larger than 159999 bytes. "));
}

}  // namespace
