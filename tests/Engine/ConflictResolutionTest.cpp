/*
 * Checks how ConflictResolution turns a script's text into a strategy and message, and how
 * ReplaceFile turns those and a read-only flag into a result code and text. Two tests walk tables
 * of cases with a new object per row; the third covers printf directives in a message. The
 * expected texts depend on symbols in two tables reached through global accessors, so the fixture
 * fills them before a test and clears them afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

class ConflictResolutionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected strings below are built from these texts, with the path or product name in
        // place of %s, so a change of wording here must be made in the rows too.
        GetLocalizationTable().SetSymbol("File%sWillBeOverwritten", "%s will be overwritten.");
        GetLocalizationTable().SetSymbol("File%sIsReadOnly", "%s is read-only.");
        GetLocalizationTable().SetSymbol("%sAlreadyInstalled", "%s is already installed.");
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Contact support.");
        GetLocalizationTable().SetSymbol("Game", "Emberfall");
        // Differs from the Game text, so the row expecting "Emberfall Deluxe is already
        // installed." fails if the two names are mixed up.
        GetProductSymbolTable().SetSymbol("ProductName", "Emberfall Deluxe");
    }
    void TearDown() override
    {
        // Also removes symbols that a test body adds, such as Trap.
        GetLocalizationTable().Clear();
        GetProductSymbolTable().Clear();
    }
};

TEST_F(ConflictResolutionTest, ParseReadsTheKeywordAndTheMessageUpToASecondSlash)
{
    // An unknown keyword still sets both fields: "merge/Joined." gives an error, yet leaves kWarn
    // and "Joined." behind.
    struct Case {
        const char* text;
        int32_t code;
        int32_t strategy;
        const char* message;
    } cases[] = {
        {"warn", kResultSuccess, ConflictResolution::kWarn, ""},
        {"already_installed", kResultSuccess, ConflictResolution::kAlreadyInstalled, ""},
        {"replace", kResultSuccess, ConflictResolution::kReplace, ""},
        {"overlay_folders", kResultSuccess, ConflictResolution::kOverlayFolders, ""},
        {"warn/Old saves are kept.", kResultSuccess, ConflictResolution::kWarn, "Old saves are kept."},
        {"replace/before/after", kResultSuccess, ConflictResolution::kReplace, "before"},
        {"replace/", kResultSuccess, ConflictResolution::kReplace, ""},
        // Keywords are matched as written.
        {"Replace", kResultError, ConflictResolution::kWarn, ""},
        {"", kResultError, ConflictResolution::kWarn, ""},
        {"merge/Joined.", kResultError, ConflictResolution::kWarn, "Joined."},
    };
    for (const Case& c : cases) {
        // Starts from values that the failing rows don't expect, so they pass only if Parse
        // overwrites both the strategy and the message.
        ConflictResolution resolution(ConflictResolution::kOverlayFolders, "earlier");
        const OpResult result = resolution.Parse(c.text);
        EXPECT_EQ(result.code, c.code) << c.text;
        EXPECT_EQ(resolution.strategy, c.strategy) << c.text;
        EXPECT_EQ(resolution.message, c.message) << c.text;
        if (c.code == kResultError) {
            // The error quotes the whole input, including what follows the slash.
            EXPECT_EQ(result.message, std::string("Unrecognized conflict resolution \"") + c.text +
                                          "\". Contact support. (ConflictResolution::Parse)");
        }
    }
}

TEST_F(ConflictResolutionTest, ReplaceFileDecidesByStrategyThenReadOnly)
{
    const std::string path = "\\Games\\Emberfall\\Data\\base.keg";
    // The path goes in with backslashes, but the messages show it with forward slashes.
    const std::string native = "/Games/Emberfall/Data/base.keg";
    const std::string overlay = "Folder-overlay isn't a valid file conflict resolution strategy. Contact support. "
                                "(ConflictResolution::ReplaceFile)";
    // Read-only turns kWarn and kReplace into errors, and its text wins over the script's message.
    // The other two strategies fail whatever the flag says. A script message replaces the default
    // text for kWarn and kAlreadyInstalled, with {Game} expanded to Emberfall.
    struct Case {
        int32_t strategy;
        const char* message;
        bool readOnly;
        int32_t code;
        std::string text;
    } cases[] = {
        {ConflictResolution::kWarn, "", false, kResultWarning, native + " will be overwritten."},
        {ConflictResolution::kWarn, "", true, kResultError, native + " is read-only."},
        {ConflictResolution::kWarn, "Your {Game} data is replaced.", false, kResultWarning,
         "Your Emberfall data is replaced."},
        {ConflictResolution::kWarn, "Your {Game} data is replaced.", true, kResultError, native + " is read-only."},
        {ConflictResolution::kReplace, "", false, kResultSuccess, ""},
        {ConflictResolution::kReplace, "", true, kResultError, native + " is read-only."},
        {ConflictResolution::kAlreadyInstalled, "", false, kResultError, "Emberfall Deluxe is already installed."},
        {ConflictResolution::kAlreadyInstalled, "", true, kResultError, "Emberfall Deluxe is already installed."},
        {ConflictResolution::kAlreadyInstalled, "Remove it first.", false, kResultError, "Remove it first."},
        {ConflictResolution::kOverlayFolders, "", false, kResultError, overlay},
        {ConflictResolution::kOverlayFolders, "", true, kResultError, overlay},
    };
    for (const Case& c : cases) {
        const OpResult result = ConflictResolution(c.strategy, c.message).ReplaceFile(path, c.readOnly);
        EXPECT_EQ(result.code, c.code) << c.strategy << " " << c.message << " " << c.readOnly;
        EXPECT_EQ(result.message, c.text) << c.strategy << " " << c.message << " " << c.readOnly;
    }
}

// The script's message is text, not a format: directives in it are shown as they are and read nothing,
// also when a symbol in it brings them in.
TEST_F(ConflictResolutionTest, TheScriptsMessageIsNeverAFormat)
{
    GetLocalizationTable().SetSymbol("Trap", "%s%n%x");
    // Only {Trap} is expanded, to "%s%n%x"; the directives around it and those it brings in must
    // come out unchanged.
    const ConflictResolution warn(ConflictResolution::kWarn, "100% sure: %s%n%p {Trap}");
    const OpResult result = warn.ReplaceFile("\\a\\b", false);
    EXPECT_EQ(result.code, kResultWarning);
    EXPECT_EQ(result.message, "100% sure: %s%n%p %s%n%x");
}

}  // namespace
