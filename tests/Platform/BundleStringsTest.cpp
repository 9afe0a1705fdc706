/*
 * Looks up strings in the .lproj folders of a small bundle under different language settings of
 * the environment. The fixture saves and removes the four locale variables and writes a German, a
 * French and a Mexican Spanish table, so the setting in each case alone decides which table is
 * used. TearDown puts the variables back, since they belong to the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/BundleStrings.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::TempDir;

class BundleStringsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The marker tells a variable that was not set from one set to an empty text, so that
            // TearDown can unset the former again.
            saved_.push_back(value != nullptr ? value : "\x01");
            unsetenv(name);
        }
        // The region is a language name, not a code, and has to match the folder German.lproj as
        // it stands.
        temp_.Write("Updater.app/Contents/Info.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                    "<key>CFBundleDevelopmentRegion</key><string>German</string>\n</dict></plist>\n");
        // Starts with a byte order mark and a block comment, both of which the parser has to skip.
        temp_.Write("Updater.app/Contents/Resources/German.lproj/Localizable.strings",
                    "\xEF\xBB\xBF/* the language of this build */\n\"Language\" = \"deDE\";\n");
        // Covers a line comment, blanks and line breaks around the equals sign, and escaped quotes
        // and newline inside a value.
        temp_.Write("Updater.app/Contents/Resources/fr.lproj/Localizable.strings",
                    "// comment line\n\"Other\" = \"x\";\n  \"Language\"   =\n \"frFR\" ;\n"
                    "\"Quoted\" = \"say \\\"hi\\\"\\n\";\n");
        temp_.Write("Updater.app/Contents/Resources/es_MX.lproj/Localizable.strings", "\"Other\" = \"y\";\n");
        bundle_ = temp_.Join("Updater.app");
    }
    void TearDown() override
    {
        // Entry i of saved_ belongs to entry i of kVariables, as SetUp filled it in that order.
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i] == "\x01")
                unsetenv(kVariables[i]);
            else
                setenv(kVariables[i], saved_[i].c_str(), 1);
        }
    }

    std::string Lookup(const char* key)
    {
        // Stays in place if the lookup fails without writing, so an expected "(none)" means that
        // no value was delivered.
        std::string value = "(none)";
        Platform::LoadLocalizedString(bundle_, key, &value);
        return value;
    }

    static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    TempDir temp_;
    std::string bundle_;
    std::vector<std::string> saved_;
};

// Before C++17 the array needs this definition outside the class, because the range loop in SetUp
// binds a reference to it.
constexpr const char* BundleStringsTest::kVariables[];

TEST_F(BundleStringsTest, TheUsersLanguageFirstThenTheDevelopmentRegion)
{
    struct Case {
        const char* variable;
        const char* setting;
        const char* key;
        const char* expected;
    };
    // fr_CA has no folder of its own and falls back to fr. In "it:fr" Italian is missing, so the
    // next language is taken. Italian alone, or "C", ends at the German development region.
    const Case cases[] = {
        {nullptr, nullptr, "Language", "deDE"},
        {"LANG", "fr_FR.UTF-8", "Language", "frFR"},
        {"LANG", "it_IT.UTF-8", "Language", "deDE"},
        {"LC_ALL", "fr_CA", "Quoted", "say \"hi\"\n"},
        {"LANGUAGE", "it:fr", "Language", "frFR"},
        {"LANG", "C", "Language", "deDE"},
        // The localization in use lacks the key: no value, even though another has one.
        {"LANG", "es_MX.UTF-8", "Language", "(none)"},
        {"LANG", "fr_FR", "Missing", "(none)"},
    };
    for (const Case& c : cases) {
        if (c.variable != nullptr) setenv(c.variable, c.setting, 1);
        EXPECT_EQ(Lookup(c.key), c.expected) << (c.setting ? c.setting : "(no setting)") << " " << c.key;
        // Removed again so that the next row does not inherit the setting.
        if (c.variable != nullptr) unsetenv(c.variable);
    }
}

TEST_F(BundleStringsTest, NoLocalizationAtAll)
{
    std::string value = "(none)";
    EXPECT_FALSE(Platform::LoadLocalizedString(temp_.Join("Nothing.app"), "Language", &value));
    EXPECT_FALSE(Platform::LoadLocalizedString("", "Language", &value));
    EXPECT_EQ(value, "(none)");
}

}  // namespace
