/*
 * Exercises the symbol tables, which replace names in braces with values, and the text reader they
 * are loaded from. The table kinds differ in what a missing name becomes. A working map sits over
 * a persistent one: SetSymbol and ReadTable fill both, SetWorkingSymbol changes the first alone,
 * and RestorePersistent brings the second back. Tables are read from text through a TextReader and
 * written line by line to a LineSink, whose bytes can be fed to ReadText again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TextReader.h"

namespace {

// A line sink with the writer's interface: each line followed by CR LF, as BufferedFileWriter writes.
struct LineSink {
    std::string bytes;
    int failAt = -1;  // index of a line whose write fails
    int lines = 0;
    OpResult WriteLine(const std::string& line)
    {
        // The index is compared before it is counted up: failAt 0 fails the first line and -1
        // none. A failed line adds no bytes but is still counted, which lets a test see that
        // writing went on.
        if (lines++ == failAt) return OpResult(kResultError, "write failed");
        bytes += line + "\r\n";
        return OpResult();
    }
};

OpResult ReadText(SymbolTable& table, const std::string& text)
{
    TextReader reader;
    reader.SetBuffer(text.data(), text.size());
    return table.ReadTable(reader);
}

// Each kind of table, with what a missing name becomes.
TEST(SymbolTableTest, SubstitutionAndMissingNamesPerTableKind)
{
    struct Case {
        const char* kind;
        const char* text;
        const char* expected;
    };
    // A name runs from "{" to the next "}", whatever is between. In "{A} { {A}" the first name
    // gives "x", then the second "{" opens the name " {A", which is missing and stays as written.
    // The localization table turns the missing "y {A" into "<y {A>", the product table drops
    // {Other}, and the archive table puts a question mark.
    const Case cases[] = {
        {"global", "{A}{B}", "xy"},
        {"global", "{Ref}", "{B}"},  // inserted values are not expanded again
        {"global", "a{Nope}b{Nope}", "a{Nope}b{Nope}"},
        {"global", "{A} { {A}", "x { {A}"},          // the name runs to the first "}" after "{"
        {"global", "{A}{ open {B}", "x{ open {B}"},  // the name is " open {B": kept as written
        {"global", "{A} {unclosed", "x {unclosed"},  // no later "}": the pass ends
        {"global", "{}", "{}"},
        {"localization", "x{y {A}", "x<y {A>"},
        {"localization", "{A}{Gone}", "x<Gone>"},
        {"page", "{Gone}", "<Gone>"},
        {"product", "{ProductName}: {Other}.", "Tarnwick Updater: ."},
        {"archive", "{BootstrapPath}x", "?x"},
    };
    GlobalSymbolTable global;
    LocalizationTable localization;
    PageLocalizationTable page;
    ProductSymbolTable product;
    ArchivePathSymbolTable archive;
    SymbolTable* tables[] = {&global, &localization, &page, &product, &archive};
    for (SymbolTable* table : tables) {
        table->SetSymbol("A", "x");
        table->SetSymbol("B", "y");
        table->SetSymbol("Ref", "{B}");
    }
    // The return type is spelled out because the branches name different classes, from which no
    // common type could be deduced; the reference also keeps the table from being copied. A kind
    // that matches no branch means the archive table.
    auto pick = [&](const std::string& kind) -> SymbolTable& {
        if (kind == "global") return global;
        if (kind == "localization") return localization;
        if (kind == "page") return page;
        if (kind == "product") return product;
        return archive;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pick(c.kind).Substitute(c.text), c.expected) << c.kind << ": " << c.text;
    }
    // Until ProductName is set, the product table falls back on "Tarnwick Updater"; a set symbol
    // takes precedence.
    product.SetSymbol("ProductName", "Emberfall");
    EXPECT_EQ(product.Substitute("{ProductName}"), "Emberfall");
}

TEST(SymbolTableTest, GlobalTablePrintsOneLinePerMissingOccurrence)
{
    GlobalSymbolTable table;
    testing::internal::CaptureStdout();
    EXPECT_EQ(table.Substitute("{Nope} and {Nope}"), "{Nope} and {Nope}");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Missing symbol {Nope}! (SymbolTable::UnmappedSymbolSubstitution)\n"
              "Missing symbol {Nope}! (SymbolTable::UnmappedSymbolSubstitution)\n");
}

TEST(SymbolTableTest, WorkingSymbolsLastUntilRestorePersistent)
{
    GlobalSymbolTable table;
    table.SetSymbol("InternalArchive", "a.KEG");
    table.SetWorkingSymbol("ForceInstallPath", "\\Games\\");
    // The working value hides the persistent "a.KEG" without replacing it, so RestorePersistent
    // can bring it back and drop ForceInstallPath, which has no persistent value.
    table.SetWorkingSymbol("InternalArchive", "b.KEG");
    EXPECT_TRUE(table.HasSymbol("ForceInstallPath"));
    EXPECT_EQ(table.Substitute("{InternalArchive}"), "b.KEG");
    table.RestorePersistent();
    EXPECT_FALSE(table.HasSymbol("ForceInstallPath"));
    EXPECT_EQ(table.Substitute("{InternalArchive}"), "a.KEG");
    EXPECT_FALSE(table.HasSymbol("internalarchive"));  // names are case-sensitive
    table.Clear();
    EXPECT_FALSE(table.HasSymbol("InternalArchive"));
    // If Clear had emptied the working map alone, this call would bring InternalArchive back.
    table.RestorePersistent();
    EXPECT_FALSE(table.HasSymbol("InternalArchive"));
}

TEST(SymbolTableTest, ReadTableLineRules)
{
    LocalizationTable table;
    static const char kText[] = "Alpha one two \r\n"
                                "Alpha another\r\n"
                                "   Indented value\n"
                                "#Comment text\n"
                                "\n"
                                "KeyOnly\r\n"
                                "KeyBlank   \r"
                                "Tabbed\t \tvalue\twith tab\n"
                                "Nul\0\0after nul\n"
                                "LfCr value\n\r"
                                "Last no end";
    // sizeof less one drops the closing NUL but keeps the two inside the "Nul" line, where they
    // count as separators after the key.
    const OpResult result = ReadText(table, std::string(kText, sizeof kText - 1));
    // A repeated key is a warning and not a stop: the first value "one two " stays, with its
    // trailing blank, and the lines after it are still read.
    EXPECT_EQ(result.code, kResultWarning);
    EXPECT_EQ(result.message,
              "A symbol table contains multiple entries with the key \"Alpha\". (SymbolTable::ReadTable)");
    struct Expected {
        const char* key;
        const char* value;
    };
    const Expected expected[] = {
        {"Alpha", "one two "}, {"KeyOnly", ""},   {"KeyBlank", ""},   {"Tabbed", "value\twith tab"},
        {"Nul", "after nul"},  {"LfCr", "value"}, {"Last", "no end"},
    };
    for (const Expected& e : expected) {
        ASSERT_NE(table.FindSymbol(e.key), nullptr) << e.key;
        EXPECT_EQ(*table.FindSymbol(e.key), e.value) << e.key;
    }
    // A line that starts with a blank has an empty first word, so it defines nothing, whether
    // under its first visible word or under the empty name.
    EXPECT_FALSE(table.HasSymbol("Indented"));
    EXPECT_FALSE(table.HasSymbol("#Comment"));
    EXPECT_FALSE(table.HasSymbol(""));
    // ReadTable fills the persistent map too.
    table.SetWorkingSymbol("Alpha", "changed");
    table.RestorePersistent();
    EXPECT_EQ(*table.FindSymbol("Alpha"), "one two ");
}

TEST(SymbolTableTest, WriteTableWritesPaddedEscapedLines)
{
    GlobalSymbolTable table;
    const std::string longName(60, 'N');
    table.SetSymbol("Path", "C:\\Games\\<Emberfall> & \"Co\" 'x'");
    table.SetSymbol(longName, "v");
    LineSink sink;
    EXPECT_EQ(table.WriteTable(sink).code, kResultSuccess);
    // The map's order is its own: compare the set of lines.
    const std::string pathLine =
        "Path" + std::string(45, ' ') + " C:\\Games\\&lt;Emberfall&gt; &amp; &quot;Co&quot; 'x'\r\n";
    // Names are padded to 49 columns and one blank follows: "Path" gets 45 blanks of padding,
    // while a 60-character name gets none and is not cut.
    const std::string longLine = longName + " v\r\n";
    EXPECT_TRUE(sink.bytes == pathLine + longLine || sink.bytes == longLine + pathLine) << sink.bytes;
}

// What WriteTable writes, ReadTable reads back as the same table, byte for byte the second time.
TEST(SymbolTableTest, WriteThenReadRoundTrip)
{
    GlobalSymbolTable first;
    first.SetSymbol("InstallPath", "\\Applications\\Emberfall\\");
    first.SetSymbol("Empty", "");
    // ReadTable keeps blanks at the end of a line, so they survive; none of the values here holds
    // a character that WriteTable escapes.
    first.SetSymbol("Trailing", "ends in blanks  ");
    first.SetSymbol("Inner", "a {B} c\tq");
    // WriteTable writes the working values, so a symbol without a persistent value is saved too
    // and becomes persistent when read back.
    first.SetWorkingSymbol("Working", "only");
    LineSink written;
    ASSERT_EQ(first.WriteTable(written).code, kResultSuccess);

    GlobalSymbolTable second;
    ASSERT_EQ(ReadText(second, written.bytes).code, kResultSuccess);
    for (const char* name : {"InstallPath", "Empty", "Trailing", "Inner", "Working"}) {
        ASSERT_NE(second.FindSymbol(name), nullptr) << name;
        EXPECT_EQ(*second.FindSymbol(name), *first.FindSymbol(name)) << name;
    }
    LineSink rewritten;
    ASSERT_EQ(second.WriteTable(rewritten).code, kResultSuccess);
    // The order of lines is not fixed, so both outputs are cut into lines, CR LF included, and
    // sorted before they are compared.
    std::vector<std::string> a, b;
    for (const LineSink* sink : {&written, &rewritten}) {
        std::vector<std::string>& lines = sink == &written ? a : b;
        std::string::size_type at = 0, end;
        while ((end = sink->bytes.find("\r\n", at)) != std::string::npos) {
            lines.push_back(sink->bytes.substr(at, end - at + 2));
            at = end + 2;
        }
        std::sort(lines.begin(), lines.end());
    }
    EXPECT_EQ(a, b);
    // Two empty lists would also be equal; the count shows that five lines were really split off.
    EXPECT_EQ(a.size(), 5u);
}

// A line longer than the formatter's 1023 bytes is written whole: a cut would lose the value's end.
TEST(SymbolTableTest, LongValuesAreWrittenWhole)
{
    GlobalSymbolTable table;
    const std::string value(3000, 'v');
    table.SetSymbol("Long", value);
    LineSink sink;
    ASSERT_EQ(table.WriteTable(sink).code, kResultSuccess);
    EXPECT_EQ(sink.bytes, "Long" + std::string(45, ' ') + " " + value + "\r\n");
}

// An entry that would read back as other symbols is refused; the rest is still written.
TEST(SymbolTableTest, EntriesThatWouldNotReadBackAreRefused)
{
    // Read back, "Two words" would become the name "Two", "#Hash" would be skipped as a comment,
    // and an empty name would leave a line that starts with blanks and is ignored. A line end in a
    // value would start a second entry, such as "Injected" with the value "yes".
    for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
             {"Two words", "v"}, {"#Hash", "v"}, {"", "v"}, {"Value", "line\r\nInjected yes"}, {"Value", "a\nb"}}) {
        GlobalSymbolTable table;
        table.SetSymbol(bad.first, bad.second);
        table.SetSymbol("Good", "kept");
        LineSink sink;
        const OpResult result = table.WriteTable(sink);
        EXPECT_EQ(result.code, kResultError) << bad.first;
        EXPECT_NE(result.message.find("(SymbolTable::WriteTable)"), std::string::npos);
        EXPECT_EQ(sink.bytes, "Good" + std::string(45, ' ') + " kept\r\n");
    }
}

TEST(SymbolTableTest, WriteGoesOnAfterAFailedLineAndReportsIt)
{
    GlobalSymbolTable table;
    table.SetSymbol("One", "1");
    table.SetSymbol("Two", "2");
    table.SetSymbol("Three", "3");
    LineSink sink;
    // Whichever symbol the map gives out first is the one that fails; the count of 3 below shows
    // that the other two were still tried.
    sink.failAt = 0;
    const OpResult result = table.WriteTable(sink);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "write failed");
    EXPECT_EQ(sink.lines, 3);
}

TEST(TextReaderTest, WordsAndLines)
{
    const std::string text = "word  value\r\nnext\n\r\tx";
    TextReader reader;
    reader.SetBuffer(text.data(), text.size());
    EXPECT_EQ(reader.ReadWord(), "word");
    EXPECT_EQ(reader.ReadLine(), "value");
    EXPECT_EQ(reader.ReadLine(), "next");
    EXPECT_EQ(reader.ReadLine(), "");  // LF CR: two line ends
    EXPECT_EQ(reader.ReadWord(), "");  // on a tab: empty word, the tab is skipped
    EXPECT_EQ(reader.ReadWord(), "x");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadLine(), "");
}

TEST(SymbolTableTest, GlobalTablesAreDistinctAndLive)
{
    EXPECT_NE(static_cast<SymbolTable*>(&GetGlobalSymbolTable()), static_cast<SymbolTable*>(&GetLocalizationTable()));
    // This relies on no earlier test in the process having set ProductName in the shared table.
    EXPECT_EQ(GetProductSymbolTable().Substitute("{ProductName}"), "Tarnwick Updater");
    EXPECT_EQ(GetPageLocalizationTable().Substitute("{X}"), "<X>");
}

}  // namespace
