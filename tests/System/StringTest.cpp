/*
 * Checks the string routines mostly against tables: a row gives the input, the buffer size and the
 * text and return value that must come out. Where cutting matters, the destination is a
 * GuardedBuffer, so a test first compares the text and then checks that the guards round the
 * buffer are intact. For Copy, Append, ReplaceAll and Format the size is the whole capacity with
 * the terminator in it, so at most size - 1 characters are kept.
 */
#include "Source/System/String/String.h"

#include "Source/System/Memory/Memory.h"

#include "fixtures/GuardedBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace String = Tarnwick::String;

using TarnwickTest::GuardedBuffer;

// Copy returns the number of characters it stored, not the length of the source: ten digits into a
// size of 10 leave room for nine, so 9 comes back.
TEST(String, CopyCutsAndAlwaysTerminates)
{
    struct Case {
        const char* source;
        size_t size;
        const char* expected;
        size_t returned;
    };
    const Case cases[] = {
        {"0123456789", 5, "0123", 4},
        {"0123456789", 11, "0123456789", 10},
        {"0123456789", 10, "012345678", 9},
        {"abc", 1, "", 0},
        {"", 8, "", 0},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.size);
        EXPECT_EQ(String::Copy(buffer.Destination(), c.source, c.size), c.returned) << c.source << " " << c.size;
        EXPECT_STREQ(buffer.Destination(), c.expected);
        EXPECT_TRUE(buffer.GuardsIntact());
    }
    // A size of 0 has no room even for the terminator, so nothing may be written and there is no
    // text to compare.
    GuardedBuffer none(0);
    EXPECT_EQ(String::Copy(none.Destination(), "abc", 0), 0u);
    EXPECT_TRUE(none.GuardsIntact());
}

// The size given to Append is the whole buffer, not the room left in it. With "ab" in a buffer of
// 5, two more characters fit before the terminator, so adding "cdef" gives "abcd" and returns 4.
TEST(String, AppendStopsAtTheBufferAndRefusesUnterminatedText)
{
    struct Case {
        const char* start;
        const char* source;
        size_t size;
        const char* expected;
        size_t returned;
    };
    const Case cases[] = {
        {"ab", "cdef", 5, "abcd", 4}, {"ab", "cd", 5, "abcd", 4},  {"ab", "c", 5, "abc", 3},
        {"", "xyz", 3, "xy", 2},      {"abcd", "e", 5, "abcd", 4},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.size);
        // This copy is unbounded, so a new row's start text must fit its size; "abcd" in 5 already
        // fills it.
        std::strcpy(buffer.Destination(), c.start);
        EXPECT_EQ(String::Append(buffer.Destination(), c.source, c.size), c.returned) << c.start << "+" << c.source;
        EXPECT_STREQ(buffer.Destination(), c.expected);
        EXPECT_TRUE(buffer.GuardsIntact());
    }
    // No NUL within the size: nothing appended, the size returned.
    GuardedBuffer full(6, 'z');
    EXPECT_EQ(String::Append(full.Destination(), "more", 6), 6u);
    // No terminator is in the buffer, so the text is taken by its length; a string comparison
    // would read on past the end.
    EXPECT_EQ(std::string(full.Destination(), 6), "zzzzzz");
    EXPECT_TRUE(full.GuardsIntact());
}

TEST(String, MemCopyHandlesOverlapBothWays)
{
    char forward[] = "abcdefgh";
    // The destination starts inside the source. Copying front to back would read bytes already
    // overwritten and give "abababah".
    String::MemCopy(forward + 2, forward, 5);
    EXPECT_STREQ(forward, "ababcdeh");
    char backward[] = "abcdefgh";
    // Here the destination lies before the source, and copying back to front would be the wrong
    // order, giving "gfgfgfgh".
    String::MemCopy(backward, backward + 2, 5);
    EXPECT_STREQ(backward, "cdefgfgh");
    char fill[5] = "abcd";
    // The count comes before the fill byte, the other way round from memset.
    String::MemFill(fill + 1, 2, '-');
    EXPECT_STREQ(fill, "a--d");
}

TEST(String, DuplicateMakesAHeapCopy)
{
    const char* text = "copy me";
    char* copy = String::DuplicateDefault(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    // The copy belongs to the caller, who gives it back through the Memory routines.
    Tarnwick::Memory::FreeSimple(copy);
    // Null in gives null out, not an empty copy.
    EXPECT_EQ(String::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
}

TEST(String, Comparisons)
{
    EXPECT_TRUE(String::Equal("abc", "abc"));
    EXPECT_FALSE(String::Equal("abc", "abC"));
    EXPECT_FALSE(String::Equal("abc", "abcd"));
    EXPECT_TRUE(String::EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(String::EqualN("abcX", "abcY", 4));
    // The count is only an upper limit: both strings end after two characters, and the comparison
    // ends there with them.
    EXPECT_TRUE(String::EqualN("ab", "ab", 10));
    EXPECT_TRUE(String::EqualI("Data\\Sound", "DATA\\sound"));
    EXPECT_FALSE(String::EqualI("abc", "abd"));
    EXPECT_FALSE(String::EqualI("abc", "ab"));
    EXPECT_TRUE(String::EqualNI("ABCx", "abcy", 3));
    EXPECT_FALSE(String::EqualNI("ABCx", "abcy", 4));
    // Only ASCII letters fold; other bytes compare as they are.
    EXPECT_FALSE(String::EqualI("\xC3\xA9", "\xC3\x89"));
    // "[" (0x5B) and "{" (0x7B) differ by 0x20, just as "A" and "a" do, so folding by that bit
    // without checking for a letter would make them equal.
    EXPECT_FALSE(String::EqualI("[", "{"));

    EXPECT_EQ(String::CompareI("Key", "kEY"), 0);
    // By raw bytes "B" (0x42) would come before "a" (0x61); folding puts them in alphabetical
    // order.
    EXPECT_LT(String::CompareI("a", "B"), 0);
    EXPECT_GT(String::CompareI("b", "A"), 0);
    EXPECT_LT(String::CompareI("ab", "abc"), 0);
    // A folder sorts before the paths inside it.
    EXPECT_LT(String::CompareI("Data", "data\\x"), 0);
    // Bytes above 0x7F sort after ASCII, as unsigned bytes.
    EXPECT_LT(String::CompareI("z", "\xC3"), 0);
    // Letters compare by their lower-case forms: "_" (0x5F) sorts before "a" (0x61), even against "A".
    EXPECT_LT(String::CompareI("_", "A"), 0);
}

TEST(String, SearchesStopAtTheCountOrTheTerminator)
{
    const char* text = "a/b\\c/d\\e";
    EXPECT_EQ(String::FindCharConst(text, '/', 100), text + 1);
    EXPECT_EQ(String::FindCharConst(text, '/', 1), nullptr);
    EXPECT_EQ(String::FindCharConst(text, 'z', 100), nullptr);
    // Unlike strchr, a search for the terminator itself finds nothing.
    EXPECT_EQ(String::FindCharConst(text, '\0', 100), nullptr);
    EXPECT_EQ(String::FindLastCharConst(text, '/', 100), text + 5);
    // A count of 5 covers indexes 0 to 4, which leaves out the slash at index 5.
    EXPECT_EQ(String::FindLastCharConst(text, '/', 5), text + 1);
    // The last separator of either kind.
    EXPECT_EQ(String::FindLastSeparator(text, 100), text + 7);
    EXPECT_EQ(String::FindLastSeparator(text, 7), text + 5);
    EXPECT_EQ(String::FindLastSeparator("abc", 100), nullptr);
    // The count never lets a search run past the terminator.
    const char shortText[] = {'a', '\0', '/', '/'};
    EXPECT_EQ(String::FindLastSeparator(shortText, sizeof shortText), nullptr);

    char writable[] = "x.y.z";
    char* dot = String::FindLastChar(writable, '.', sizeof writable);
    ASSERT_EQ(dot, writable + 3);
    *dot = '\0';
    EXPECT_EQ(String::FindChar(writable, '.', sizeof writable), writable + 1);
}

// ReplaceAll returns either the source or the destination, so callers must read the returned
// pointer and not assume the buffer was filled. Matches are taken from the left without overlap:
// "aaa" with "aa" turned into "b" gives "ba".
TEST(String, ReplaceAll)
{
    char out[64];
    const char* source = "no needle here";
    // Absent needle: the source itself comes back and the destination is not touched.
    std::strcpy(out, "untouched");
    EXPECT_EQ(String::ReplaceAll(source, out, sizeof out, "%I64", "%ll"), source);
    EXPECT_STREQ(out, "untouched");
    // An empty needle counts as absent, though it could be said to match everywhere.
    EXPECT_EQ(String::ReplaceAll(source, out, sizeof out, "", "x"), source);

    struct Case {
        const char* source;
        size_t size;
        const char* needle;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"%I64d and %I64u", 64, "%I64", "%ll", "%lld and %llu"},
        {"aXbXc", 64, "X", "<>", "a<>b<>c"},
        {"XX", 64, "X", "", ""},
        {"abab", 64, "ab", "ba", "baba"},
        {"aaa", 64, "aa", "b", "ba"},
        // Cut inside a replacement, inside the text before it, and in the tail.
        {"aXb", 4, "X", "123", "a12"},
        {"abcdX", 4, "X", "1", "abc"},
        {"Xabcdef", 5, "X", "1", "1abc"},
        {"aXb", 1, "X", "1", ""},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.size);
        const char* result = String::ReplaceAll(c.source, buffer.Destination(), c.size, c.needle, c.replacement);
        EXPECT_EQ(result, buffer.Destination()) << c.source;
        EXPECT_STREQ(result, c.expected) << c.source;
        EXPECT_TRUE(buffer.GuardsIntact()) << c.source;
    }
}

TEST(String, FormatRewritesTheSixtyFourBitLength)
{
    char out[128];
    // Formats are taken from variables, as the installer takes them from its tables.
    const char* format = "%I64d|%I64u|%I64x|%s";
    // The casts matter because variable arguments are not converted to suit the format. The length
    // is 11 + 20 + 9 + 3 characters and three bars, 46.
    EXPECT_EQ(String::Format(out, sizeof out, format, static_cast<long long>(-5000000000LL),
                             static_cast<unsigned long long>(UINT64_MAX),
                             static_cast<unsigned long long>(0x123456789ULL), "end"),
              46);
    EXPECT_STREQ(out, "-5000000000|18446744073709551615|123456789|end");
    // Numbered arguments must survive the rewriting: the second argument is printed first.
    const char* positional = "%2$s-%1$lld";
    String::Format(out, sizeof out, positional, 7LL, "x");
    EXPECT_STREQ(out, "x-7");
    String::Format(out, sizeof out, "%lld%%", 42LL);
    EXPECT_STREQ(out, "42%");
}

TEST(String, FormatCutsToTheBufferAndReturnsTheFullLength)
{
    const std::string longText(2000, 'q');
    char out1k[1024 + 16];
    std::memset(out1k, '\x7F', sizeof out1k);
    EXPECT_EQ(String::Format1K(out1k, "%s", longText.c_str()), 2000);
    EXPECT_EQ(std::strlen(out1k), 1023u);
    // The bytes after the first 1024 were preset, so a terminator written one place too far would
    // show here.
    EXPECT_EQ(out1k[1024], '\x7F');

    const std::string longer(9000, 'r');
    std::string out8k(8192 + 16, '\x7F');
    EXPECT_EQ(String::Format8K(&out8k[0], "%s!", longer.c_str()), 9001);
    EXPECT_EQ(std::strlen(out8k.c_str()), 8191u);
    EXPECT_EQ(out8k[8192], '\x7F');

    GuardedBuffer one(1);
    EXPECT_EQ(String::Format(one.Destination(), 1, "%d", 12345), 5);
    EXPECT_STREQ(one.Destination(), "");
    EXPECT_TRUE(one.GuardsIntact());
    GuardedBuffer none(0);
    // With no room at all the full length is still counted and returned.
    EXPECT_EQ(String::Format(none.Destination(), 0, "%d", 12345), 5);
    EXPECT_TRUE(none.GuardsIntact());
}

TEST(String, FormatLongerThanTheScratchBufferKeepsItsConversions)
{
    // The rewrite is never cut: a cut format could end inside a conversion.
    std::string format(3000, '.');
    format += "%I64d";
    std::string out(4096, '\0');
    const int length = String::Format(&out[0], out.size(), format.c_str(), 123456789012LL);
    // 3000 dots and twelve digits.
    EXPECT_EQ(length, 3012);
    EXPECT_EQ(std::string(out.c_str()).substr(3000), "123456789012");
}
