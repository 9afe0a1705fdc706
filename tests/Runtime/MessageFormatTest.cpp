/*
 * Checks how results are ranked and how their messages are composed. PlainFormat is held against
 * snprintf for formats that fit their arguments, and must leave a directive as written when it
 * does not. LocalizedFormat replaces each "{Name}" with its value from the localization table, or
 * with the name in angle brackets when there is no fitting value; either way the name uses up the
 * same arguments. The table and the file layer's last error outlive a test, so the tests that set
 * them also put them back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/File/File.h"

namespace {

// A failure's message ends with the file layer's cause: the system's text for an errno it passed
// on, a short text for the layer's own codes, nothing when the layer reported no error.
TEST(OpResultTest, FileFailuresEndWithTheFileLayersCause)
{
    namespace File = Tarnwick::File;
    struct Case {
        int32_t code;
        std::string message;
    };
    // The errno rows ask strerror for the expected text because its wording differs between
    // systems. Codes of the layer itself come with their number and a fixed text.
    const Case cases[] = {
        {File::kErrorPosixBase + ENOSPC, "<ErrorWriting/a> (" + std::string(std::strerror(ENOSPC)) + ")"},
        {File::kErrorPosixBase + EIO, "<ErrorWriting/a> (" + std::string(std::strerror(EIO)) + ")"},
        {File::kErrorOpen, "<ErrorWriting/a> (error 4: the file could not be opened)"},
        {File::kErrorWrite, "<ErrorWriting/a> (error 6: nothing was written)"},
        {File::kErrorNone, "<ErrorWriting/a>"},
    };
    for (const Case& c : cases) {
        // The form with one argument reads the error stored here; the form with two is given the
        // code directly. Both must give the same text.
        File::SetLastError(c.code);
        EXPECT_EQ(WithFileCause("<ErrorWriting/a>"), c.message) << c.code;
        EXPECT_EQ(WithFileCause("<ErrorWriting/a>", c.code), c.message) << c.code;
    }
    // The stored error would otherwise still be there for whatever runs next and asks for a cause.
    File::SetLastError(File::kErrorNone);
}

TEST(OpResultTest, MergeKeepsTheWorstAndTheLaterAmongEquals)
{
    struct Case {
        OpResult current;
        OpResult next;
        int32_t code;
        const char* message;
    };
    // The higher code wins, and on a tie the later result replaces the earlier one, even at 0: an
    // empty success followed by "done" reads "done". A later success does not hide a warning.
    const Case cases[] = {
        {OpResult(2, "B"), OpResult(2, "A"), 2, "A"}, {OpResult(3, "error"), OpResult(1, "info"), 3, "error"},
        {OpResult(), OpResult(0, "done"), 0, "done"}, {OpResult(1, "info"), OpResult(4, "stop"), 4, "stop"},
        {OpResult(2, "warn"), OpResult(), 2, "warn"},
    };
    for (const Case& c : cases) {
        OpResult r = c.current;
        r.Merge(c.next);
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(OpResultTest, SeverityLabelsAreSevenCharactersWide)
{
    const char* expected[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    for (int code = 0; code < 5; ++code) {
        EXPECT_STREQ(SeverityLabel(code), expected[code]);
        // The array is indexed directly and has only the codes 0 to 4, while SeverityLabel also
        // takes codes outside that range.
        EXPECT_EQ(std::string(kSeverityLabels[code]).size(), 7u);
    }
    // Codes out of range move to the nearest end: 9 reads as the last label and -1 as the first.
    EXPECT_STREQ(SeverityLabel(9), " CANCEL");
    EXPECT_STREQ(SeverityLabel(-1), "SUCCESS");
}

// Built-in formats come out exactly as the C library prints them.
TEST(PlainFormatTest, MatchesTheCLibraryForWellFormedFormats)
{
    // Has room for 1023 characters and the terminator, the same length at which PlainFormat cuts
    // its text.
    char expected[1024];
    const uint64_t big = UINT64_MAX;
    const int64_t negative = INT64_MIN;

    std::snprintf(expected, sizeof expected, "%d|%5d|%-5d|%05d|%+d|%x|%X|%#o|%u", 42, -7, 3, 12, 9, 255, 255, 8,
                  4000000000u);
    EXPECT_EQ(PlainFormat("%d|%5d|%-5d|%05d|%+d|%x|%X|%#o|%u", 42, -7, 3, 12, 9, 255, 255, 8, 4000000000u), expected);

    std::snprintf(expected, sizeof expected, "%.1f|%8.3e|%g|%G", 1.25, 12345.678, 0.0001, 1e20);
    EXPECT_EQ(PlainFormat("%.1f|%8.3e|%g|%G", 1.25, 12345.678, 0.0001, 1e20), expected);

    std::snprintf(expected, sizeof expected, "[%-10s][%10s][%.2s][%c][%%]", "left", "right", "cut", 'Z');
    EXPECT_EQ(PlainFormat("[%-10s][%10s][%.2s][%c][%%]", "left", "right", "cut", 'Z'), expected);

    // A star takes an argument of its own before the value: 6 is the width for 1, 4 the width for
    // 2, and 3 the number of decimals for 3.14159. The result is "     1|2   |3.142".
    std::snprintf(expected, sizeof expected, "%*d|%-*d|%.*f", 6, 1, 4, 2, 3, 3.14159);
    EXPECT_EQ(PlainFormat("%*d|%-*d|%.*f", 6, 1, 4, 2, 3, 3.14159), expected);

    // The short modifiers narrow the value: 300 becomes 44 as a signed char and 70000 becomes 4464
    // as an unsigned short. The casts do this for snprintf, while PlainFormat is given the full
    // numbers and has to do it itself.
    std::snprintf(expected, sizeof expected, "%lld %llu %hhd %hu", static_cast<long long>(negative),
                  static_cast<unsigned long long>(big), static_cast<signed char>(300),
                  static_cast<unsigned short>(70000));
    EXPECT_EQ(PlainFormat("%lld %llu %hhd %hu", negative, big, 300, 70000), expected);

    std::snprintf(expected, sizeof expected, "%2$s and %1$s", "one", "two");
    EXPECT_EQ(PlainFormat("%2$s and %1$s", "one", "two"), expected);

    // A std::string can be passed as it is, which snprintf does not allow.
    const std::string text = "owned";
    EXPECT_EQ(PlainFormat("<%s>", text), "<owned>");

    // A "%c" of 0 ends the text there, as it ends the C library's.
    std::snprintf(expected, sizeof expected, "x%cy", 0);
    EXPECT_EQ(PlainFormat("x%cy", 0), std::string(expected));
}

TEST(PlainFormatTest, I64IsTheSixtyFourBitModifier)
{
    const uint64_t big = 18446744073709551615ull;
    EXPECT_EQ(PlainFormat("%I64u", big), PlainFormat("%llu", big));
    EXPECT_EQ(PlainFormat("%I64u", big), "18446744073709551615");
    // The number does not fit into 32 bits, so a modifier that was skipped or misread would show
    // in the digits.
    EXPECT_EQ(PlainFormat("%I64d", int64_t(-5000000000)), "-5000000000");
}

TEST(PlainFormatTest, LongTextsAreCutTo1023Bytes)
{
    const std::string long_text(5000, 'x');
    // The cut applies to the whole text and not to the argument: "ab" and 1021 of the 5000 letters
    // remain.
    const std::string out = PlainFormat("ab%s", long_text);
    ASSERT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(0, 3), "abx");
    // The limit from both sides: 1023 bytes pass unchanged, and 1024 lose one.
    EXPECT_EQ(PlainFormat(std::string(1023, 'y').c_str()).size(), 1023u);
    EXPECT_EQ(PlainFormat(std::string(1024, 'y').c_str()).size(), 1023u);
}

// A directive that cannot take its argument is never handed to the C library; it stays as written.
TEST(PlainFormatTest, UnusableDirectivesStayAsWritten)
{
    // A "%n" that reached the C library would store a count here, so the 7 has to survive.
    int written = 7;
    EXPECT_EQ(PlainFormat("a%nb", &written), "a%nb");
    EXPECT_EQ(written, 7);
    EXPECT_EQ(PlainFormat("%s|%d", 5, "text"), "%s|%d");
    EXPECT_EQ(PlainFormat("%s and %s", "one"), "one and %s");
    // An unknown directive uses up no argument, so the 3 is still there for the "%d" after it.
    EXPECT_EQ(PlainFormat("%y %d", 3), "%y 3");
    EXPECT_EQ(PlainFormat("100%", 3), "100%");
    // Asks for the fifth argument when there is only one.
    EXPECT_EQ(PlainFormat("%5$s", "a"), "%5$s");
    EXPECT_EQ(PlainFormat("%s", static_cast<const char*>(nullptr)), "(null)");
}

// Each test here sets its own symbols, and clearing them afterwards keeps a name missing for tests
// that expect it in angle brackets.
class LocalizedFormatTest : public ::testing::Test {
protected:
    void TearDown() override { GetLocalizationTable().Clear(); }
    void Set(const char* name, const char* value) { GetLocalizationTable().SetSymbol(name, value); }
};

TEST_F(LocalizedFormatTest, MissingNamesStandInAngleBracketsWithTheirDirectivesFilled)
{
    EXPECT_EQ(LocalizedFormat("{File%sNotFound}", "a.txt"), "<Filea.txtNotFound>");
    EXPECT_EQ(LocalizedFormat("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)", 5, "x.KEG"),
              "<Error5Closingx.KEG> <ContactTechSupport> (InstallerState::PopArchive)");
    Set("Long%s", "%s%s");  // does not fit: the name stands, and the text is still cut
    // The value of "Long%s" wants two texts where the name takes one, so the bracketed name is
    // used. It passes 1023 bytes and loses its end, closing bracket included.
    const std::string out = LocalizedFormat("{Long%s}", std::string(2000, 'z'));
    ASSERT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(0, 6), "<Longz");
}

TEST_F(LocalizedFormatTest, ArgumentsAreInsertedUnexpanded)
{
    Set("Name", "expanded");
    Set("Warning", "Warning");
    // Names are looked up in the format only. Although "Name" has a value, the same text arriving
    // as an argument is printed as it stands.
    EXPECT_EQ(LocalizedFormat("{Warning}: %s", "{Name}"), "Warning: {Name}");
}

// Values of the localization table are data: a value is used only when its directives take exactly
// the arguments of its name, each with a fitting type.
TEST_F(LocalizedFormatTest, ValuesAreUsedOnlyWhenTheirDirectivesFitTheArguments)
{
    struct Case {
        const char* value;
        const char* expected;
    };
    // The name takes the text and the "(%d)" outside it takes the 7, whatever becomes of the
    // value. A doubled percent sign takes no argument, and a precision may be added: "%.3s" cuts
    // "a.txt" to "a.t".
    const Case cases[] = {
        {"The file %s was not found.", "The file a.txt was not found. (7)"},
        {"%s: not found", "a.txt: not found (7)"},
        {"No %%s here: %s", "No %s here: a.txt (7)"},
        {"%1$s (%1$s)", "<Filea.txtNotFound> (7)"},    // takes the argument twice
        {"%d is missing", "<Filea.txtNotFound> (7)"},  // a number for a text
        {"%s %s", "<Filea.txtNotFound> (7)"},          // one more than the call passes to it
        {"Not found", "<Filea.txtNotFound> (7)"},      // one fewer
        {"%s%n", "<Filea.txtNotFound> (7)"},           // never writes
        {"%s %q", "<Filea.txtNotFound> (7)"},          // unknown conversion
        {"%s 100%", "<Filea.txtNotFound> (7)"},        // unfinished directive
        {"%*s", "<Filea.txtNotFound> (7)"},            // a width the call does not pass
        {"%2$d", "<Filea.txtNotFound> (7)"},           // another place's argument
        {"%.3s!", "a.t! (7)"},
    };
    for (const Case& c : cases) {
        // Replaces the value left by the row before, as all rows share one name.
        Set("File%sNotFound", c.value);
        EXPECT_EQ(LocalizedFormat("{File%sNotFound} (%d)", "a.txt", 7), c.expected) << c.value;
    }
}

TEST_F(LocalizedFormatTest, PositionalValuesMayReorderTheirArguments)
{
    // Places are counted among the arguments of the name: 1 is "Disk", 2 is "1.0MB" and 3 is
    // "Game". A translation can so change the order of the words without a change to the call.
    Set("DiskHas%sButNeeds%sToInstall%s", "%3$s needs %2$s; %1$s has less.");
    EXPECT_EQ(LocalizedFormat("{DiskHas%sButNeeds%sToInstall%s}", "Disk", "1.0MB", "Game"),
              "Game needs 1.0MB; Disk has less.");
    Set("DiskHas%sButNeeds%sToInstall%s", "%3$s needs %s");  // positional and sequential mixed
    EXPECT_EQ(LocalizedFormat("{DiskHas%sButNeeds%sToInstall%s}", "Disk", "1.0MB", "Game"),
              "<DiskHasDiskButNeeds1.0MBToInstallGame>");
}

TEST_F(LocalizedFormatTest, EachNameTakesTheArgumentsOfItsPlace)
{
    Set("Copying%s", "Copying %s");
    Set("Of%dFiles", "(%d files)");
    Set("Bad", "%s");
    // "Copying%s" takes "a.txt" and "Of%dFiles" takes 3. "Bad" has no directive in its name, so
    // its value "%s" is refused; otherwise it would take "end" away from the last directive.
    EXPECT_EQ(LocalizedFormat("{Copying%s} {Of%dFiles} {Bad} %s", "a.txt", 3, "end"),
              "Copying a.txt (3 files) <Bad> end");
    Set("%.1fMB", "%.1f MB");
    EXPECT_EQ(LocalizedFormat("{%.1fMB}", 1024.0), "1024.0 MB");
    // A whole-number directive does not fit the double that the name passes, so the name itself is
    // printed with its own "%.1f" filled in.
    Set("%.1fMB", "%d MB");
    EXPECT_EQ(LocalizedFormat("{%.1fMB}", 1024.0), "<1024.0MB>");
}

}  // namespace
