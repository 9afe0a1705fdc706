/*
 * Runs CompareVersion over tables of installed versions and argument strings and checks the result
 * code, the message and the text left in InstalledVersionText. Installed() sets the numbers that
 * FakeReader hands out, and FakeReader notes the path it was asked for, so a case can show which
 * bundle was read or that none was. The symbol table, the recorded text and the fake's state are
 * global, which is why the fixture resets them around the tests. The last test replaces the fake
 * with two readers from Version and runs them on property lists in a temporary folder.
 */
#include "Installer/Source/Game/VersionCheck.h"

#include <gtest/gtest.h>

#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Shared/Version/Version.h"
#include "fixtures/BundlePlist.h"
#include "fixtures/TempDir.h"

namespace {

// A reader that reports a fixed version and remembers the path it was asked for.
int32_t fakeVersion[4];
// Cleared to make FakeReader fail. SetUp sets it again, so a test may end with it false.
bool fakeReadable = true;
std::string askedPath;

// Notes the path before looking at fakeReadable, so a failed read leaves its path behind too. A
// failed read also fills the four values with zeros instead of leaving the caller's array as it
// was.
bool FakeReader(const char* path, int32_t values[4])
{
    askedPath = path;
    for (int i = 0; i < 4; ++i) values[i] = fakeReadable ? fakeVersion[i] : 0;
    return fakeReadable;
}

// SetUp gives a text to ContactTechSupport alone. Another symbol that a message needs therefore
// shows up as its own name in angle brackets, and the expected messages rely on that.
class VersionCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetLocalizationTable().Clear();
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Contact support.");
        // No masked version prints like this, so finding it after a call proves that the call
        // recorded nothing.
        InstalledVersionText = "before";
        fakeReadable = true;
        askedPath.clear();
    }
    // The symbol table and the recorded text outlive the fixture; cleared here, they cannot leak
    // into other tests of the same program.
    void TearDown() override
    {
        GetLocalizationTable().Clear();
        InstalledVersionText.clear();
    }

    // SetUp leaves these four numbers alone, so a test that compares through FakeReader has to
    // call this first.
    void Installed(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        fakeVersion[0] = a;
        fakeVersion[1] = b;
        fakeVersion[2] = c;
        fakeVersion[3] = d;
    }
};

TEST_F(VersionCheck, MasksTheInstalledVersionAndComparesItWithTheExpectedOne)
{
    // Names of localization symbols hold the directives; without a symbol the name stands in
    // angle brackets, filled in.
    GetLocalizationTable().SetSymbol("%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d",
                                     "%s must be older than %d.%d.%d.%d, but it is %d.%d.%d.%d.");
    // Parts are compared as numbers, so 1.9 is older than 1.10. They may be written in C notation:
    // 0x10.010 means 16.8. Being unsigned, an expected 0x80000000 is 2147483648 and 1 is less than
    // it, while an installed -5 counts as 4294967291, which is not less than 1, and yet prints as
    // -5.
    const struct {
        const char* what;
        int32_t installed[4];
        const char* argument;
        VersionComparator comparator;
        const char* masked;
        const char* message;  // empty: success
    } cases[] = {
        {"mask drops the low parts",
         {1, 12, 3, 4},
         "Emberfall.app 1.12.0.0 255.255.0.0",
         VersionEqualTo,
         "1.12.0.0",
         ""},
        {"equal is not less",
         {2, 0, 0, 5},
         "Emberfall.app 2.0.0.5 255.255.255.255",
         VersionLessThan,
         "2.0.0.5",
         "Emberfall.app must be older than 2.0.0.5, but it is 2.0.0.5."},
        {"less", {2, 0, 0, 4}, "Emberfall.app 2.0.0.5 255.255.255.255", VersionLessThan, "2.0.0.4", ""},
        {"hexadecimal and octal parts",
         {16, 8, 0, 0},
         "Emberfall.app 0x10.010.0.0 0xFFFF.0xFFFF.0.0",
         VersionEqualTo,
         "16.8.0.0",
         ""},
        {"older than exactly",
         {1, 9, 0, 0},
         "Emberfall.app 1.10.0.0 255.255.255.255",
         VersionEqualTo,
         "1.9.0.0",
         "<Emberfall.appExpectedVersion1.10.0.0ExactlyButYouHaveOlder1.9.0.0>"},
        {"newer than exactly",
         {1, 11, 0, 0},
         "Emberfall.app 1.10.0.0 255.255.255.255",
         VersionEqualTo,
         "1.11.0.0",
         "<Emberfall.appExpectedVersion1.10.0.0ExactlyButYouHaveNewer1.11.0.0>"},
        {"not the one version",
         {1, 10, 0, 1},
         "Emberfall.app 1.10.0.0 255.255.255.255",
         VersionNotEqualTo,
         "1.10.0.1",
         ""},
        {"the one version",
         {1, 10, 0, 0},
         "Emberfall.app 1.10.0.0 255.255.255.255",
         VersionNotEqualTo,
         "1.10.0.0",
         "<Emberfall.appNotExpectingVersion1.10.0.0>"},
        // Parts compare as unsigned numbers and print with "%d".
        {"unsigned parts",
         {1, 0, 0, 0},
         "Emberfall.app 0x80000000.0.0.0 0xFFFFFFFF.0.0.0",
         VersionLessThan,
         "1.0.0.0",
         ""},
        {"a negative part",
         {-5, 0, 0, 0},
         "Emberfall.app 1.0.0.0 0xFFFFFFFF.0.0.0",
         VersionLessThan,
         "-5.0.0.0",
         "Emberfall.app must be older than 1.0.0.0, but it is -5.0.0.0."},
        {"quoted path with blanks",
         {3, 0, 0, 0},
         "\"Emberfall Game.app\" 3.0.0.0 255.0.0.0",
         VersionEqualTo,
         "3.0.0.0",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed(c.installed[0], c.installed[1], c.installed[2], c.installed[3]);
        const OpResult result = CompareVersion("\\home\\u\\Games\\Emberfall", c.argument, FakeReader, c.comparator);
        // A row without a text expects success, and success must come with an empty message.
        if (c.message[0] == 0) {
            EXPECT_EQ(result.code, kResultSuccess);
            EXPECT_EQ(result.message, "");
        } else {
            EXPECT_EQ(result.code, kResultError);
            EXPECT_EQ(result.message, c.message);
        }
        // The masked version is recorded whatever the verdict.
        EXPECT_EQ(InstalledVersionText, c.masked);
    }
}

// Each row is meant to fail, because the message of a failed comparison shows the relative path
// while askedPath shows the full one. The two together tell how the prefix was dropped and how the
// folder was joined, with or without its own trailing backslash.
TEST_F(VersionCheck, ThePathIsRelativeToTheInstallFolder)
{
    // Under the masks below this never equals the expected version, so there is a message to look
    // at in each row. In the last row the versions are split at the dots: "Game" and "app 1" count
    // as 0 and are followed by 2 and 3, hence 0.0.2.3.
    Installed(1, 0, 0, 0);
    const struct {
        const char* folder;
        const char* argument;
        const char* asked;
        const char* message;  // of the failed comparison, which names the relative path
    } cases[] = {
        {"\\g", "Emberfall.app 2.0.0.0 255.0.0.0", "\\g\\Emberfall.app", "<Emberfall.appExpectedVersion2.0.0.0"},
        {"\\g\\", "$(InstallPath)\\Emberfall.app 2.0.0.0 255.0.0.0", "\\g\\Emberfall.app",
         "<Emberfall.appExpectedVersion2.0.0.0"},
        {"\\g", "\"$(InstallPath)\\Emberfall Game.app\" 2.0.0.0 255.0.0.0", "\\g\\Emberfall Game.app",
         "<Emberfall Game.appExpectedVersion2.0.0.0"},
        // Only the exact prefix is dropped.
        {"\\g", "$(installpath)\\Emberfall.app 2.0.0.0 255.0.0.0", "\\g\\$(installpath)\\Emberfall.app",
         "<$(installpath)\\Emberfall.appExpectedVersion2.0.0.0"},
        {"\\g", "Sub\\Emberfall.app 2.0.0.0 255.0.0.0", "\\g\\Sub\\Emberfall.app",
         "<Sub\\Emberfall.appExpectedVersion2.0.0.0"},
        // Unquoted, the path ends at the first blank and the rest is read as the versions.
        {"\\g", "Emberfall Game.app 1.2.3.4 255.255.255.255", "\\g\\Emberfall", "<EmberfallExpectedVersion0.0.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const OpResult result = CompareVersion(c.folder, c.argument, FakeReader, VersionEqualTo);
        EXPECT_EQ(askedPath, c.asked);
        // Compares only the beginning, since the rows stop after the expected version. A message
        // shorter than that, even an empty one, counts as different.
        EXPECT_EQ(result.message.compare(0, std::string(c.message).size(), c.message), 0) << result.message;
    }
}

// The rows of the table must fail before the reader is called; the case after the loop fails in
// the reader itself.
TEST_F(VersionCheck, MalformedArgumentsPathsOutOfTheFolderAndUnreadableBundlesFail)
{
    Installed(1, 0, 0, 0);
    const std::string kRefused = "is refused";
    // The refused paths climb out with "..", start at the root, name a drive or contain a tab.
    // "Sub\..\..\" goes one folder down and two up, so it ends above the install folder. With two
    // backslashes after $(InstallPath), dropping the prefix and one of them still leaves a path
    // that starts at the root.
    const struct {
        std::string argument;
        std::string message;  // the whole message, or a part of a refusal
    } cases[] = {
        {"Emberfall.app 1.2.3.4", ""},                    // no mask
        {"Emberfall.app 1.2.3.4 255.255", ""},            // a mask of two parts
        {"Emberfall.app 1.2 255.255", ""},                // two groups of two parts
        {"\"Emberfall.app 1.2.3.4 255.255.255.255", ""},  // the quote never closes
        {"", ""},
        // The bundle read must be one of the installed game's.
        {"..\\Other\\Emberfall.app 1.0.0.0 255.0.0.0", kRefused},
        {"Sub\\..\\..\\Emberfall.app 1.0.0.0 255.0.0.0", kRefused},
        {"$(InstallPath)\\..\\Emberfall.app 1.0.0.0 255.0.0.0", kRefused},
        {"\\Applications\\Emberfall.app 1.0.0.0 255.0.0.0", kRefused},
        {"$(InstallPath)\\\\Emberfall.app 1.0.0.0 255.0.0.0", kRefused},
        {"C:Emberfall.app 1.0.0.0 255.0.0.0", kRefused},
        {"\"Ember\tfall.app\" 1.0.0.0 255.0.0.0", kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // Set again for each row: had FakeReader been called, the path would stand here instead.
        askedPath = "not asked";
        const OpResult result = CompareVersion("\\g", c.argument, FakeReader, VersionEqualTo);
        EXPECT_EQ(result.code, kResultError);
        if (c.message.empty()) {
            // The message quotes the whole argument unchanged, so the row with the empty argument
            // expects a pair of quotes with nothing between them.
            EXPECT_EQ(result.message, "Unrecognized version parameters: \"" + c.argument + "\". Contact support.");
        } else {
            EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
            EXPECT_NE(result.message.find("(CompareVersion)"), std::string::npos) << result.message;
        }
        EXPECT_EQ(askedPath, "not asked");
        // This is still the text from SetUp, because no row gets as far as recording a version.
        EXPECT_EQ(InstalledVersionText, "before");
    }

    // The argument below is well formed and stays inside the folder, so the false return of the
    // reader is the one cause of the failure.
    fakeReadable = false;
    const OpResult result =
        CompareVersion("\\home\\u\\g", "Emberfall.app 1.0.0.0 255.0.0.0", FakeReader, VersionEqualTo);
    EXPECT_EQ(result.code, kResultError);
    // The path appears with forward slashes although the folder was given with backslashes, and
    // ErrorReading stands in brackets because it has no text in the table.
    EXPECT_EQ(result.message, "<ErrorReading/home/u/g/Emberfall.app> Contact support. (CompareVersion)");
    EXPECT_EQ(InstalledVersionText, "before");
}

// The temporary folder has forward slashes while the argument joins with a backslash, so this also
// checks that the path handed to the reader can be opened on disk.
TEST_F(VersionCheck, ReadsTheVersionOfTheInstalledBundle)
{
    TarnwickTest::TempDir temp;
    TarnwickTest::WriteBundlePlist(temp, "Emberfall Game.app", {{"CFBundleVersion", "1.12.3.6080"}});
    // The two keys disagree on purpose: the 2.0.0.6080 expected below can come only from
    // TarnwickFileVersion, not from the plain "2".
    TarnwickTest::WriteBundlePlist(temp, "Launcher.app",
                                   {{"TarnwickFileVersion", "2.0.0.6080"}, {"CFBundleVersion", "2"}});

    OpResult result = CompareVersion(temp.Path(), "\"$(InstallPath)\\Emberfall Game.app\" 1.12.0.0 255.255.0.0",
                                     Version::GetFileVersion, VersionEqualTo);
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    EXPECT_EQ(InstalledVersionText, "1.12.0.0");
    // The last part of the mask has to be 0xFFFF to keep 6080 whole; with 255 it would be recorded
    // as 192.
    result = CompareVersion(temp.Path(), "Launcher.app 2.0.0.6081 255.255.255.0xFFFF", Version::GetProductVersion,
                            VersionLessThan);
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    EXPECT_EQ(InstalledVersionText, "2.0.0.6080");
    result =
        CompareVersion(temp.Path(), "Missing.app 1.0.0.0 255.255.255.255", Version::GetFileVersion, VersionLessThan);
    EXPECT_EQ(result.message, "<ErrorReading" + temp.Path() + "/Missing.app> Contact support. (CompareVersion)");
}

}  // namespace
