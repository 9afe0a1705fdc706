/*
 * Checks how TextReader splits a buffer into lines and words. ReadLine takes the text up to a line
 * end and consumes that end; ReadWord stops earlier, at white space or NUL, so a word followed by
 * a line reads a key and its value. The reader can also take over a byte array and keep it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/TextReader.h"

namespace {

// AtEnd is asked before each read, so an empty text gives no lines and a line end at the very end
// adds no empty line after it.
std::vector<std::string> AllLines(const std::string& text)
{
    TextReader reader;
    reader.SetBuffer(text.data(), text.size());
    std::vector<std::string> lines;
    while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
    return lines;
}

// Each line end is CR LF, a lone CR or a lone LF; exactly one is taken per line.
TEST(TextReaderTest, LineEnds)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // In "one\r\r\ntwo" the first CR ends "one" and the CR LF after it ends an empty line. The NUL
    // row passes explicit lengths, 7 with the LF and 6 without, because a plain literal would be
    // cut at the NUL.
    const Case cases[] = {
        {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
        {"CR", "one\rtwo\r", {"one", "two"}},
        {"LF", "one\ntwo\n", {"one", "two"}},
        {"mixed", "one\r\ntwo\rthree\nfour", {"one", "two", "three", "four"}},
        {"LF CR is two ends", "one\n\rtwo", {"one", "", "two"}},
        {"CR CR LF is two ends", "one\r\r\ntwo", {"one", "", "two"}},
        {"empty lines", "\r\n\n\r", {"", "", ""}},
        {"no end on the last line", "last", {"last"}},
        {"nothing", "", {}},
        {"NUL and blanks belong to the line", std::string(" a\0b\t \n", 7), {std::string(" a\0b\t ", 6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AllLines(c.text), c.lines);
    }
}

// A word ends at any white space or NUL; only blanks, tabs and NULs after it are skipped, so a line
// end is left for ReadLine.
TEST(TextReaderTest, WordsThenTheRestOfTheLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::string word;
        std::string rest;
    };
    const Case cases[] = {
        {"blanks", "key   value here\r\nnext", "key", "value here"},
        {"tab, NUL and blank", std::string("key\t\0 value", 11), "key", "value"},
        {"line end right after", "key\r\nnext", "key", ""},
        {"vertical tab ends but is not skipped", "key\vvalue", "key", "\vvalue"},
        {"form feed ends but is not skipped", "key\fvalue", "key", "\fvalue"},
        {"on white space: empty word", "\t  value", "", "value"},
        {"word to the end", "key", "key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextReader reader;
        reader.SetBuffer(c.text.data(), c.text.size());
        EXPECT_EQ(reader.ReadWord(), c.word);
        // For "key\r\nnext" this must give an empty line and not "next", since ReadWord left the
        // line end in place.
        EXPECT_EQ(reader.ReadLine(), c.rest);
    }
}

TEST(TextReaderTest, OwnedBytesOutliveTheirSource)
{
    TextReader reader;
    {
        const char text[] = "Language=deDE\r\nCountry=DE";
        Tarnwick::ByteArray bytes;
        bytes.SetSize(sizeof text - 1);
        std::memcpy(bytes.data, text, bytes.size);
        // The array and the literal go at the end of this block, so the reads below depend on the
        // reader holding the bytes itself; the moved-from array is left with size 0.
        reader.SetOwnedBuffer(std::move(bytes));
        EXPECT_EQ(bytes.size, 0u);
    }
    EXPECT_EQ(reader.ReadLine(), "Language=deDE");
    EXPECT_EQ(reader.ReadLine(), "Country=DE");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadWord(), "");
}

}  // namespace
