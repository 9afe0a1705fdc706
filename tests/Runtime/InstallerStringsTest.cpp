/*
 * Checks the text, path, size and keyword helpers, mostly by running tables of inputs and expected
 * results through them. The path helpers accept both separators: the internal form uses
 * backslashes, the native form slashes. Size texts are looked up in the shared localization table,
 * so their fixture fills it before each test and clears it afterwards. Tests that depend on the
 * disk work in a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KeywordTable.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::TempDir;

TEST(TextUtilitiesTest, EscapesAndEncodings)
{
    struct Case {
        std::function<std::string(const std::string&)> apply;
        std::string input;
        std::string expected;
    };
    // Inputs with zero bytes are built with an explicit length, since a plain literal would end at
    // the first one. For example, the 6 bytes of "a\0<>b\0" become 12 as the two brackets grow to
    // 4 bytes each. URLEncode leaves 0x7F alone but encodes 0x80 and above. The HexEncode literal
    // is split before "A" because "\xFFA" would be read as a single escape. ToUpper changes ASCII
    // letters and leaves the byte 0xE9.
    const Case cases[] = {
        {XMLEscape, "<\"&", "&lt;&quot;&amp;"},
        {XMLEscape, "a>b 'c'", "a&gt;b 'c'"},
        {XMLEscape, std::string("\x01\xC3\xA9", 3), std::string("\x01\xC3\xA9", 3)},
        {XMLEscape, std::string("a\0<>b\0", 6), std::string("a\0&lt;&gt;b\0", 12)},
        {URLEncode, "\n", "%0a"},
        {URLEncode, "a b", "a%20b"},
        {URLEncode, "/:?&=+~", "/:?&=+~"},
        {URLEncode, "%<>{}\"", "%25%3c%3e%7b%7d%22"},
        {URLEncode, std::string("\x7F\x80\xFF\x00", 4), std::string("\x7F%80%ff%00")},
        {HexEncode,
         std::string("\x00\x0F\xF0\xFF"
                     "A",
                     5),
         "000ff0ff41"},
        {HexEncode, "", ""},
        {ToUpper, std::string("abc\xE9xyz-1", 9), std::string("ABC\xE9XYZ-1", 9)},
        {ToInternalPath, "/a/b\\c", "\\a\\b\\c"},
        {ToNativePath, "\\a\\b/c", "/a/b/c"},
        {StripTrailingSeparators, "a\\b/\\/", "a\\b"},
        {StripTrailingSeparators, "\\", ""},
        {FolderOfPath, "/a/b/c.txt", "\\a\\b\\"},
        {FolderOfPath, "a\\b", "a\\"},
        {FolderOfPath, "c.txt", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.apply(c.input), c.expected) << "input: " << c.input;
}

TEST(TextUtilitiesTest, FieldsAndCharacters)
{
    struct Field {
        const char* text;
        uint32_t index;
        const char* expected;
    };
    // Empty fields keep their place, so in "a::b" field 1 is empty and field 2 is "b". An index
    // past the last field also gives an empty text, so a caller cannot tell a missing field from
    // an empty one.
    const Field fields[] = {
        {"Title:Volume:File", 0, "Title"},
        {"Title:Volume:File", 1, "Volume"},
        {"Title:Volume:File", 2, "File"},
        {"Title:Volume:File", 3, ""},
        {"a::b", 1, ""},
        {"a::b", 2, "b"},
        {"no separator", 0, "no separator"},
        {"no separator", 1, ""},
        {"", 0, ""},
        {"trailing:", 1, ""},
    };
    for (const Field& f : fields) EXPECT_EQ(GetField(f.text, ':', f.index), f.expected) << f.text << " #" << f.index;

    EXPECT_EQ(EnsureTrailingChar("", '\\'), "\\");
    EXPECT_EQ(EnsureTrailingChar("a\\", '\\'), "a\\");
    // Only the requested character is compared: a slash at the end does not count as the backslash
    // asked for, so both end up in the text.
    EXPECT_EQ(EnsureTrailingChar("a/", '\\'), "a/\\");
    EXPECT_EQ(ReplaceChar("a.b.c", '.', '_'), "a_b_c");
}

TEST(PathHelpersTest, IsPathUnderIgnoresCaseAndSeparatorKind)
{
    struct Case {
        const char* path;
        const char* folder;
        bool strict;
        bool expected;
    };
    // Strict excludes the folder itself, with or without its trailing separator. The match must
    // end at a separator, which is why "EmberfallTwo" is not under "Emberfall", and an empty
    // folder contains nothing.
    const Case cases[] = {
        {"\\Games\\Emberfall\\Data", "\\games\\EMBERFALL", false, true},
        {"/Games/Emberfall/Data", "\\Games\\Emberfall\\", false, true},
        {"\\Games\\Emberfall\\", "\\Games\\Emberfall", false, true},
        {"\\Games\\Emberfall\\", "\\Games\\Emberfall", true, false},
        {"\\Games\\Emberfall\\x", "\\Games\\Emberfall", true, true},
        {"\\Games\\EmberfallTwo", "\\Games\\Emberfall", false, false},
        {"\\Games", "\\Games\\Emberfall", false, false},
        {"\\anything", "", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPathUnder(c.path, c.folder, c.strict), c.expected) << c.path << " in " << c.folder;
}

TEST(PathHelpersTest, SystemFoldersAreFoundAfterNormalising)
{
    TempDir temp;
    // Gives a path that is spelled as a temporary one but leads into /etc, so the check has to
    // follow links and not just compare text.
    ASSERT_EQ(symlink("/etc", temp.Join("etc-link").c_str()), 0);
    struct Case {
        std::string path;
        bool expected;
    };
    // Parent steps are resolved before the comparison: "/home/me/../../proc/self" becomes
    // "/proc/self". Names count only directly below the root, so "/home/me/usr/x" is not a system
    // path, and neither are the root itself and an empty path.
    const Case cases[] = {
        {"\\System\\Library\\x", true},
        {"/system/x", true},
        {"\\Users\\me\\..\\..\\System\\x", true},
        {"/usr/local/games", true},
        {"/USR/share", true},
        {"/lib64/x", true},
        {"/etc", true},
        {"/home/me/../../proc/self", true},
        {"/run/x", true},
        {temp.Join("etc-link/Emberfall"), true},
        {"/home/me/usr/x", false},
        {"/Users/me/System/x", false},
        {temp.Join("Emberfall"), false},
        {"/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsInSystemFolder(c.path), c.expected) << c.path;
}

TEST(PathHelpersTest, NearestExistingFolderNeverGoesAboveTheRoot)
{
    TempDir temp;
    temp.MakeFolder("a/b");
    struct Case {
        std::string path;
        std::string expected;
    };
    // A folder that exists comes back exactly as written, with or without its trailing separator.
    // Otherwise parts are removed from the end until a folder exists, and the result ends with a
    // separator: "a/b/c/d/e.txt" loses three parts and gives "a/b/".
    const Case cases[] = {
        {temp.Join("a/b"), temp.Join("a/b")},
        {temp.Join("a/b/"), temp.Join("a/b/")},
        {temp.Join("a/b/c/d/e.txt"), temp.Join("a/b/")},
        {temp.Join("a/x"), temp.Join("a/")},
        {"/no-such-folder-anywhere/x/y", "/"},
        {"/no-such-folder-anywhere", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(NearestExistingFolder(c.path), c.expected) << c.path;
}

TEST(PathHelpersTest, VolumeRoots)
{
    EXPECT_EQ(GetVolumeRoot("/Games/Emberfall"), "/");
    EXPECT_EQ(GetVolumeRoot("/Volumes/Disc/Data/x"), "/Volumes/Disc/");
    // The name after /Volumes belongs to the root, and the closing slash is added when the path
    // has none. Relative and empty paths have no root to report.
    EXPECT_EQ(GetVolumeRoot("/Volumes/Disc"), "/Volumes/Disc/");
    EXPECT_EQ(GetVolumeRoot("Data/x"), "<unknown>");
    EXPECT_EQ(GetVolumeRoot(""), "<unknown>");
}

// The table is shared by the whole test program, so it is cleared again for tests that expect
// missing names. The values contain spaces that the names lack, which shows that the table's text
// was used.
class SizeTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetLocalizationTable().SetSymbol("%.1fMB", "%.1f MB");
        GetLocalizationTable().SetSymbol("%.1fGB", "%.1f GB");
        GetLocalizationTable().SetSymbol("DiskHas%sButNeeds%sToInstall%s", "%s has %s but needs %s");
    }
    void TearDown() override { GetLocalizationTable().Clear(); }
};

TEST_F(SizeTextTest, MegabytesBelowOneGibibyteAndGigabytesFromIt)
{
    struct Case {
        uint64_t bytes;
        bool dash;
        const char* expected;
    };
    // Units are binary and the switch is made on the byte count, not on the rounded text:
    // 1073741823 is one byte short of 2^30 and so prints as "1024.0 MB". The dash replaces only a
    // size of zero.
    const Case cases[] = {
        {0, true, "--"},
        {0, false, "0.0 MB"},
        {1048576, true, "1.0 MB"},
        {1073741823, false, "1024.0 MB"},
        {1073741824, false, "1.0 GB"},
        {UINT64_C(5) << 40, false, "5120.0 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatSize(c.bytes, c.dash), c.expected) << c.bytes;
}

TEST_F(SizeTextTest, FreeSpaceIsCheckedOnTheNearestExistingFolder)
{
    TempDir temp;
    // None of these folders exists, so the free space has to be taken from the temporary folder
    // above them.
    const std::string missing = ToInternalPath(temp.Join("not/yet/made"));
    EXPECT_EQ(CheckFreeSpace(missing, "Disk", "{DiskHas%sButNeeds%sToInstall%s}", 0).code, kResultSuccess);

    const OpResult full = CheckFreeSpace(missing, "Disk", "{DiskHas%sButNeeds%sToInstall%s}", UINT64_MAX);
    EXPECT_EQ(full.code, kResultError);
    EXPECT_EQ(full.message.rfind("Disk has ", 0), 0u) << full.message;
    // UINT64_MAX is practically 2^64, and divided by 2^30 that gives 2^34, or 17179869184. Only
    // the start and end of the message are compared, because the free space in the middle differs
    // between machines.
    const std::string needed = " but needs 17179869184.0 GB";
    ASSERT_GT(full.message.size(), needed.size());
    EXPECT_EQ(full.message.substr(full.message.size() - needed.size()), needed);
}

TEST(PathHelpersTest, ArchiveNamesForMessages)
{
    TempDir temp;
    IOUnit* unit = IOFileUnit::Create(temp.Join("Patch.KEG").c_str(), 0x407);
    ASSERT_NE(unit, nullptr);
    KFileArchiveHandle named = nullptr;
    ASSERT_TRUE(KFileCreateArchiveUnit(unit, temp.Join("Patch.KEG").c_str(), 0, 0, &named));
    // Gives up the test's own reference while the archive is still open; the archive goes on
    // answering until it is closed below.
    IOUnit::Release(unit);
    EXPECT_EQ(GetArchiveDisplayName(named), temp.Join("Patch.KEG"));
    ASSERT_TRUE(KFileCloseArchive(named));

    // A folder standing for an archive has no name of its own.
    temp.MakeFolder("Folder");
    KFileArchiveHandle unnamed = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("Folder").c_str(), 1000, 0, &unnamed));
    EXPECT_EQ(GetArchiveDisplayName(unnamed), "<unknown>");
    ASSERT_TRUE(KFileCloseArchive(unnamed));

    // A closed handle is still a handle, but one without a name to find, whereas null stands for
    // any archive.
    EXPECT_EQ(GetArchiveDisplayName(named), "<unknown>");
    EXPECT_EQ(GetArchiveDisplayName(nullptr), "<any>");
}

TEST(KeywordTableTest, FirstValueStaysAndKeywordsAreCaseSensitive)
{
    // The row with the null keyword ends the table, so "after" behind it is not taken in. For
    // "file" the first value, 1, wins over the later 9, and Add follows the same rule for
    // "folder".
    const KeywordTable::Entry rows[] = {{"file", 1}, {"folder", 2}, {"file", 9}, {nullptr, 0}, {"after", 5}};
    KeywordTable table(rows);
    table.Add("folder", 7);
    table.Add("Folder", 3);

    struct Case {
        const char* keyword;
        bool found;
        uint32_t value;
    };
    const Case cases[] = {
        {"file", true, 1},  {"folder", true, 2}, {"Folder", true, 3},
        {"FILE", false, 0}, {"after", false, 0}, {"", false, 0},
    };
    for (const Case& c : cases) {
        // A value no row uses, which shows that a failed lookup leaves the output untouched.
        uint32_t value = 12345;
        EXPECT_EQ(table.Lookup(c.keyword, &value), c.found) << c.keyword;
        EXPECT_EQ(value, c.found ? c.value : 12345u) << c.keyword;
    }
    KeywordTable empty;
    EXPECT_FALSE(empty.Lookup("file", nullptr));
}

}  // namespace
