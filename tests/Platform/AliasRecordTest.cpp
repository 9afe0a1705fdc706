/*
 * Checks alias records, which are byte strings carrying an absolute path, and alias files, which
 * are symbolic links. Record() builds the bytes without help from Platform, so it serves both as
 * the expected output of MakeAliasRecord and as the source of damaged input for
 * ResolveAliasRecord. The paths lie in a TempDir because both functions refuse a path that does
 * not exist.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/AliasRecord.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::TempDir;

// Writes four letters, the version and the length as four bytes each, lowest byte first, and then
// the path without a terminator. A path of 5 characters gives 12 + 5 = 17 bytes. lengthDelta
// falsifies the stored length alone; the path is still written whole.
std::vector<uint8_t> Record(const std::string& path, uint32_t version = 1, int lengthDelta = 0)
{
    // The sum is signed so that it can go below zero: a delta of minus the size minus 1 gives -1,
    // stored as 4294967295.
    const uint32_t length = static_cast<uint32_t>(static_cast<int>(path.size()) + lengthDelta);
    std::vector<uint8_t> bytes = {'T', 'W', 'A', 'L'};
    for (uint32_t value : {version, length}) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
}

TEST(AliasRecordTest, RecordHoldsTheAbsolutePathAndReadsBack)
{
    TempDir temp;
    temp.Write("Emberfall/Emberfall.app/x", "");
    const std::string path = temp.Join("Emberfall");

    std::vector<uint8_t> record;
    ASSERT_TRUE(Platform::MakeAliasRecord(path, &record));
    EXPECT_EQ(record, Record(path));
    std::string resolved;
    ASSERT_TRUE(Platform::ResolveAliasRecord(record.data(), record.size(), &resolved));
    EXPECT_EQ(resolved, path);

    // A relative path and a missing one must fail without touching the caller's bytes.
    std::vector<uint8_t> untouched = {1, 2, 3};
    EXPECT_FALSE(Platform::MakeAliasRecord("Emberfall", &untouched));
    EXPECT_FALSE(Platform::MakeAliasRecord(temp.Join("Gone"), &untouched));
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(AliasRecordTest, DamagedOrForeignRecordsAreRefused)
{
    TempDir temp;
    temp.Write("there", "");
    const std::string path = temp.Join("there");
    const std::vector<uint8_t> good = Record(path);

    std::vector<uint8_t> wrongMagic = good;
    wrongMagic[0] = 'X';
    // Replaces the fifth character and keeps the size, so the stored length still matches the
    // bytes.
    std::vector<uint8_t> withNul = Record(path.substr(0, 4) + std::string(1, '\0') + path.substr(5));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The header takes 12 bytes, so 11 cut it one short.
    const Case cases[] = {
        {"empty", {}},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
        {"path cut", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"length beyond the bytes", Record(path, 1, 1000)},
        {"length wrapping", Record(path, 1, -static_cast<int>(path.size()) - 1)},
        {"bytes after the path", Record(path, 1, -1)},
        {"no path", Record("")},
        {"wrong magic", wrongMagic},
        {"other version", Record(path, 2)},
        {"relative path", Record("there")},
        {"NUL inside", withNul},
        {"file gone", Record(temp.Join("gone"))},
    };
    for (const Case& c : cases) {
        std::string resolved = "unchanged";
        EXPECT_FALSE(Platform::ResolveAliasRecord(c.bytes.data(), c.bytes.size(), &resolved)) << c.what;
        EXPECT_EQ(resolved, "unchanged") << c.what;
    }
}

TEST(AliasRecordTest, AliasFileIsALinkToTheAbsoluteTarget)
{
    TempDir temp;
    temp.Write("Target.app/x", "");
    temp.MakeFolder("Desktop");
    // The link's folder is spelled in lower case here but exists as "Desktop", where the link must
    // turn up.
    ASSERT_TRUE(Platform::WriteAliasFile(temp.Join("Target.app"), temp.Join("desktop/Target")));
    char link[4096];
    // readlink adds no terminating NUL, so the text is built from the returned length.
    const ssize_t length = readlink(temp.Join("Desktop/Target").c_str(), link, sizeof link);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(link, static_cast<std::size_t>(length)), temp.Join("Target.app"));
    // The name is taken by now, and an existing entry must not be replaced.
    EXPECT_FALSE(Platform::WriteAliasFile(temp.Join("Target.app"), temp.Join("Desktop/Target")));
    EXPECT_FALSE(Platform::WriteAliasFile(temp.Join("Missing.app"), temp.Join("Desktop/Missing")));
    EXPECT_FALSE(temp.Has("Desktop/Missing"));
}

}  // namespace
