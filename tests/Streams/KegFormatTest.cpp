// Records, name hash, cipher and the small rules of the KEG format that need no archive.
#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/Listfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kegfile;

namespace {

// Runs 32-bit FNV-1a over the table row by row, so one number stands for the whole of it. Each
// step is reversible (XOR, then multiplication by an odd number), so changing any single byte
// always changes the result.
uint32_t Fnv1aOfTable(const KegConstants& c)
{
    uint32_t h = 2166136261u;
    for (const auto& row : c.table)
        for (uint32_t v : row)
            for (int b = 0; b < 4; ++b) {
                // Shifting takes the low byte of each value first whatever the host's byte order,
                // so the pinned digest is the same on every machine. Reading the table through a
                // byte pointer would lose that.
                h ^= (v >> (8 * b)) & 0xFF;
                h *= 16777619u;
            }
    return h;
}

}  // namespace

// Every archive ever written depends on these values: a change here is a format break.
TEST(KegHashTest, ConstantsArePinned)
{
    const KegConstants& c = GetKegConstants();
    EXPECT_EQ(Fnv1aOfTable(c), 0x54F21AFEu);
    EXPECT_EQ(c.table[0][0], 0xB7FE35BDu);
    EXPECT_EQ(c.table[4][255], 0xC6ECAEAFu);
    EXPECT_EQ(c.hashSeed, 0x7E863A56u);
    EXPECT_EQ(c.hashSecondSeed, 0xF555590Eu);
    EXPECT_EQ(c.cipherSeed, 0x2B1997F1u);
    EXPECT_EQ(c.multiplier, 0x4EF4B449u);
    EXPECT_EQ(c.addend, 0xB268A969u);
    EXPECT_EQ(c.keyStep, 0x2EE66432u);
    EXPECT_EQ(c.hashTableKey, 0xF24F4430u);
    EXPECT_EQ(c.blockTableKey, 0x740139E7u);

    // The index in h is the hash type passed to HashString, 0 to 3, so the columns must stay in
    // that order.
    struct Case {
        const char* name;
        uint32_t h[4];
    } cases[] = {
        {"(listfile)", {0x6C200A53u, 0x21403FD3u, 0xB5080D44u, 0x25B9E27Au}},
        {"(attributes)", {0x16286E4Fu, 0xA40E1420u, 0x9157584Du, 0xD5315870u}},
        {"Data\\File.txt", {0x55B41B8Eu, 0x05759E06u, 0x87286D2Fu, 0x7ABC9050u}},
        {"", {0x7E863A56u, 0x7E863A56u, 0x7E863A56u, 0x7E863A56u}},
    };
    for (const Case& k : cases)
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_EQ(HashString(k.name, type), k.h[type]) << k.name << " type " << type;

    uint8_t buf[16];
    for (int i = 0; i < 16; ++i) buf[i] = uint8_t(i + 1);
    // The cipher works in place on four words made of the bytes 1 to 16. Comparing bytes rather
    // than words pins the stored byte order along with the arithmetic.
    EncipherTable(buf, sizeof buf, 0x12345678u);
    const uint8_t expected[16] = {0x77, 0xBD, 0x36, 0x61, 0xF5, 0xE5, 0x76, 0x3F,
                                  0x39, 0x5E, 0xF7, 0x21, 0x6F, 0x53, 0x44, 0xAE};
    EXPECT_EQ(0, std::memcmp(buf, expected, 16));
}

TEST(KegHashTest, NamesFoldAsciiCaseAndSlashesOnly)
{
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(HashString("Data\\File.txt", type), HashString("DATA/FILE.TXT", type));
        EXPECT_EQ(HashString("Data\\File.txt", type), HashString("data\\file.txt", type));
        // Bytes above 0x7F are not letters to the archive.
        EXPECT_NE(HashString("caf\xE9", type), HashString("caf\xC9", type));
    }
    // The type 2 hash fills the high half and the type 1 hash the low half. The expected side uses
    // the folded spelling, so this also shows that the 64-bit hash folds case and slashes as
    // HashString does.
    EXPECT_EQ(HashFileName64("a/b"), (uint64_t(HashString("A\\B", 2)) << 32) | HashString("A\\B", 1));
    EXPECT_NE(HashFileName64("a\\b"), HashFileName64("a\\c"));
}

TEST(KegHashTest, CipherWorksOnWholeWordsAndRoundTrips)
{
    // Ten bytes make two whole words and a tail of two. The tail is left as it is, which is why
    // bytes 8 and 9 are still 9 and 10 after enciphering and only the first 8 are expected to
    // differ.
    uint8_t plain[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t data[10];
    std::memcpy(data, plain, sizeof data);
    EncipherTable(data, sizeof data, 0xCAFEF00Du);
    EXPECT_NE(0, std::memcmp(data, plain, 8));
    EXPECT_EQ(9, data[8]);
    EXPECT_EQ(10, data[9]);
    DecipherTable(data, sizeof data, 0xCAFEF00Du);
    EXPECT_EQ(0, std::memcmp(data, plain, sizeof data));

    // A different key does not give the plain words back.
    EncipherTable(data, sizeof data, 1);
    // The buffer held the plain bytes again before it was enciphered with key 1, so the comparison
    // below can still use plain.
    DecipherTable(data, sizeof data, 2);
    EXPECT_NE(0, std::memcmp(data, plain, 8));
}

// The key starts as the hash of the bare name, with both kinds of slash ending a directory part.
// The second and third arguments count only with KEG_BLOCK_FIX_KEY: the second is added first,
// then the third is XORed in, and swapping those steps would give another key.
TEST(KegHashTest, FileKeyUsesLastComponentAndFixKey)
{
    const uint32_t base = HashString("file.bin", kHashFileKey);
    EXPECT_EQ(FileKey("Data\\Sub/file.bin", 0x100, 77, KEG_BLOCK_ENCIPHERED), base);
    EXPECT_EQ(FileKey("file.bin", 0x100, 77, KEG_BLOCK_ENCIPHERED | KEG_BLOCK_FIX_KEY), (base + 0x100u) ^ 77u);
}

TEST(KegFormatTest, HeaderRecordsRoundTrip)
{
    ArchiveHeader h;
    h.headerSize = 44;
    h.archiveSize = 0x1234;
    h.formatVersion = 1;
    h.sectorShift = 3;
    h.hashTableOffset = 0x2C;
    h.blockTableOffset = 0x6C;
    h.hashTableEntries = 4;
    h.blockTableEntries = 2;
    h.extBlockTableOffset = 0x0000123456789ABCull;
    h.hashTableOffsetHigh = 0x12;
    h.blockTableOffsetHigh = 0x34;
    uint8_t bytes[44];
    EXPECT_EQ(44u, StoreArchiveHeader(h, bytes));
    EXPECT_EQ(0, std::memcmp(bytes, "KEG\x1A", 4));
    EXPECT_EQ(0x2Cu, LoadLE32(bytes + 0x10));
    // The high 16 bits of the block table's position are the last field of the 44-byte header:
    // 0x2A + 2 = 44.
    EXPECT_EQ(0x34u, LoadLE16(bytes + 0x2A));
    ArchiveHeader back;
    ASSERT_TRUE(ParseArchiveHeader(bytes, back));
    // The 16-bit high part goes above the 32-bit offset: 0x12 shifted left by 32, plus 0x2C, is
    // 0x120000002C.
    EXPECT_EQ(back.HashTablePosition(), 0x120000002Cull);
    EXPECT_EQ(back.BlockTablePosition(), 0x340000006Cull);
    EXPECT_EQ(back.extBlockTableOffset, h.extBlockTableOffset);

    // Format 0: the format-1 fields count as 0 whatever the bytes after 32 hold.
    StoreLE16(bytes + 0x0C, 0);
    ASSERT_TRUE(ParseArchiveHeader(bytes, back));
    EXPECT_EQ(back.extBlockTableOffset, 0u);
    EXPECT_EQ(back.HashTablePosition(), 0x2Cu);
    h.formatVersion = 0;
    EXPECT_EQ(32u, StoreArchiveHeader(h, bytes));

    // The fourth signature byte tells the two headers apart: 0x1A starts an archive header, 0x1B a
    // user data header. The same buffer then serves for the second kind, with its size at byte 4
    // and its header offset at byte 8.
    bytes[3] = 0x1B;
    EXPECT_FALSE(ParseArchiveHeader(bytes, back));
    UserDataHeader u;
    StoreLE32(bytes + 4, 300);
    StoreLE32(bytes + 8, 512);
    ASSERT_TRUE(ParseUserDataHeader(bytes, u));
    EXPECT_EQ(300u, u.userDataSize);
    EXPECT_EQ(512u, u.headerOffset);

    // The results fit 12 bytes of head plus the user data, rounded up to a multiple of 512: 500 +
    // 12 = 512 just fits, while 501 + 12 = 513 moves the header to 1024.
    EXPECT_EQ(512u, HeaderPositionForUserData(1));
    EXPECT_EQ(512u, HeaderPositionForUserData(500));
    EXPECT_EQ(1024u, HeaderPositionForUserData(501));
}

TEST(KegFormatTest, ListfileSplitting)
{
    struct Case {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"a.txt\r\nb.txt\r\n", {"a.txt", "b.txt"}},
        {"a.txt\n\n\rb.txt\n", {"a.txt", "b.txt"}},
        {"a.txt\r\nb.txt", {"a.txt"}},  // cut short: the last name is dropped
        {std::string(1023, 'x') + "\r\nz\n", {std::string(1023, 'x'), "z"}},
        {"a\n" + std::string(1024, 'x') + "\r\nz\n", {"a"}},  // a name of 1024 bytes ends the reading
    };
    for (const Case& k : cases) {
        // Fed in awkward pieces, as the reader's 4096-byte chunks cut lines anywhere.
        for (size_t piece : {size_t(1), size_t(3), k.text.size()}) {
            // A splitter carries an unfinished line from one Feed to the next, so each piece size
            // needs a fresh one. With pieces of 1 byte, even the two characters of a line end
            // arrive in separate calls.
            ListfileSplitter splitter;
            std::vector<std::string> got;
            for (size_t at = 0; at < k.text.size(); at += piece)
                splitter.Feed(reinterpret_cast<const uint8_t*>(k.text.data()) + at, std::min(piece, k.text.size() - at),
                              [&](const char* name) { got.push_back(name); });
            EXPECT_EQ(got, k.names) << "piece " << piece;
        }
    }
}

TEST(KegFormatTest, AttributesAcceptance)
{
    const uint32_t n = 3;
    // Builds an 8-byte head, version 100 and then the flags, followed by payload bytes that count
    // up from 1.
    auto make = [&](uint32_t flags, size_t payload) {
        std::vector<uint8_t> v(8 + payload);
        StoreLE32(v.data(), 100);
        StoreLE32(v.data() + 4, flags);
        for (size_t i = 0; i < payload; ++i) v[8 + i] = uint8_t(i + 1);
        return v;
    };
    // Flags 1, 2 and 4 stand for columns of 4, 8 and 16 bytes a record, so flags 7 need 28 * 3 =
    // 84 bytes after the head.
    struct Case {
        uint32_t flags;
        size_t payload;
        bool accepted;
    } cases[] = {
        {1, 4 * n, true},     {1, 4 * n + 1, false},  // known flags only: the length must be exact
        {9, 4 * n + 1, true},                         // bit 3 means nothing, so more data may follow
        {7, 28 * n, true},    {7, 28 * n - 1, false}, {0, 0, true},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> v = make(k.flags, k.payload);
        AttributesLayout layout;
        EXPECT_EQ(k.accepted, CheckAttributes(v.data(), v.size(), n, &layout)) << k.flags << "/" << k.payload;
    }

    // The columns follow the head in their order; a column the flags do not name takes no room.
    AttributesLayout layout;
    std::vector<uint8_t> v = make(7, 28 * n);
    ASSERT_TRUE(CheckAttributes(v.data(), v.size(), n, &layout));
    // With 3 records the columns start at 8, 8 + 12 = 20 and 8 + 36 = 44.
    EXPECT_EQ(8u, layout.crcAt);
    EXPECT_EQ(8u + 4 * n, layout.timeAt);
    EXPECT_EQ(8u + 12 * n, layout.md5At);
    v = make(4, 16 * n);
    ASSERT_TRUE(CheckAttributes(v.data(), v.size(), n, &layout));
    // A position of 0 marks an absent column. It cannot be mistaken for a real one, since the head
    // takes the first 8 bytes.
    EXPECT_EQ(0u, layout.crcAt);
    EXPECT_EQ(0u, layout.timeAt);
    EXPECT_EQ(8u, layout.md5At);

    // Shorter than its head, or longer than 512 bytes a record: refused before anything is read.
    EXPECT_FALSE(CheckAttributes(v.data(), 7, n, &layout));
    std::vector<uint8_t> huge(MaxAttributesSize(n) + 1);
    StoreLE32(huge.data() + 4, 8);
    EXPECT_FALSE(CheckAttributes(huge.data(), huge.size(), n, &layout));
}

// Sizes are powers of two, at least 4. Up to 32768 slots a table is filled to three quarters at
// most: 6 records fit in 8 slots but 7 need 16, and 24576 fit in 32768 but 24577 need 65536. A
// table of 65536 slots may fill until one is left, so 65535 records still get it and 65536 get
// 131072.
TEST(KegFormatTest, WriteBackHashTableSizes)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 4},         {2, 4},         {3, 4},          {4, 8},          {6, 8},
        {7, 16},        {24575, 32768}, {24576, 32768},  {24577, 65536},  {32768, 65536},
        {40000, 65536}, {65535, 65536}, {65536, 131072}, {70000, 131072},
    };
    for (const auto& [records, size] : cases) EXPECT_EQ(size, WriteBackHashTableSize(records)) << records;
}

// A record is held for every file of every open archive: what it rarely needs is kept beside it.
TEST(KegFormatTest, RecordsStaySmall) { EXPECT_LE(sizeof(BlockRecord), 32u); }
