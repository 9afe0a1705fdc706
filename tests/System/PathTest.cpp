/*
 * Checks the path string functions against tables of inputs and expected results: finding the name
 * and extension, splitting, joining and rewriting separators. The functions that write get a
 * GuardedBuffer of just the size passed to them, and the guards are checked after the call along
 * with the text. Sizes count the terminator, and a boolean result tells whether everything fitted;
 * a cut result must still be a terminated string. Calls in place and with null arguments follow
 * the tables.
 */
#include "Source/System/Path/Path.h"

#include "fixtures/GuardedBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Path = Tarnwick::Path;

using TarnwickTest::GuardedBuffer;

TEST(Path, FindsTheFileNameAndTheExtension)
{
    struct Case {
        const char* path;
        const char* fileName;
        const char* extension;
    };
    // Both separators end a folder, and the last dot of the last component starts the extension.
    // So "file.tar.gz" gives "gz" and ".profile" gives "profile", but "a.b\\c" gives none because
    // its dot lies in the folder part.
    const Case cases[] = {
        {"dir/file.tar.gz", "file.tar.gz", "gz"}, {"a.b\\c", "c", ""},  {"a\\b/.profile", ".profile", "profile"},
        {"Data\\Sound\\a.ogg", "a.ogg", "ogg"},   {"name", "name", ""}, {"folder/", "", ""},
        {"trailing.", "trailing.", ""},           {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Path::FindFileName(c.path), c.fileName) << c.path;
        EXPECT_STREQ(Path::FindLastComponent(c.path), c.fileName) << c.path;
        EXPECT_STREQ(Path::FindExtension(c.path), c.extension) << c.path;
    }
    char writable[] = "x/y.txt";
    char* extension = Path::FindExtensionNonConst(writable);
    EXPECT_EQ(extension, writable + 4);
    std::strcpy(extension, "wav");
    EXPECT_STREQ(writable, "x/y.wav");
    // An empty extension is the terminator itself, so a caller can append one there.
    const char* none = "x/y";
    // Compares addresses, not text: a pointer to some other empty string would pass a text
    // comparison but could not be appended to.
    EXPECT_EQ(Path::FindExtension(none), none + 3);
}

TEST(Path, SplitCopiesBothPartsCutToTheirBuffers)
{
    struct Case {
        const char* path;
        size_t folderSize;
        size_t fileSize;
        const char* folder;
        const char* file;
        bool whole;
    };
    // The folder keeps its final separator. In the fourth row size 6 holds "long/" and the
    // terminator, and size 3 holds "na", so both parts are cut on their own.
    const Case cases[] = {
        {"a/b\\c.txt", 64, 64, "a/b\\", "c.txt", true},
        {"bare", 64, 64, "", "bare", true},
        {"/", 64, 64, "/", "", true},
        {"long/folder/name", 6, 3, "long/", "na", false},
        {"x/y", 1, 1, "", "", false},
    };
    for (const Case& c : cases) {
        GuardedBuffer folder(c.folderSize), file(c.fileSize);
        EXPECT_EQ(Path::Split(c.path, folder.Destination(), c.folderSize, file.Destination(), c.fileSize), c.whole)
            << c.path;
        EXPECT_STREQ(folder.Destination(), c.folder) << c.path;
        EXPECT_STREQ(file.Destination(), c.file) << c.path;
        EXPECT_TRUE(folder.GuardsIntact() && file.GuardsIntact()) << c.path;
    }
    char file[16];
    // A null folder buffer means that part is not wanted, and dropping it does not count as a cut.
    EXPECT_TRUE(Path::Split("a/b", nullptr, 0, file, sizeof file));
    EXPECT_STREQ(file, "b");
    // In place into the folder buffer.
    char path[] = "dir/sub/name";
    // The terminator of "dir/sub/" lands on index 8, the 'n' of "name", so the name has to be
    // copied before the folder is ended.
    EXPECT_TRUE(Path::Split(path, path, sizeof path, file, sizeof file));
    EXPECT_STREQ(path, "dir/sub/");
    EXPECT_STREQ(file, "name");
}

TEST(Path, AddTrailingSeparator)
{
    struct Case {
        const char* path;
        size_t size;
        char separator;
        const char* expected;
        bool whole;
    };
    // Separator 0 leaves the choice to the function: the style already in the path, or a slash if
    // it has none. "abc" needs five bytes with its separator; with four the 'c' gives way, and
    // with one only the terminator fits.
    const Case cases[] = {
        {"x\\y", 16, 0, "x\\y\\", true},
        {"x/y", 16, 0, "x/y/", true},
        {"xy", 16, 0, "xy/", true},
        {"", 16, 0, "/", true},
        {"", 16, '\\', "\\", true},
        {"x/y/", 16, 0, "x/y/", true},
        // Ends in the other separator: that byte is replaced.
        {"x/y\\", 16, '/', "x/y/", true},
        {"a\\b/", 16, '\\', "a\\b\\", true},
        // A full buffer: the separator takes the place of the last byte.
        {"/a/dataX", 9, 0, "/a/data/", false},
        {"abc", 4, '/', "ab/", false},
        {"abc", 5, '/', "abc/", true},
        {"abc", 1, '/', "", false},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.size, '#', c.path);
        EXPECT_EQ(Path::AddTrailingSeparator(buffer.Destination(), c.size, c.separator), c.whole) << c.path;
        EXPECT_STREQ(buffer.Destination(), c.expected) << c.path << " " << c.size;
        EXPECT_TRUE(buffer.GuardsIntact()) << c.path;
    }
    // A path that is not terminated within its buffer is cut to it first.
    GuardedBuffer unterminated(4);
    // Fills all four bytes and leaves no terminator, which a string copy would have written past
    // the end.
    std::memcpy(unterminated.Destination(), "abcd", 4);
    EXPECT_FALSE(Path::AddTrailingSeparator(unterminated.Destination(), 4, '/'));
    EXPECT_STREQ(unterminated.Destination(), "ab/");
    EXPECT_TRUE(unterminated.GuardsIntact());
    // Its separator is chosen from the bytes inside the buffer, never from what lies after it.
    char spill[] = "abcd\\";
    // The size ends just before the backslash at index 4. Taking the style from that byte would
    // give "ab\\" instead of "ab/".
    EXPECT_FALSE(Path::AddTrailingSeparator(spill, 4, 0));
    EXPECT_STREQ(spill, "ab/");
    EXPECT_EQ(spill[4], '\\');
}

TEST(Path, CombineJoinsAndNormalises)
{
    struct Case {
        const char* base;
        const char* relative;
        size_t size;
        const char* expected;
        bool whole;
    };
    // The first separator found sets the style for the whole result, and separators leading the
    // relative part are dropped. An empty base adds none of its own, so "\\C\\D" becomes "C\\D".
    // With size 5, "ABCDEFG" is cut to "ABC" to keep room for the slash.
    const Case cases[] = {
        {"A/B", "\\\\C\\D", 64, "A/B/C/D", true},
        {"A\\B", "C/D", 64, "A\\B\\C\\D", true},
        {"A/B/", "C", 64, "A/B/C", true},
        {"A/B\\", "C", 64, "A/B/C", true},
        {"", "\\C\\D", 64, "C\\D", true},
        {"base", "", 64, "base/", true},
        {"C:\\x", "y/z", 64, "C:\\x\\y\\z", true},
        // What does not fit is cut, and the result is still terminated.
        {"A/B", "CDEFG", 7, "A/B/CD", false},
        {"ABCDEFG", "x", 5, "ABC/", false},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.size);
        EXPECT_EQ(Path::Combine(buffer.Destination(), c.size, c.base, c.relative), c.whole)
            << c.base << " + " << c.relative;
        EXPECT_STREQ(buffer.Destination(), c.expected) << c.base << " + " << c.relative;
        EXPECT_TRUE(buffer.GuardsIntact());
    }
    // The base may be the destination itself.
    char path[32] = "Folder";
    EXPECT_TRUE(Path::Combine(path, sizeof path, path, "name.txt"));
    EXPECT_STREQ(path, "Folder/name.txt");
    char nothing[8];
    // A null relative part acts like an empty one: the base still gets its separator.
    EXPECT_TRUE(Path::Combine(nothing, sizeof nothing, "a", nullptr));
    EXPECT_STREQ(nothing, "a/");
}

TEST(Path, ConversionsRewriteSeparatorsAndCut)
{
    struct Case {
        // The conversions share one signature, so each row can name the function it tests.
        bool (*convert)(const char*, char*, size_t);
        const char* source;
        size_t size;
        const char* expected;
        bool whole;
    };
    // Normalize differs from the others in taking its style from the path: "C:\\x/y" turns to
    // backslashes and "a/b\\c" to slashes.
    const Case cases[] = {
        {Path::ToPosixPath, "a\\b/c\\", 64, "a/b/c/", true},
        {Path::ToForwardSlashes, "\\\\x", 64, "//x", true},
        {Path::ToBackslashes, "a/b\\c/", 64, "a\\b\\c\\", true},
        {Path::Normalize, "C:\\x/y", 64, "C:\\x\\y", true},
        {Path::Normalize, "a/b\\c", 64, "a/b/c", true},
        {Path::Normalize, "plain", 64, "plain", true},
        {Path::ToPosixPath, "0123456789", 5, "0123", false},
        {Path::ToBackslashes, "a/b/c", 5, "a\\b\\", false},
        {Path::ToPosixPath, "abc", 1, "", false},
        {Path::ToPosixPath, "", 1, "", true},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.size);
        EXPECT_EQ(c.convert(c.source, buffer.Destination(), c.size), c.whole) << c.source;
        EXPECT_STREQ(buffer.Destination(), c.expected) << c.source;
        EXPECT_TRUE(buffer.GuardsIntact()) << c.source;
    }
    // In place.
    char path[] = "Data\\Sound/x";
    EXPECT_TRUE(Path::ToPosixPath(path, path, sizeof path));
    EXPECT_STREQ(path, "Data/Sound/x");
    // The path is "Data/Sound/x" by now; five bytes hold "Data" and the terminator.
    EXPECT_FALSE(Path::Normalize(path, path, 5));
    EXPECT_STREQ(path, "Data");
}
