/*
 * Checks an uninstall setting from keyword to attribute text: parsing the keyword into a type,
 * refusing combinations of type and message that a file or folder cannot have, writing the
 * attribute with the message escaped, and the two shared instances. Three of the tests are tables
 * of cases run in a loop, and most of their checks print values of the row so that a failing one
 * can be found. The fixture defines one localization symbol before each test, because the expected
 * error texts contain its value.
 */
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

class UninstallInfoTest : public ::testing::Test {
protected:
    void SetUp() override { GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us."); }
    // The table is reached through a global accessor, so a symbol left in it would still be there
    // for whichever test runs next.
    void TearDown() override { GetLocalizationTable().Clear(); }
};

TEST_F(UninstallInfoTest, KeywordsSetTheTypeAndAnythingElseIsAnErrorThatResetsIt)
{
    struct Case {
        const char* keyword;
        int32_t type;
        bool ok;
        // Expected IsListed() after the call. Only the skip row expects false; a rejected keyword
        // falls back to the normal type and is therefore listed.
        bool listed;
        const char* typeName;
    };
    const Case cases[] = {
        {"normal", UninstallInfo::kNormal, true, true, ""},
        {"skip", UninstallInfo::kSkip, true, false, "skipUninstall"},
        {"defer", UninstallInfo::kDefer, true, true, "deferUninstall"},
        {"recursive", UninstallInfo::kRecursive, true, true, "recursiveUninstall"},
        {"Defer", UninstallInfo::kNormal, false, true, ""},
        {"{Kind}", UninstallInfo::kNormal, false, true, ""},
        {"", UninstallInfo::kNormal, false, true, ""},
    };
    for (const Case& c : cases) {
        // Starts from kRecursive, which differs from the kNormal that a rejected keyword must
        // leave behind. With kNormal as the start, a setter that left the type untouched on error
        // would pass unnoticed.
        UninstallInfo info(UninstallInfo::kRecursive, std::string());
        const OpResult result = info.SetUninstallType(c.keyword);
        EXPECT_EQ(info.type, c.type) << c.keyword;
        EXPECT_EQ(info.IsListed(), c.listed) << c.keyword;
        EXPECT_STREQ(info.GetTypeName(), c.typeName) << c.keyword;
        if (c.ok) {
            EXPECT_EQ(result.code, kResultSuccess) << c.keyword;
        } else {
            EXPECT_EQ(result.code, kResultError) << c.keyword;
            // The keyword is quoted exactly as it was passed, so "{Kind}" appears with its braces
            // and the empty keyword gives a pair of quotes with nothing between them.
            EXPECT_EQ(result.message, std::string("Unrecognized uninstall type \"") + c.keyword +
                                          "\". Call us. (UninstallInfo::SetUninstallType)");
        }
    }
}

TEST_F(UninstallInfoTest, FilesTakeNeitherTheRecursiveTypeNorAMessageAndFoldersAMessageOnlyWhenRecursive)
{
    const std::string recursiveOnFile = "You can only use recursive uninstallation on folders. Call us. "
                                        "(UninstallInfo::ValidateForFile)";
    const std::string messageOnFile = "You can only assign a message (such as \"Bye\") to a recursively uninstalled "
                                      "folder. Call us. (UninstallInfo::ValidateForFile)";
    const std::string messageOnFolder = "You can only assign a message (such as \"Bye\") to a recursively "
                                        "uninstalled folder. Call us. (UninstallInfo::ValidateForFolder)";
    struct Case {
        int32_t type;
        const char* message;
        const std::string* fileError;    // null: success
        const std::string* folderError;  // null: success
    };
    const Case cases[] = {
        {UninstallInfo::kNormal, "", nullptr, nullptr},
        {UninstallInfo::kDefer, "", nullptr, nullptr},
        {UninstallInfo::kRecursive, "", &recursiveOnFile, nullptr},
        {UninstallInfo::kRecursive, "Bye", &recursiveOnFile, nullptr},
        {UninstallInfo::kNormal, "Bye", &messageOnFile, &messageOnFolder},
        {UninstallInfo::kSkip, "Bye", &messageOnFile, &messageOnFolder},
    };
    for (const Case& c : cases) {
        const UninstallInfo info(c.type, c.message);
        // Both checks run on the same object. A recursive type with the message "Bye" breaks both
        // rules for files, yet only the error about the type is expected, so the type has to be
        // tested before the message. For a folder the same pair is valid.
        const OpResult file = info.ValidateForFile();
        const OpResult folder = info.ValidateForFolder();
        EXPECT_EQ(file.code, c.fileError ? kResultError : kResultSuccess) << c.type << c.message;
        EXPECT_EQ(file.message, c.fileError ? *c.fileError : std::string()) << c.type << c.message;
        EXPECT_EQ(folder.code, c.folderError ? kResultError : kResultSuccess) << c.type << c.message;
        EXPECT_EQ(folder.message, c.folderError ? *c.folderError : std::string()) << c.type << c.message;
    }
}

TEST_F(UninstallInfoTest, AttributeTextOfEachTypeWithTheMessageEscaped)
{
    struct Case {
        int32_t type;
        std::string message;
        std::string text;
    };
    const Case cases[] = {
        {UninstallInfo::kNormal, "", ""},
        {UninstallInfo::kSkip, "", "type=\"skip\""},
        {UninstallInfo::kDefer, "", "type=\"defer\""},
        {UninstallInfo::kRecursive, "", "type=\"recursive\""},
        {UninstallInfo::kRecursive, "Saved games stay", "type=\"recursive\" option_message=\"Saved games stay\""},
        // A message must not be able to end the attribute or break the record's markup.
        {UninstallInfo::kRecursive, "Keep \"saves\" <&> all",
         "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &lt;&amp;&gt; all\""},
        // Nor be cut inside an escape, however long it is.
        {UninstallInfo::kRecursive, std::string(600, '&'),
         "type=\"recursive\" option_message=\"" +
             [] {
                 // Each of the 600 ampersands grows to five characters, so the escaped message
                 // alone is 3000 characters long. Text built in a short fixed buffer would fail
                 // this row.
                 std::string escaped;
                 for (int i = 0; i < 600; ++i) escaped += "&amp;";
                 return escaped;
             }() +
             "\""},
        {7, "", ""},
    };
    for (const Case& c : cases) {
        // The last row passes the bare number 7 as the type and expects empty text, the same
        // result as for kNormal, so a type without a keyword of its own writes no attribute.
        EXPECT_EQ(UninstallInfo(c.type, c.message).GetAttributeText(), c.text) << c.type;
    }
}

TEST_F(UninstallInfoTest, TheTwoRunWideInstances)
{
    EXPECT_EQ(GetDefaultUninstallInfo().type, UninstallInfo::kNormal);
    EXPECT_EQ(GetDeferredUninstallInfo().type, UninstallInfo::kDefer);
    EXPECT_TRUE(GetDefaultUninstallInfo().optionMessage.empty());
    EXPECT_TRUE(GetDeferredUninstallInfo().optionMessage.empty());
    // Compares addresses, not values: repeated calls have to return the same object.
    EXPECT_EQ(&GetDefaultUninstallInfo(), &GetDefaultUninstallInfo());
}

}  // namespace
