// Patch records: differences made by the system's bsdiff applied byte for byte through every record
// type, the header and source checks with their texts, and crafted records that must fail cleanly.
#include "Installer/Source/Engine/InstallerBSDiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "fixtures/OggSounds.h"
#include "fixtures/PatchRecords.h"
#include "fixtures/SameBytes.h"

using TarnwickTest::Crc32;
using TarnwickTest::Difference;
using TarnwickTest::PatchRecord;
using TarnwickTest::RunLengthCode;
using TarnwickTest::RunLengthRecord;
using TarnwickTest::Triple;

namespace {

// Each test gets a fresh fixture object, so a buffer grown or filled by one test never reaches the
// next. The message table is global instead and has to be set and cleared around each test.
class PatchRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before it is filled, so symbols left over from elsewhere cannot alter the
        // expected texts. An apply error is put together from these two entries with the reason
        // between them and the function's name at the end; the header test compares the whole
        // string, so changing a text here means changing its head and tail too.
        GetLocalizationTable().Clear();
        GetLocalizationTable().SetSymbol("ErrorApplyingPatch%s", "Could not apply the patch to %s.");
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Please contact support.");
    }
    void TearDown() override { GetLocalizationTable().Clear(); }

    // The work buffers are 4 MiB each: too large for the stack.
    std::unique_ptr<PTCOutputBuffer> output{new PTCOutputBuffer};

    // A sourceCrc of 0 means "not known": PTCApply then computes it from the source bytes. Any
    // other value is taken as given. Each call overwrites the shared output, so read Output()
    // before applying the next record.
    OpResult Apply(const std::string& record, const std::string& source, uint32_t sourceCrc = 0)
    {
        return GWUpdate::PTCApply("Data\\a.bin", source.data(), uint32_t(source.size()), sourceCrc, record.data(),
                                  uint32_t(record.size()), *output);
    }
    // Built from pointer and size, because results may contain zero bytes that would cut a C
    // string short.
    std::string Output() const { return std::string(output->Text(), output->size); }
};

// Advances the caller's generator, so adding, removing or reordering calls changes the bytes of
// every pair made after that point.
std::string RandomBytes(std::mt19937& random, size_t n)
{
    std::string s(n, '\0');
    for (char& c : s) c = char(random() % 251);
    return s;
}

// Pairs of files as patches change them: edits, insertions, deletions, moved blocks.
struct Pair {
    // Label for SCOPED_TRACE, which names the failing pair in the test output.
    const char* what;
    std::string oldBytes;
    std::string newBytes;
};

std::vector<Pair> Pairs()
{
    // The seed is fixed and mt19937's sequence is set by the standard, so a failure comes back
    // with the same bytes on the next run.
    std::mt19937 random(4117);
    std::vector<Pair> pairs;
    const std::string base = RandomBytes(random, 300000);
    std::string edited = base;
    for (int i = 0; i < 200; ++i) edited[random() % edited.size()] = char(random());
    pairs.push_back({"scattered byte changes", base, edited});
    // The second half goes first, then 5000 new bytes, then the first 140000. Old bytes 140000 to
    // 149999 appear nowhere in the result, and the copy has to seek backwards in the source to
    // reach the block that was moved behind.
    std::string moved = base.substr(150000) + RandomBytes(random, 5000) + base.substr(0, 140000);
    pairs.push_back({"blocks moved, inserted and cut", base, moved});
    std::string text;
    // The numbers repeat after 1000 lines, since 7 and 1000 share no factor, so the text holds
    // four equal stretches and a match can be found in several places. The insertion and the cut
    // below then shift what follows them.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7 % 1000) + " of the release notes\n";
    std::string newText = text;
    newText.insert(5000, "an added paragraph\n");
    newText.erase(30000, 777);
    pairs.push_back({"text", text, newText});
    // (bsdiff refuses empty files; empty outputs are made by hand below.)
    pairs.push_back({"from one byte", "x", RandomBytes(random, 3000)});
    pairs.push_back({"to one byte", RandomBytes(random, 3000), "y"});
    pairs.push_back({"unchanged", base.substr(0, 50000), base.substr(0, 50000)});
    // Larger than the work buffer's in-place storage.
    const std::string large = RandomBytes(random, (4u << 20) + 300000);
    std::string largeNew = large;
    // One byte in each 64 KiB changes, 69 in all, which leaves long runs of zero difference bytes
    // for the run-length code to shorten.
    for (size_t at = 0; at < largeNew.size(); at += 65536) largeNew[at] = char(largeNew[at] + 1);
    pairs.push_back({"beyond four megabytes", large, largeNew});
    return pairs;
}

TEST_F(PatchRecords, BsdiffPatchesApplyByteExactlyThroughEveryRecordType)
{
    for (const Pair& pair : Pairs()) {
        SCOPED_TRACE(pair.what);
        std::string difference, error;
        // ASSERT rather than EXPECT: without a difference there is no record to apply, and the
        // error text tells why it could not be made.
        ASSERT_TRUE(TarnwickTest::MakeDifference(pair.oldBytes, pair.newBytes, &difference, &error)) << error;
        const uint32_t crc = Crc32(pair.oldBytes);
        const uint32_t oldSize = uint32_t(pair.oldBytes.size());
        const uint32_t newSize = uint32_t(pair.newBytes.size());

        const std::string plain = PatchRecord(kPTCTypeBSDiff, crc, oldSize, newSize, difference);
        const std::string coded = RunLengthRecord(crc, oldSize, newSize, difference);
        // The copy record carries the new file itself as payload. Its source CRC and source size
        // are 0 because that type does not look at them.
        const std::string whole = PatchRecord(kPTCTypeCopy, 0, 0, newSize, pair.newBytes);
        for (const std::string* record : {&plain, &coded}) {
            // The source CRC computed, and the one already known.
            for (uint32_t given : {0u, crc}) {
                const OpResult result = Apply(*record, pair.oldBytes, given);
                ASSERT_EQ(result.code, kResultSuccess) << result.message;
                EXPECT_TRUE(TarnwickTest::SameBytes(Output(), pair.newBytes));
            }
        }
        // A copy record needs no source at all.
        EXPECT_FALSE(PTCNeedsSource(whole.data(), uint32_t(whole.size())));
        // Called directly because Apply passes the data pointer of a std::string, which is not
        // null. With a null source, any read of it would crash instead of passing unnoticed.
        const OpResult copied =
            GWUpdate::PTCApply("Data\\a.bin", nullptr, 0, 0, whole.data(), uint32_t(whole.size()), *output);
        ASSERT_EQ(copied.code, kResultSuccess) << copied.message;
        EXPECT_TRUE(TarnwickTest::SameBytes(Output(), pair.newBytes));
    }
}

// A record read from where it lies: in pieces, each plain record byte read once, and a read that
// fails fails the apply.
class CountingRecord : public PTCRecordSource {
public:
    // failAt counts reads from 1. The default 0 never matches, because reads is raised before the
    // comparison, so such a source serves every request. The bytes are held by reference: the
    // string must outlive this object.
    explicit CountingRecord(const std::string& bytes, uint32_t failAt = 0) : bytes_(bytes), failAt_(failAt) {}
    uint32_t Size() const override { return uint32_t(bytes_.size()); }
    bool Read(uint64_t offset, uint32_t count, void* into) override
    {
        EXPECT_LE(offset + count, bytes_.size());
        // The failing call is counted in reads but leaves largest, total and the target buffer
        // untouched.
        if (++reads == failAt_) return false;
        largest = std::max(largest, count);
        total += count;
        std::memcpy(into, bytes_.data() + offset, count);
        return true;
    }
    uint32_t reads = 0;
    uint32_t largest = 0;
    uint64_t total = 0;

private:
    const std::string& bytes_;
    uint32_t failAt_;
};

TEST_F(PatchRecords, RecordsAreReadInPiecesAndNeverHeldWhole)
{
    for (const Pair& pair : Pairs()) {
        // Small pairs are skipped before their difference is made. A record that fits in one or
        // two pieces would not show whether reading is split up.
        if (pair.newBytes.size() < 1000000) continue;
        std::string difference, error;
        ASSERT_TRUE(TarnwickTest::MakeDifference(pair.oldBytes, pair.newBytes, &difference, &error)) << error;
        const uint32_t crc = Crc32(pair.oldBytes);
        const std::string plain = PatchRecord(kPTCTypeBSDiff, crc, uint32_t(pair.oldBytes.size()),
                                              uint32_t(pair.newBytes.size()), difference);
        const std::string coded =
            RunLengthRecord(crc, uint32_t(pair.oldBytes.size()), uint32_t(pair.newBytes.size()), difference);
        for (const std::string* record : {&plain, &coded}) {
            CountingRecord source(*record);
            const OpResult result = GWUpdate::PTCApply("Data\\a.bin", pair.oldBytes.data(),
                                                       uint32_t(pair.oldBytes.size()), crc, source, *output);
            ASSERT_EQ(result.code, kResultSuccess) << result.message;
            EXPECT_TRUE(TarnwickTest::SameBytes(Output(), pair.newBytes));
            // No single read may ask for more than 64 KiB, however large the record is. Together
            // with the limit on the total below, this catches both loading the record whole and
            // reading the same piece over and over.
            EXPECT_LE(source.largest, 0x10000u);
            // The plain record once (its head twice); the coded one once per block at most.
            EXPECT_LE(source.total, record == &plain ? record->size() + 128 : 4 * record->size());
            // The read count of the successful run picks the failure points: first, second, middle
            // and last. The last matters most, since nearly all output exists by then and the
            // apply must still report an error.
            for (uint32_t k : {1u, 2u, source.reads / 2, source.reads}) {
                CountingRecord failing(*record, k);
                EXPECT_EQ(GWUpdate::PTCApply("Data\\a.bin", pair.oldBytes.data(), uint32_t(pair.oldBytes.size()), crc,
                                             failing, *output)
                              .code,
                          kResultError)
                    << k;
            }
        }
    }
}

TEST_F(PatchRecords, SoundRecordsDecodeTheirOggStream)
{
    std::string ogg, error;
    ASSERT_TRUE(TarnwickTest::EncodeOgg(TarnwickTest::MakeTone(2, 8000), 2, 22050, &ogg, &error)) << error;
    // The expected bytes come from calling the decoder directly, so the record path has to give
    // exactly what the decoder gives, with nothing added or cut.
    std::unique_ptr<OggImageBuffer> expected(new OggImageBuffer);
    ASSERT_EQ(InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), *expected).code, kResultSuccess);

    // The header fields are wrong on purpose: a CRC and a source size that do not match the source
    // passed below, and an output size of 0 although the result is not empty. Success shows that
    // sound records ignore all three.
    const std::string record = PatchRecord(kPTCTypeOgg, 0xDEADBEEF, 12345, 0, ogg);
    EXPECT_FALSE(PTCNeedsSource(record.data(), uint32_t(record.size())));
    const OpResult result = Apply(record, "not the source it names");
    ASSERT_EQ(result.code, kResultSuccess) << result.message;
    // RIFF is the tag that opens a WAV file, so the output is the decoded sound and not the Ogg
    // stream copied through.
    EXPECT_EQ(Output().substr(0, 4), "RIFF");
    EXPECT_TRUE(TarnwickTest::SameBytes(Output(), std::string(expected->Text(), expected->size)));

    // A damaged stream is the decoder's error.
    const OpResult damaged = Apply(PatchRecord(kPTCTypeOgg, 0, 0, 0, "OggS but not really"), "");
    EXPECT_EQ(damaged.code, kResultError);
    EXPECT_FALSE(damaged.message.empty());
}

TEST_F(PatchRecords, HeaderAndSourceChecksGiveTheirTexts)
{
    const std::string source(1000, 'S');
    const uint32_t crc = Crc32(source);
    // One triple takes 1000 source bytes and adds zero to each, so the good record reproduces its
    // source.
    const std::string difference = Difference({{1000, 0, 0}}, std::string(1000, '\0'), "");
    const std::string good = PatchRecord(kPTCTypeBSDiff, crc, 1000, 1000, difference);
    // Same length, last byte different: the size check passes and only the CRC can tell the two
    // apart.
    const std::string changed = std::string(999, 'S') + "T";
    const std::string head = "Could not apply the patch to Data\\a.bin. ";
    const std::string tail = " Please contact support. (GWUpdate::PTCApply)";

    // The rows fix the order of the checks: header, source size, source CRC, then type. Type 8
    // with a source of 999 bytes therefore reports the size, while type 3 with the right source
    // gets as far as the unknown flags. A record shorter than a header reports its own length, 10,
    // in place of the 24 stored in it. The stored header size is 16 bits and printed signed, so
    // 0xFFFF reads as -1. A bare header is valid only when it claims no output.
    const struct {
        const char* what;
        std::string record;
        const char* source;  // null: no source bytes at all (reading them would crash)
        uint32_t sourceSize;
        uint32_t sourceCrc;
        std::string message;  // empty: success
    } cases[] = {
        {"header size 25", PatchRecord(2, crc, 1000, 1000, difference, 25), source.data(), 1000, 0,
         "(Invalid header: size 25, version 4.)"},
        {"header size as a signed number", PatchRecord(2, crc, 1000, 1000, difference, 0xFFFF), source.data(), 1000, 0,
         "(Invalid header: size -1, version 4.)"},
        {"version 3", PatchRecord(2, crc, 1000, 1000, difference, 24, 3), source.data(), 1000, 0,
         "(Invalid header: size 24, version 3.)"},
        {"shorter than a header", good.substr(0, 10), source.data(), 1000, 0, "(Invalid header: size 10, version 4.)"},
        {"empty", "", source.data(), 1000, 0, "(Invalid header: size 0, version 0.)"},
        // The sizes are compared before any CRC is computed: the missing source is never read.
        {"source one byte short", good, nullptr, 999, 0, "(Invalid source file size: expected 1000, actual 999.)"},
        {"source CRC computed", good, source.data(), 1000, 0, ""},
        {"source CRC known", good, source.data(), 1000, crc, ""},
        // A known CRC is taken as it is: the missing source is never read.
        {"source CRC known and wrong", good, nullptr, 1000, 0x1234ABCD,
         "(CRC mismatch: expected 0x" + PlainFormat("%08x", crc) + ", actual 0x1234abcd.)"},
        {"source changed", good, changed.data(), 1000, 0,
         "(CRC mismatch: expected 0x" + PlainFormat("%08x", crc) + ", actual 0x" + PlainFormat("%08x", Crc32(changed)) +
             ".)"},
        {"unknown type", PatchRecord(3, crc, 1000, 1000, difference), source.data(), 1000, 0, "(Unknown flags: 3.)"},
        {"unknown type, source checked first", PatchRecord(8, crc, 1000, 1000, difference), source.data(), 999, 0,
         "(Invalid source file size: expected 1000, actual 999.)"},
        {"copy records ignore the source", PatchRecord(1, 77, 5, 3, "new"), nullptr, 1000, 1, ""},
        {"bare header, empty output", PatchRecord(2, crc, 1000, 0, ""), source.data(), 1000, 0, ""},
        {"bare header claiming an output", PatchRecord(2, crc, 1000, 10, ""), source.data(), 1000, 0,
         "(PTCApply_BSDiff flunked.)"},
        {"copy record shorter than its output", PatchRecord(1, 0, 0, 4, "new"), nullptr, 0, 0,
         "(PTCApply_BSDiff flunked.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called directly because some rows pass a null source with a size that is not zero, which
        // Apply cannot express.
        const OpResult result = GWUpdate::PTCApply("Data\\a.bin", c.source, c.sourceSize, c.sourceCrc, c.record.data(),
                                                   uint32_t(c.record.size()), *output);
        if (c.message.empty()) {
            EXPECT_EQ(result.code, kResultSuccess) << result.message;
        } else {
            EXPECT_EQ(result.code, kResultError);
            // Compared whole, so spacing, punctuation and hex digits are part of what is checked.
            EXPECT_EQ(result.message, head + c.message + tail);
        }
    }
    // The loop checks codes and messages but not the bytes, so the output of a copy record is
    // looked at once here. The source is empty although the record names 5 bytes.
    ASSERT_EQ(Apply(PatchRecord(1, 77, 5, 3, "new"), "").code, kResultSuccess);
    EXPECT_EQ(Output(), "new");
}

TEST_F(PatchRecords, DifferencesAddSourceBytesWithinTheSourceOnly)
{
    const std::string source = "ABCDEFGH";
    // A triple x, y, z adds x diff bytes to x source bytes, copies y extra bytes, then moves the
    // source position by z. In "seek back", ABC plus 1 gives BCD, the position goes from 3 back to
    // 0, and ABC plus 2 gives CDE. In "copy, extra, skip", AB and xyz are written, the position
    // moves from 2 to 6, and GH follows.
    const struct {
        const char* what;
        // In "before the source" the position starts at -2: a and b land outside and stay as they
        // are, c and d meet A and B. In "far beyond both ends" it goes from -2000000000 through 2
        // to 2000000002, which still fits a signed 32-bit number, so this tests the range check
        // and not overflow.
        std::vector<Triple> triples;
        std::string diff;
        std::string extra;
        std::string expected;
    } cases[] = {
        // x = 3, y = 0, z = -3 twice: the same three source bytes go into two output ranges.
        {"seek back", {{3, 0, -3}, {3, 0, -3}}, std::string("\x01\x01\x01\x02\x02\x02", 6), "", "BCDCDE"},
        {"copy, extra, skip", {{2, 3, 4}, {2, 0, 0}}, std::string(4, '\0'), "xyz", "ABxyzGH"},
        // Old positions before the source's start or at its end add nothing.
        {"before the source",
         {{0, 0, -2}, {4, 0, 0}},
         "abcd",
         "",
         std::string("ab") + char('c' + 'A') + char('d' + 'B')},
        {"past the source",
         {{0, 0, 6}, {4, 0, 0}},
         "abcd",
         "",
         std::string() + char('a' + 'G') + char('b' + 'H') + "cd"},
        // Zero diff bytes around the source: nothing outside it, the source bytes as they are inside.
        {"zero diff bytes before, over and past the source",
         {{0, 0, -2}, {12, 0, 0}},
         std::string(12, '\0'),
         "",
         std::string(2, '\0') + "ABCDEFGH" + std::string(2, '\0')},
        {"an empty new file", {}, "", "", ""},
        {"far beyond both ends",
         {{0, 0, -2000000000}, {2, 0, 2000000000}, {0, 0, 2000000000}, {2, 0, 0}},
         "abcd",
         "",
         "abcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload = Difference(c.triples, c.diff, c.extra);
        // The same payload goes through the plain and the run-length record, and both must give
        // the same bytes. The 8 is the length of the source, which the size check compares.
        for (const std::string& record : {PatchRecord(2, Crc32(source), 8, uint32_t(c.expected.size()), payload),
                                          RunLengthRecord(Crc32(source), 8, uint32_t(c.expected.size()), payload)}) {
            const OpResult result = Apply(record, source);
            ASSERT_EQ(result.code, kResultSuccess) << result.message;
            EXPECT_EQ(Output(), c.expected);
        }
    }
}

TEST_F(PatchRecords, RunLengthCodeExpandsToTheSizeItsRecordNames)
{
    // 0x83 and four bytes copy them; 0x02 makes three zero bytes.
    EXPECT_EQ(RunLengthCode(std::string("\x01\x02\x03\x04\0\0\0", 7)), std::string("\x83\x01\x02\x03\x04\x02", 6));

    const std::string source = "0123456789";
    const std::string payload = Difference({{4, 2, 0}}, std::string(4, '\0'), "!?");
    const std::string expected = "0123!?";
    // Only the 24 header bytes are kept. The rows add the expanded size and the code by hand, so
    // each can be made wrong on its own.
    const std::string header = PatchRecord(4, Crc32(source), 10, 6, "").substr(0, 24);
    // Four bytes, lowest first: 300 becomes 2C 01 00 00.
    auto sized = [](uint32_t n) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(char(n >> (8 * i)));
        return s;
    };
    const std::string code = RunLengthCode(payload);
    // Ends in a zero byte so that its code ends in a zero run. Dropping that last code byte leaves
    // the expansion one byte short, and the byte lost would have been a zero.
    const std::string zeroEnded = Difference({{4, 2, 0}}, std::string(4, '\0'), std::string("!\0", 2));
    std::string zeroEndedCode = RunLengthCode(zeroEnded);
    ASSERT_EQ(zeroEndedCode.back(), '\0');  // one zero byte
    zeroEndedCode.pop_back();
    // The expanded size counts the 24 header bytes as well as the payload, which is why 23 is
    // refused below.
    const uint32_t expandedSize = uint32_t(24 + payload.size());
    // A code byte below 0x80 makes its value plus one zero bytes; from 0x80 on, the low seven bits
    // plus one give the number of literal bytes that follow. One code byte thus yields at most 128
    // bytes, the limit the "one beyond" row passes by one. 0x8A announces 11 literals where 3 are
    // left. The literals after \x85 and \x8A are separate strings because a hex escape would
    // otherwise swallow the letters a to f.
    const struct {
        const char* what;
        std::string record;
        bool applies;
    } cases[] = {
        {"exact", header + sized(expandedSize) + code, true},
        // Whatever the code holds beyond the expanded size is cut.
        {"code longer than the expansion",
         header + sized(expandedSize) + code +
             "\x85"
             "abcdef"
             "\x7F",
         true},
        {"code ending early", header + sized(expandedSize + 1) + code, false},
        // Even where the missing bytes would have been zeros: the code must cover its size.
        {"code ending before its zero bytes", header + sized(uint32_t(24 + zeroEnded.size())) + zeroEndedCode, false},
        {"expanded size below a header", header + sized(23) + code, false},
        {"expanded size one beyond what the code can make", header + sized(uint32_t(24 + 128 * code.size() + 1)) + code,
         false},
        // Refused before anything is allocated for it.
        {"expanded size far beyond what the code can make", header + sized(0xFFFFFFFFu) + code, false},
        {"literal run past the record's end",
         header + sized(expandedSize + 10) + code +
             "\x8A"
             "abc",
         false},
        {"record too short for a difference", header + sized(expandedSize) + "\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OpResult result = Apply(c.record, source);
        if (c.applies) {
            ASSERT_EQ(result.code, kResultSuccess) << result.message;
            EXPECT_EQ(Output(), expected);
        } else {
            EXPECT_EQ(result.code, kResultError);
            // Only the reason is searched for: the failures share one text, so a row cannot tell
            // which check refused it.
            EXPECT_NE(result.message.find("(PTCApply_BSDiff flunked.)"), std::string::npos) << result.message;
        }
    }
}

TEST_F(PatchRecords, CraftedDifferencesFailWithoutReadingOrWritingOutOfBounds)
{
    const std::string source = "ABCDEFGH";
    const uint32_t crc = Crc32(source);
    const std::string good = Difference({{4, 2, 0}}, std::string(4, '\0'), "!?");
    // The unaltered payload has to apply first. Otherwise the rows below could fail for a reason
    // they all share and prove nothing about their own change.
    ASSERT_EQ(Apply(PatchRecord(2, crc, 8, 6, good), source).code, kResultSuccess);

    // Rewrites a 32-bit field of a payload (offsets within the payload, which starts at 24).
    auto with = [](std::string payload, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) payload[at + i] = char(value >> (8 * i));
        return payload;
    };
    // A fourth argument to Difference sets the new size stored in the payload, so rows can claim 6
    // whatever their blocks add up to. The negative rows still sum to 6 (-1 + 7, and 4 - 2 + 4),
    // so checking the total alone would miss them. The wrapping lengths, twice 0x7FFFFFFF, give
    // 0xFFFFFFFE, which is -2 in signed 32 bits and would slip under an upper limit. Blocks must
    // also be used up exactly: even a leftover triple of three zeros is an error.
    const struct {
        const char* what;
        std::string payload;
        uint32_t outputSize;
    } cases[] = {
        {"an unused triple left in the control block", Difference({{4, 2, 0}, {0, 0, 0}}, std::string(4, '\0'), "!?"),
         6},
        {"control block ends inside a triple", with(good, 8, 8), 6},
        {"diff block not used up", Difference({{4, 2, 0}}, std::string(5, '\0'), "!?", 6), 6},
        {"extra block not used up", Difference({{4, 2, 0}}, std::string(4, '\0'), "!?+"), 6},
        {"x negative", Difference({{-1, 7, 0}}, "", "1234567", 6), 6},
        {"x past the new size", Difference({{7, 0, 0}}, std::string(7, '\0'), "", 6), 6},
        {"x past the diff block", Difference({{6, 0, 0}}, std::string(4, '\0'), "!?", 6), 6},
        {"y negative", Difference({{4, -2, 0}, {0, 4, 0}}, std::string(4, '\0'), "!?!?", 6), 6},
        {"y past the new size", Difference({{4, 3, 0}}, std::string(4, '\0'), "!?!", 6), 6},
        {"y past the record's end", Difference({{0, 3, 0}, {4, 0, 0}}, std::string(4, '\0'), "!?", 6), 6},
        {"control length negative", with(good, 8, 0x8000000Cu), 6},
        {"diff length negative", with(good, 16, 0x80000004u), 6},
        {"lengths beyond the record", with(good, 16, 0x7FFFFFF0u), 6},
        {"lengths whose sum wraps", with(with(good, 8, 0x7FFFFFFFu), 16, 0x7FFFFFFFu), 6},
        {"new size not the output size", Difference({{4, 2, 0}}, std::string(4, '\0'), "!?", 7), 6},
        {"wrong magic", "BSDIFF41" + good.substr(8), 6},
        {"too short for its lengths", good.substr(0, 20), 6},
        {"an output size no record of this size can make", good, 0xFFFFFFF0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // CRC and source size are right in both records, so the source checks pass and the failure
        // comes from the difference or the output size.
        for (const std::string& record :
             {PatchRecord(2, crc, 8, c.outputSize, c.payload), RunLengthRecord(crc, 8, c.outputSize, c.payload)}) {
            const OpResult result = Apply(record, source);
            EXPECT_EQ(result.code, kResultError);
            EXPECT_EQ(result.message, "Could not apply the patch to Data\\a.bin. (PTCApply_BSDiff flunked.) "
                                      "Please contact support. (GWUpdate::PTCApply)");
            // The difference itself, without the size checks made before the output is sized:
            // nothing is written beyond the output.
            if (c.outputSize < 100) {
                // Sixteen marker bytes follow the output, and a write past its end would change
                // them. The claimed size of 0xFFFFFFF0 has to stay out of this branch: adding 16
                // wraps to 0 in 32 bits and would leave an empty string. What a failed apply
                // leaves inside the output is not checked.
                std::string out(c.outputSize + 16, '#');
                EXPECT_FALSE(PTCApply_BSDiff(record.data(), uint32_t(record.size()),
                                             reinterpret_cast<uint8_t*>(&out[0]), c.outputSize, source.data(), 8));
                EXPECT_EQ(out.substr(c.outputSize), std::string(16, '#'));
            }
        }
    }
    // Nothing was allocated for the claimed size.
    EXPECT_TRUE(output->IsInPlace());
}

// Needs neither messages nor a work buffer, hence no fixture.
TEST(PatchRecordTypes, WhichRecordsNeedTheirSource)
{
    // Only a complete header of type 1 or 16 answers no. An unknown type, or a type 1 header one
    // byte short at 23, answers yes: when the record cannot be recognised, the source counts as
    // needed.
    const struct {
        std::string record;
        bool needs;
    } cases[] = {
        {PatchRecord(1, 0, 0, 0, ""), false}, {PatchRecord(16, 0, 0, 0, ""), false},
        {PatchRecord(2, 0, 0, 0, ""), true},  {PatchRecord(4, 0, 0, 0, ""), true},
        {PatchRecord(3, 0, 0, 0, ""), true},  {PatchRecord(1, 0, 0, 0, "").substr(0, 23), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PTCNeedsSource(c.record.data(), uint32_t(c.record.size())), c.needs) << c.record.size();
}

}  // namespace
