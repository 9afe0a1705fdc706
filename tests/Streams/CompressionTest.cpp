// Unit compression: the zero-run method byte for byte, zlib and bzip2 against python3's modules,
// the choice among candidates, expansion in place, and damaged units of every method.
#include "Source/Packages/Kegfile/Compression.h"

#include "tests/fixtures/OutsideTool.h"
#include "tests/fixtures/SameBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace TarnwickTest;

namespace {

// A vector lets a test write its candidates as nested braces and pass an empty list as well.
typedef std::vector<KFileCompressionMethod> Candidates;

// A compressed unit starts with its method mask. A raw unit is the input itself, so its mask() is
// just the first data byte and means nothing.
struct Unit {
    std::string bytes;
    bool wantsChecksum = false;
    uint8_t mask() const { return bytes.empty() ? 0 : uint8_t(bytes[0]); }
};

Unit Compress(const std::string& data, const Candidates& candidates)
{
    Unit unit;
    // The output gets exactly the input's length: less room is refused, and a unit that does not
    // shrink is stored raw in the same space.
    std::vector<uint8_t> out(data.size());
    // size carries the room into the call and the unit's length out of it.
    uint32_t size = uint32_t(out.size());
    // Success is expected even where no candidate gains, because storing the data raw also counts
    // as success.
    EXPECT_TRUE(CompressBuffer(out.data(), &size, &unit.wantsChecksum, data.data(), uint32_t(data.size()),
                               uint32_t(candidates.size()), candidates.data()));
    unit.bytes.assign(reinterpret_cast<const char*>(out.data()), size);
    return unit;
}

// Expands into an output of exactly the room, so AddressSanitizer sees any write beyond it.
bool Expand(const std::string& unit, uint32_t room, std::string* out)
{
    std::vector<uint8_t> buffer(room);
    uint32_t size = room;
    // On failure the caller's string stays as it was.
    if (!DecompressBuffer(buffer.data(), &size, unit.data(), uint32_t(unit.size()))) return false;
    EXPECT_LE(size, room);
    out->assign(reinterpret_cast<const char*>(buffer.data()), size);
    return true;
}

std::string Python(const std::string& script, const std::string& input)
{
    // A failed run is reported with EXPECT because ASSERT returns without a value, which a
    // function returning a string cannot do.
    std::string output, error;
    EXPECT_TRUE(RunOutsideTool({"python3", "-c", script}, input, &output, &error)) << error;
    return output;
}

// Positive window bits make zlib write its own header and closing check value around the data. The
// flush is needed to push out what the compressor still holds.
const char* kPyZlibCompress = "import sys, zlib\n"
                              "level, wbits = int(sys.argv[1]), int(sys.argv[2])\n"
                              "c = zlib.compressobj(level, zlib.DEFLATED, wbits)\n"
                              "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())\n";

// The stream comes back without a mask byte; the caller puts one in front before expanding it.
std::string PyZlib(const std::string& data, int level, int windowBits)
{
    std::string output, error;
    EXPECT_TRUE(RunOutsideTool({"python3", "-c", kPyZlibCompress, std::to_string(level), std::to_string(windowBits)},
                               data, &output, &error))
        << error;
    return output;
}

std::string RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string data(count, '\0');
    for (char& c : data) c = char(generator());
    return data;
}

// Text with some structure and runs of zeros, which every method shrinks.
std::string MixedData(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string data;
    while (data.size() < size) {
        switch (generator() % 4) {
        case 0: data += std::string(3 + generator() % 300, '\0'); break;
        case 1: data += "sector table entry " + std::to_string(generator() % 1000) + "; "; break;
        case 2: data += RandomBytes(1 + generator() % 40, generator()); break;
        default: data += "Emberfall data archive "; break;
        }
    }
    // The last piece usually overshoots, so the data is cut to the exact size asked for.
    data.resize(size);
    return data;
}

// ---- zero runs -----------------------------------------------------------------------------------

TEST(Compression, ZeroSectorBecomesThirtySevenBytes)
{
    const std::string zeros(4096, '\0');
    Unit unit = Compress(zeros, {{KEG_COMPRESS_SPARSE, 0}});
    // After the mask comes the expanded size, high byte first: 0x1000 is 4096. A zero record
    // stands for its value plus 3 zeros, so 31 records of 0x7f cover 31 * 130 = 4030 and 0x3f
    // covers the last 66. That makes 1 + 4 + 31 + 1 = 37 bytes. The explicit length of 5 is needed
    // because the header contains zero bytes.
    const std::string expected = std::string("\x20\x00\x00\x10\x00", 5) + std::string(31, '\x7f') + "\x3f";
    EXPECT_TRUE(SameBytes(unit.bytes, expected));
    // Zero-run records carry no check value of their own, so the caller is asked to keep a
    // checksum; the zlib stream below ends in one and needs none.
    EXPECT_TRUE(unit.wantsChecksum);
    std::string back;
    ASSERT_TRUE(Expand(unit.bytes, 4096, &back));
    EXPECT_TRUE(SameBytes(back, zeros));

    Unit zlib = Compress(zeros, {{KEG_COMPRESS_ZLIB, 0}});
    EXPECT_EQ(zlib.mask(), KEG_COMPRESS_ZLIB);
    EXPECT_FALSE(zlib.wantsChecksum);
}

TEST(Compression, ZeroRunRecordsAtTheirLimits)
{
    const std::string lit = RandomBytes(400, 3);
    // Literal stretches around the record size of 128 and the 129 split, zero runs around 130 and
    // the 131 to 133 split, and every kind of tail of fewer than 4 bytes.
    struct Case {
        std::string data;
        size_t expectedSize;  // 0: only the round trip is checked
    };
    std::string nonZeroLit = lit;
    // Setting the low bit makes every byte odd, so no stray zero can start a run and upset the
    // sizes worked out below.
    for (char& c : nonZeroLit) c = char(c | 1);
    // The sums are mask + size field + records. 129 literals need two headers, since a record
    // holds at most 128, and 200 zeros go as two records. 300 zeros go as 130 + 130 + 40. 131
    // zeros cannot go as 130 + 1, because the shortest run a record can state is 3, so the first
    // record has to give some up.
    const Case cases[] = {
        {nonZeroLit.substr(0, 129) + std::string(200, '\0'), 1 + 4 + (2 + 129) + 2},
        {std::string(131, '\0') + nonZeroLit.substr(0, 10), 1 + 4 + 2 + 11},
        {std::string(100, '\0') + "ab", 1 + 4 + 1 + 3},
        {std::string(100, '\0') + "abc", 1 + 4 + 1 + 4},
        {std::string(100, '\0') + "a", 1 + 4 + 1 + 2},
        {std::string(300, '\0'), 1 + 4 + 3},
        {nonZeroLit.substr(0, 128) + std::string(3, '\0') + nonZeroLit.substr(0, 130) + std::string(133, '\0') + "q",
         0},
        {nonZeroLit.substr(0, 257) + std::string(134, '\0') + nonZeroLit.substr(0, 258) + std::string(263, '\0'), 0},
        {nonZeroLit.substr(0, 1) + std::string(131, '\0') + nonZeroLit.substr(0, 1) + std::string(132, '\0'), 0},
        {"xy" + std::string(2, '\0') + "z" + std::string(500, '\0') + std::string(2, '\0'), 0},
        {std::string(8, '\0') + nonZeroLit.substr(0, 3) + std::string(3, '\0'), 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::string& data = cases[i].data;
        Unit unit = Compress(data, {{KEG_COMPRESS_SPARSE, 0}});
        // A raw unit would pass the round trip without touching the zero-run code, so the mask is
        // checked first.
        ASSERT_EQ(unit.mask(), KEG_COMPRESS_SPARSE);
        if (cases[i].expectedSize != 0) {
            EXPECT_EQ(unit.bytes.size(), cases[i].expectedSize);
        }
        std::string back;
        ASSERT_TRUE(Expand(unit.bytes, uint32_t(data.size()), &back));
        EXPECT_TRUE(SameBytes(back, data));
    }
    // The tail of "ab" is one literal record that says 128 bytes and is cut by the expanded size.
    Unit tail = Compress(std::string(100, '\0') + "ab", {{KEG_COMPRESS_SPARSE, 0}});
    // 0xff has the literal bit set and a count of 127 + 1 = 128, with only two bytes behind it.
    // The string is written in two pieces because a and b would otherwise be read as more digits
    // of the hex escape.
    EXPECT_EQ(tail.bytes.substr(tail.bytes.size() - 3), "\xff"
                                                        "ab");
}

TEST(Compression, DamagedZeroRunUnitsFail)
{
    struct Case {
        const char* what;
        std::string unit;
        uint32_t room;
    };
    // A valid start for 10 expanded bytes, to which the cases append their records.
    const std::string header10("\x20\x00\x00\x00\x0a", 5);
    // The first unit has one byte too few for the size field, and the second states 11 bytes for a
    // room of 10. 0x89 promises 9 + 1 = 10 literal bytes where 3 follow. 0x02 gives 5 zeros of the
    // 10 stated. The pieces of the literal case are split so that the hex escape ends before the
    // letter a.
    const Case cases[] = {
        {"three bytes after the mask", std::string("\x20\x00\x00\x00", 4), 10},
        {"expanded size beyond the room", std::string("\x20\x00\x00\x00\x0b\x7f", 6), 10},
        {"literal record cut by the end of the unit",
         header10 + "\x89"
                    "abc",
         10},
        {"records that stop short of the expanded size", header10 + "\x02", 10},
        {"header alone", header10, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_FALSE(Expand(c.unit, c.room, &out));
    }
    // Records beyond the expanded size are cut, so a record that runs past it is fine.
    std::string out;
    // 0x7f stands for 130 zeros, of which the first 10 are kept.
    ASSERT_TRUE(Expand(header10 + "\x7f", 10, &out));
    EXPECT_EQ(out, std::string(10, '\0'));
}

// ---- zlib and bzip2 against python3 ------------------------------------------------------------

TEST(Compression, ZlibUnitsMatchPythonZlib)
{
    // Window bits by input size (zlib itself never uses fewer than 9), and the level bytes.
    struct Case {
        size_t size;
        uint8_t level;
        int windowInfo;  // CINFO of the zlib header: window bits - 8
        int levelInfo;   // FLEVEL: 3 best, 0 fastest, 2 default
    };
    // The window is the smallest power of two that holds the input, between 9 and 15 bits: 2048
    // fits 11 bits and gives 11 - 8 = 3, while 2049 needs 12 and gives 4. 300000 is held at 15
    // bits. Level 7 shows the same level bits as level 0.
    const Case cases[] = {
        {200, 0, 1, 2},  {1000, 1, 2, 3},  {2048, 2, 3, 0},  {2049, 0, 4, 2},
        {5000, 1, 5, 3}, {16384, 0, 6, 2}, {16385, 2, 7, 0}, {300000, 7, 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " level " + std::to_string(c.level));
        const std::string data = MixedData(c.size, uint32_t(c.size));
        Unit unit = Compress(data, {{KEG_COMPRESS_ZLIB, c.level}});
        ASSERT_EQ(unit.mask(), KEG_COMPRESS_ZLIB);
        EXPECT_FALSE(unit.wantsChecksum);
        // Byte 0 is the unit's mask, so the two header bytes of the zlib stream are at 1 and 2.
        const uint8_t cmf = uint8_t(unit.bytes[1]), flg = uint8_t(unit.bytes[2]);
        EXPECT_EQ(cmf >> 4, c.windowInfo);
        EXPECT_EQ(flg >> 6, c.levelInfo);
        // python gets the unit without its mask byte. Its decompress raises an error on a bad
        // check value or a cut stream, which would fail the run.
        EXPECT_TRUE(
            SameBytes(Python("import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()[1:]))",
                             unit.bytes),
                      data));
    }
    // Streams made by python3 at several levels and windows expand back.
    const std::string data = MixedData(70000, 9);
    // Level 0 only stores, so that stream is longer than the data. The unit must still be
    // expanded, as only a unit of exactly the expanded length is raw.
    for (int level : {0, 1, 6, 9}) {
        for (int windowBits : {9, 12, 15}) {
            SCOPED_TRACE("python level " + std::to_string(level) + " window " + std::to_string(windowBits));
            std::string back;
            ASSERT_TRUE(Expand(std::string(1, char(KEG_COMPRESS_ZLIB)) + PyZlib(data, level, windowBits),
                               uint32_t(data.size()), &back));
            EXPECT_TRUE(SameBytes(back, data));
        }
    }
}

TEST(Compression, Bzip2UnitsMatchPythonBz2)
{
    for (size_t size : {size_t(4096), size_t(250000), size_t(1100000)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string data = MixedData(size, uint32_t(size));
        Unit unit = Compress(data, {{KEG_COMPRESS_BZIP2, 0}});
        ASSERT_EQ(unit.mask(), KEG_COMPRESS_BZIP2);
        EXPECT_FALSE(unit.wantsChecksum);
        EXPECT_TRUE(SameBytes(
            Python("import sys, bz2; sys.stdout.buffer.write(bz2.decompress(sys.stdin.buffer.read()[1:]))", unit.bytes),
            data));
        // The opposite direction: a stream made by python gets the mask byte in front and has to
        // expand here.
        const std::string stream =
            Python("import sys, bz2; sys.stdout.buffer.write(bz2.compress(sys.stdin.buffer.read(), 9))", data);
        std::string back;
        ASSERT_TRUE(Expand(std::string(1, char(KEG_COMPRESS_BZIP2)) + stream, uint32_t(data.size()), &back));
        EXPECT_TRUE(SameBytes(back, data));
    }
}

// ---- choosing among candidates --------------------------------------------------------------------

TEST(Compression, MethodChainsRoundTripAndSetTheChecksumFlag)
{
    // Zero runs between short repeats: every method, and every method run on another's output,
    // still saves bytes.
    std::string input;
    // The input is 20000 * 208 = 4160000 bytes, regular enough that the output of one method still
    // has patterns for the next.
    for (int i = 0; i < 20000; ++i) input += std::string(200, '\0') + "abcdefgh";
    struct Case {
        uint8_t mask;
        bool wantsChecksum;
    };
    // The masks combine 0x20 for zero runs, 0x02 for zlib and 0x10 for bzip2. The checksum is
    // wanted in exactly the rows that contain 0x20, even where zlib or bzip2 runs after it.
    const Case cases[] = {
        {0x20, true}, {0x02, false}, {0x10, false}, {0x12, false}, {0x22, true}, {0x30, true}, {0x32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        Unit unit = Compress(input, {{c.mask, 0}});
        // The full mask must be there; otherwise the round trip could pass with a step of the
        // chain left out.
        ASSERT_EQ(unit.mask(), c.mask);
        EXPECT_EQ(unit.wantsChecksum, c.wantsChecksum);
        std::string back;
        ASSERT_TRUE(Expand(unit.bytes, uint32_t(input.size()), &back));
        EXPECT_TRUE(SameBytes(back, input));
    }
}

TEST(Compression, DataThatNoCandidateShrinksStaysRaw)
{
    const std::string data = RandomBytes(4096, 5);
    // The lists cover having no candidate, one that fails to gain, several that all fail, and
    // masks that cannot be used at all.
    const Candidates lists[] = {
        {},
        {{KEG_COMPRESS_ZLIB, 0}},
        {{KEG_COMPRESS_SPARSE, 0}, {KEG_COMPRESS_BZIP2, 0}, {0x32, 1}},
        {{KEG_COMPRESS_IMPLODE, 0}},  // imploding never gains
        {{0x41, 0}},                  // no method this system knows
    };
    for (const Candidates& candidates : lists) {
        SCOPED_TRACE("candidates " + std::to_string(candidates.size()));
        Unit unit = Compress(data, candidates);
        EXPECT_TRUE(SameBytes(unit.bytes, data));
        // Raw data has nothing inside to check it by, so the flag is set as it is for zero runs.
        EXPECT_TRUE(unit.wantsChecksum);
    }
    // The implode candidate is dropped even on data that every other method shrinks.
    const std::string zeros(4096, '\0');
    EXPECT_TRUE(SameBytes(Compress(zeros, {{KEG_COMPRESS_IMPLODE, 0}}).bytes, zeros));
    // 0x28 is the zero-run bit with the implode bit. The whole candidate is dropped, although zero
    // runs alone would bring these bytes down to 37.
    EXPECT_TRUE(SameBytes(Compress(zeros, {{0x28, 0}}).bytes, zeros));
    // Units of one or two bytes cannot gain.
    EXPECT_EQ(Compress(std::string(2, '\0'), {{KEG_COMPRESS_SPARSE, 0}}).bytes, std::string(2, '\0'));
}

TEST(Compression, TheShortestCandidateWinsAndTheLaterOneOnATie)
{
    // zlib then bzip2 wins over zlib alone only where bzip2 still gains on zlib's output.
    const std::string zeros(2000000, '\0');
    const std::string text = MixedData(50000, 23);
    const Candidates zlibThenBoth = {{KEG_COMPRESS_ZLIB, 0}, {0x12, 0}};
    Unit zerosUnit = Compress(zeros, zlibThenBoth);
    EXPECT_EQ(zerosUnit.mask(), 0x12);
    EXPECT_LT(zerosUnit.bytes.size(), Compress(zeros, {{KEG_COMPRESS_ZLIB, 0}}).bytes.size());
    Unit textUnit = Compress(text, zlibThenBoth);
    EXPECT_EQ(textUnit.mask(), KEG_COMPRESS_ZLIB);
    // The losing candidate must leave no trace: the unit equals the one made with zlib alone.
    EXPECT_TRUE(SameBytes(textUnit.bytes, Compress(text, {{KEG_COMPRESS_ZLIB, 0}}).bytes));

    // Find data whose zero-run and zlib units have the same length: the later candidate wins,
    // in either order.
    bool found = false;
    // The zlib length cannot be worked out by hand, so the loops try mixes of literals and zeros
    // until both lengths agree. For one nonzero literal and 200 zeros the zero-run side is 1 + 4 +
    // 2 + 2 = 9 bytes.
    for (uint32_t literals = 1; literals < 400 && !found; ++literals) {
        for (uint32_t zeroCount : {200u, 500u, 1000u, 3000u}) {
            const std::string data = RandomBytes(literals, literals) + std::string(zeroCount, '\0');
            Unit sparse = Compress(data, {{KEG_COMPRESS_SPARSE, 0}});
            Unit zlib = Compress(data, {{KEG_COMPRESS_ZLIB, 0}});
            // The masks are compared too, because two raw units would also be equal in length
            // without showing any choice.
            if (sparse.mask() != KEG_COMPRESS_SPARSE || zlib.mask() != KEG_COMPRESS_ZLIB ||
                sparse.bytes.size() != zlib.bytes.size()) {
                continue;
            }
            found = true;
            EXPECT_EQ(Compress(data, {{KEG_COMPRESS_SPARSE, 0}, {KEG_COMPRESS_ZLIB, 0}}).bytes, zlib.bytes);
            EXPECT_EQ(Compress(data, {{KEG_COMPRESS_ZLIB, 0}, {KEG_COMPRESS_SPARSE, 0}}).bytes, sparse.bytes);
            // And the shorter one wins over a longer later one.
            EXPECT_EQ(
                Compress(data, {{KEG_COMPRESS_SPARSE, 0}, {KEG_COMPRESS_ZLIB, 0}, {KEG_COMPRESS_IMPLODE, 0}}).bytes,
                zlib.bytes);
            // This leaves only the inner loop; found ends the outer one.
            break;
        }
    }
    // Without this the test would pass in silence when the search finds no tie.
    EXPECT_TRUE(found) << "no data with units of equal length found";
}

TEST(Compression, OutputRoomSmallerThanTheInputFails)
{
    // 100 zeros would compress to far fewer than 99 bytes, but the room is measured against the
    // input and not against the result.
    const std::string data(100, '\0');
    std::vector<uint8_t> out(99);
    uint32_t size = 99;
    bool wantsChecksum = false;
    // A single method can be passed by address as a list of one.
    const KFileCompressionMethod zlib = {KEG_COMPRESS_ZLIB, 0};
    EXPECT_FALSE(CompressBuffer(out.data(), &size, &wantsChecksum, data.data(), 100, 1, &zlib));
}

// ---- in place ----------------------------------------------------------------------------------

TEST(Compression, CompressesAndExpandsInPlace)
{
    const std::string data = std::string(150000, '\0') + MixedData(60000, 31);
    // Lists of several candidates matter most here: each candidate has to see the original input,
    // although the output lies over it.
    const Candidates lists[] = {
        {{KEG_COMPRESS_SPARSE, 0}},
        {{KEG_COMPRESS_ZLIB, 0}},
        {{KEG_COMPRESS_ZLIB, 0}, {KEG_COMPRESS_BZIP2, 0}, {0x22, 1}},
        {{0x32, 0}},
        {{0x12, 0}, {KEG_COMPRESS_ZLIB, 2}},
    };
    for (const Candidates& candidates : lists) {
        SCOPED_TRACE("first mask " + std::to_string(candidates[0].mask));
        // The reference unit is made with separate buffers, so any effect of the overlap shows as
        // a difference.
        const Unit expected = Compress(data, candidates);
        // Compressed over its own input, as the checksum block is.
        std::vector<uint8_t> buffer(data.begin(), data.end());
        uint32_t size = uint32_t(buffer.size());
        bool wantsChecksum = false;
        ASSERT_TRUE(CompressBuffer(buffer.data(), &size, &wantsChecksum, buffer.data(), size,
                                   uint32_t(candidates.size()), candidates.data()));
        // Only the first size bytes are the unit; what lies behind them in the buffer is not
        // compared.
        ASSERT_EQ(std::string(buffer.begin(), buffer.begin() + size), expected.bytes);
        EXPECT_EQ(wantsChecksum, expected.wantsChecksum);
        // Expanded from the tail of its own place, as a sector read into the caller's buffer is.
        std::vector<uint8_t> place(data.size());
        // The unit ends exactly where the place ends, so output growing from the front runs over
        // compressed bytes before the expansion is done.
        uint8_t* tail = place.data() + place.size() - expected.bytes.size();
        std::memcpy(tail, expected.bytes.data(), expected.bytes.size());
        uint32_t expanded = uint32_t(place.size());
        ASSERT_TRUE(DecompressBuffer(place.data(), &expanded, tail, uint32_t(expected.bytes.size())));
        // The length comes first, since the comparison below covers the whole of data.
        ASSERT_EQ(expanded, data.size());
        EXPECT_TRUE(std::memcmp(place.data(), data.data(), data.size()) == 0);
    }
}

// ---- expansion ----------------------------------------------------------------------------------

TEST(Compression, UnitOfTheExpandedLengthIsRaw)
{
    // These first bytes would read as the zlib mask, all bits set, an unknown method and no
    // method. Each unit is 1 + 18 = 19 bytes in a room of 19, so the byte is taken as data and
    // comes back unchanged.
    for (char first : {'\x02', '\xff', '\x41', '\x00'}) {
        const std::string unit = std::string(1, first) + "rest of the sector";
        std::string out;
        ASSERT_TRUE(Expand(unit, uint32_t(unit.size()), &out));
        EXPECT_EQ(out, unit);
    }
    // The old content proves that an empty result is really assigned. An empty unit is raw only
    // because the room is 0 as well; with any other expanded size it fails.
    std::string out = "x";
    ASSERT_TRUE(Expand("", 0, &out));
    EXPECT_EQ(out, "");
}

TEST(Compression, DamagedUnitsOfEveryMethodFail)
{
    const std::string data = MixedData(20000, 41);
    const std::string zlib = Compress(data, {{KEG_COMPRESS_ZLIB, 0}}).bytes;
    const std::string bzip2 = Compress(data, {{KEG_COMPRESS_BZIP2, 0}}).bytes;
    const std::string chain = Compress(data, {{0x22, 0}}).bytes;
    // If the chain had not been chosen, the cases built from it would damage some other kind of
    // unit.
    ASSERT_EQ(chain[0], '\x22');
    // The unit is taken by value, so each case damages its own copy of the good one.
    auto flipped = [](std::string unit, size_t at) {
        unit[at] = char(unit[at] ^ 0x10);
        return unit;
    };
    auto withMask = [](std::string unit, char mask) {
        unit[0] = mask;
        return unit;
    };
    struct Case {
        const char* what;
        std::string unit;
        uint32_t room;
    };
    const uint32_t room = uint32_t(data.size());
    // Every unit is shorter than its room, so none passes as raw. Flipping 0x10 in byte 1 of the
    // zlib unit moves its 16-bit header by 4096, which is no multiple of 31 and breaks the header
    // check. The same flip in the bzip2 unit turns the B of its signature into R. A room of 19999
    // for 20000 bytes must fail instead of returning a cut result.
    const Case cases[] = {
        {"mask bit 0x01", withMask(zlib, '\x03'), room},
        {"mask bit 0x04", withMask(zlib, '\x06'), room},
        {"mask bit 0x40", withMask(zlib, '\x42'), room},
        {"mask bit 0x80", withMask(zlib, '\x82'), room},
        {"empty unit", "", room},
        {"zlib cut short", zlib.substr(0, zlib.size() / 2), room},
        {"zlib without its check value", zlib.substr(0, zlib.size() - 4), room},
        {"zlib with a bad check value", flipped(zlib, zlib.size() - 1), room},
        {"zlib with a damaged header", flipped(zlib, 1), room},
        {"zlib that expands beyond the room", zlib, room - 1},
        {"bzip2 cut short", bzip2.substr(0, bzip2.size() - 10), room},
        {"bzip2 with a damaged block", flipped(bzip2, bzip2.size() / 2), room},
        {"bzip2 with a damaged signature", flipped(bzip2, 1), room},
        {"bzip2 that expands beyond the room", bzip2, room - 1},
        {"zlib data under the bzip2 bit", withMask(zlib, '\x10'), room},
        {"zero runs then zlib, the zlib part damaged", flipped(chain, chain.size() / 2), room},
        {"zero runs then zlib, beyond the room", chain, room - 1},
        {"implode with a bad header", std::string("\x08\x01\x07\x00\x00", 5), room},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_FALSE(Expand(c.unit, c.room, &out));
    }
}

// Every thread has its own zlib arena: threads compressing and expanding at once do not disturb
// each other.
TEST(Compression, ThreadsCompressAndExpandAtOnce)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector never grows, so the counters need no
    // lock.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 20; ++round) {
                // Sizes cycle through 4096, 8192, 12288 and 16384 bytes. With 20 rounds a thread,
                // t * 100 + round gives every round its own seed, so data mixed up between threads
                // would not compare equal.
                const std::string data = MixedData(4096 * (1 + round % 4), uint32_t(t * 100 + round));
                std::vector<uint8_t> unit(data.size());
                uint32_t size = uint32_t(unit.size());
                bool wantsChecksum = false;
                // The zlib level cycles through 0, 1 and 2, and the second candidate runs zero
                // runs before zlib, so both paths are used at the same time.
                const KFileCompressionMethod methods[] = {{KEG_COMPRESS_ZLIB, uint8_t(round % 3)}, {0x22, 0}};
                CompressBuffer(unit.data(), &size, &wantsChecksum, data.data(), uint32_t(data.size()), 2, methods);
                std::vector<uint8_t> back(data.size());
                uint32_t expanded = uint32_t(back.size());
                // The length is tested before the bytes, so a short expansion counts as a failure
                // even if what it wrote is right.
                if (!DecompressBuffer(back.data(), &expanded, unit.data(), size) || expanded != data.size() ||
                    std::memcmp(back.data(), data.data(), data.size()) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    // All threads are joined before the counters are read, which makes their last writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
