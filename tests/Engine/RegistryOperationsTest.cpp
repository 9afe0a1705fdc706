/*
 * Runs registry_key and remove_registry_key elements in whole scripts and follows them from the
 * script to the stored values. Incomplete elements are refused in Validate, while a complete
 * registry_key leaves a line for the uninstaller and has its value saved in the postflight. The
 * first component of a key picks the preference file and the hive picks its folder, so the tests
 * can read the files directly. KRegFlush has to come before such a read, since saved values may
 * not be on disk until then. Failures to save or remove show up as warnings and do not stop the
 * run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/AliasRecord.h"
#include "Shared/KRegCompat/KRegCompat.h"
#include "WholeScriptSupport.h"

namespace {

using WholeScript::Outcome;

class RegistryOperationsTest : public WholeScript::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // The %s%s is part of the symbol's name as well as the mark for two arguments. The text
        // given here takes the key and the value name, as in "Could not save Emberfall\Install
        // App."
        GetLocalizationTable().SetSymbol("CouldntCreateRegistryKey%s%s", "Could not save %s %s.");
        GetLocalizationTable().SetSymbol("ErrorRemovingRegistryKey%s%s", "Could not remove %s %s.");
    }

    Outcome RunInGame(const std::string& body)
    {
        // The target folder is what target_path and target_alias are resolved against: "Game.app"
        // becomes Game/Game.app in the temporary folder.
        return Run("<multipass_install><pass><target location=\"user\">" + body +
                   "</target></pass></multipass_install>");
    }

    // The preference file of a hive for keys whose first component is "Emberfall".
    std::string PreferenceFile(const std::string& hiveFolder) const
    {
        return temp_.Read(hiveFolder + "/com.tarnwick.Emberfall.prefs");
    }

    static std::string LoadString(const char* key, const char* value, uint32_t hive)
    {
        char buffer[1024] = {};
        // "(none)" marks a failed load, so a missing value cannot be mistaken for a stored empty
        // string.
        return KRegLoadString(key, value, hive, buffer, sizeof buffer) ? buffer : "(none)";
    }
};

TEST_F(RegistryOperationsTest, ValuesReachThePreferenceFilesAfterThePostflight)
{
    // The bundle has to exist before the run, because an alias of a missing item is not stored and
    // gives a warning instead.
    temp_.Write("Game/Game.app/Contents/Info.plist", "<plist/>");
    GetGlobalSymbolTable().SetSymbol("Key", "Emberfall\\Install");
    const Outcome run = RunInGame(
        "<registry_key where=\"machine\" key_name=\"{Key}\" value_name=\"Language\" string=\"English\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"Count\" string=\"text\" "
        "dword=\"42\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"Top\" dword=\"4294967295\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"High\" dword=\"2147483648\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"Huge\" dword=\"99999999999\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"Minus\" dword=\"-5\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"InstallPath\" "
        "target_path=\"Game.app\"/>"
        "<registry_key where=\"gatewire\" key_name=\"Emberfall\\Install\" value_name=\"App\" "
        "target_alias=\"Game.app\"/>");
    ASSERT_TRUE(run.loaded) << run.load.message;
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    ASSERT_TRUE(KRegFlush());

    // The file holds the records as the registry emulation writes them.
    const std::string machine = PreferenceFile("shared/Tarnwick");
    // A record is a line with the type mark, the hive, the key and the value name, followed by a
    // line with the value. The mark is $ for a string and # for a DWORD. Finding Emberfall\Install
    // here also shows that {Key} was replaced.
    EXPECT_NE(machine.find("$Local Machine\\Emberfall\\Install\\Language\nEnglish\n"), std::string::npos) << machine;
    const std::string user = PreferenceFile("config/tarnwick/Preferences");
    // The later of string and dword decides the type. A DWORD holds every unsigned 32-bit number
    // (the file writes its bits in signed decimal); a larger number is the largest DWORD, and a
    // negative one keeps its 32 bits, as it always has.
    EXPECT_NE(user.find("#Current User\\Emberfall\\Install\\Count\n42\n"), std::string::npos) << user;
    // 4294967295 has all 32 bits set, which reads as -1 when signed. 2147483648 has only the top
    // bit set and reads as -2147483648. 99999999999 does not fit, is held at 4294967295 and so
    // also ends up as -1.
    EXPECT_NE(user.find("#Current User\\Emberfall\\Install\\Top\n-1\n"), std::string::npos) << user;
    EXPECT_NE(user.find("#Current User\\Emberfall\\Install\\High\n-2147483648\n"), std::string::npos) << user;
    EXPECT_NE(user.find("#Current User\\Emberfall\\Install\\Huge\n-1\n"), std::string::npos) << user;
    EXPECT_NE(user.find("#Current User\\Emberfall\\Install\\Minus\n-5\n"), std::string::npos) << user;
    // Count was given string="text" and then dword="42"; only the number may be stored, so the
    // word must not appear anywhere in the file.
    EXPECT_EQ(user.find("text"), std::string::npos) << user;
    EXPECT_EQ(LoadString("Emberfall\\Install", "InstallPath", kKRegHiveCurrentUser), temp_.Join("Game/Game.app"));

    uint8_t record[2048];
    uint32_t size = 0;
    ASSERT_TRUE(KRegLoadData("Emberfall\\Install", "App", kKRegHiveGatewire, record, sizeof record, &size));
    std::string resolved;
    // The alias is stored as binary data, so the number of bytes loaded is passed on, not the size
    // of the buffer. Resolving it has to lead back to the full path of the bundle.
    ASSERT_TRUE(Platform::ResolveAliasRecord(record, size, &resolved));
    EXPECT_EQ(resolved, temp_.Join("Game/Game.app"));
}

TEST_F(RegistryOperationsTest, ValidationChecksInOrderAndAddsEscapedUninstallLines)
{
    // The first element lacks both the hive and the type, and the hive is what gets reported, so
    // it is checked first. The flags value 99999999999 is far too large for 32 bits but still
    // counts as given, so the complaint moves on to the missing key name.
    struct Case {
        const char* element;
        const char* message;  // null: valid
    } cases[] = {
        {"<registry_key key_name=\"k\" value_name=\"v\"/>",
         "Registry key flags left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"<registry_key where=\"user\" key_name=\"k\" value_name=\"v\"/>",
         "Registry key type left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"<registry_key where=\"user\" value_name=\"v\" string=\"s\"/>",
         "Registry key name left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"<registry_key where=\"user\" key_name=\"k\" string=\"s\"/>",
         "Registry value name left unspecified. Call us. (CreateRegistryKey::Validate)"},
        {"<remove_registry_key key=\"k\" value=\"v\"/>",
         "Registry key flags left unspecified. Call us. (RemoveRegistryKey::Validate)"},
        {"<remove_registry_key flags=\"99999999999\" value=\"v\"/>",
         "Registry key name left unspecified. Call us. (RemoveRegistryKey::Validate)"},
        {"<remove_registry_key flags=\"1\" key=\"k\"/>",
         "Registry value name left unspecified. Call us. (RemoveRegistryKey::Validate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        Restart();
        const Outcome run = RunInGame(c.element);
        ASSERT_TRUE(run.loaded) << run.load.message;
        EXPECT_EQ(run.stoppedAt, "Validate");
        ASSERT_EQ(run.messages.size(), 1u) << run.Text();
        EXPECT_EQ(run.messages[0].message, c.message);
        // A refused element must not leave an uninstall line, or the uninstaller would be told to
        // remove a value that was never written.
        EXPECT_TRUE(GetInstallerState().uninstallLines.empty());
    }

    // The hive name is matched with its letter case: "Machine" is refused while the script loads,
    // though "machine" is accepted below.
    const Outcome wrong = RunInGame("<registry_key where=\"Machine\" key_name=\"k\" value_name=\"v\" string=\"s\"/>");
    EXPECT_FALSE(wrong.loaded);
    EXPECT_EQ(wrong.load.message,
              "Unknown registry key destination \"Machine\"! Call us. (CreateRegistryKey::SetRegistryDestination)");

    const Outcome run = RunInGame("<registry_key where=\"machine\" key_name=\"Emberfall\\a&amp;b\" value_name=\"say "
                                  "&quot;hi&quot;\" string=\"x\"/>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    ASSERT_EQ(GetInstallerState().uninstallLines.size(), 1u);
    // The parser has already turned the entities into a plain & and plain quotes, so they must be
    // escaped again for the line to be valid XML; a bare quote would end the attribute early. The
    // flags value 4 is how the "machine" hive is written for remove_registry_key.
    EXPECT_EQ(GetInstallerState().uninstallLines[0],
              "<remove_registry_key key=\"Emberfall\\a&amp;b\" value=\"say &quot;hi&quot;\" flags=\"4\" />");
}

TEST_F(RegistryOperationsTest, PostflightFailuresAreWarnings)
{
    // An alias of something that is not there: nothing is stored.
    const Outcome alias = RunInGame(
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"App\" target_alias=\"Gone.app\"/>");
    EXPECT_EQ(alias.stoppedAt, "") << alias.Text();
    ASSERT_EQ(alias.messages.size(), 1u) << alias.Text();
    EXPECT_EQ(alias.messages[0].code, 2);
    EXPECT_EQ(alias.messages[0].message,
              "Could not save Emberfall\\Install App. (CreateRegistryKey::Postflight/aliasWithPath)");
    // Only whether the value exists is of interest, so no buffer is passed.
    EXPECT_FALSE(KRegLoadData("Emberfall\\Install", "App", kKRegHiveCurrentUser, nullptr, 0, nullptr));

    // A value whose name the registry emulation cannot hold is not saved; a preference file that
    // cannot be read makes removing fail, which optional hides.
    const std::string longName(1100, 'n');
    // A folder stands where the preference file for keys under "Broken" should be, so it cannot be
    // read as a file. Keys under "Emberfall" use another file and are not affected.
    temp_.MakeFolder("config/tarnwick/Preferences/com.tarnwick.Broken.prefs");
    const Outcome broken = RunInGame("<registry_key where=\"user\" key_name=\"Broken\\k\" value_name=\"" + longName +
                                     "\" dword=\"1\"/>"
                                     "<remove_registry_key flags=\"1\" key=\"Broken\\k\" value=\"v\" optional=\"1\"/>"
                                     "<remove_registry_key flags=\"1\" key=\"Broken\\k\" value=\"w\"/>");
    EXPECT_EQ(broken.stoppedAt, "") << broken.Text();
    // All three elements fail, but the removal of v is optional and stays silent, which leaves the
    // failed save and the failed removal of w.
    ASSERT_EQ(broken.messages.size(), 2u) << broken.Text();
    EXPECT_EQ(broken.messages[0].code, 2);
    // rfind with position 0 can only match at the start, so this compares a prefix. The full
    // message would contain the whole name of 1100 letters.
    EXPECT_EQ(broken.messages[0].message.rfind("Could not save Broken\\k nnnn", 0), 0u) << broken.messages[0].message;
    EXPECT_EQ(broken.messages[1].code, 2);
    EXPECT_EQ(broken.messages[1].message, "Could not remove Broken\\k w.");
}

TEST_F(RegistryOperationsTest, RemovingAValueTakesItOutOfItsFile)
{
    ASSERT_TRUE(KRegSaveString("Emberfall\\Install", "Old", kKRegHiveLocalMachine, "gone soon"));
    ASSERT_TRUE(KRegSaveString("Emberfall\\Install", "Kept", kKRegHiveLocalMachine, "stays"));
    // Both values are put on disk before the script runs, so the missing text afterwards is the
    // work of the removal.
    ASSERT_TRUE(KRegFlush());
    const Outcome run = RunInGame("<remove_registry_key flags=\"4\" key=\"Emberfall\\Install\" value=\"Old\"/>"
                                  "<remove_registry_key flags=\"4\" key=\"Emberfall\\Install\" value=\"NeverThere\"/>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    // Removing NeverThere gives no warning: a value that does not exist counts as removed.
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    ASSERT_TRUE(KRegFlush());
    const std::string file = PreferenceFile("shared/Tarnwick");
    EXPECT_EQ(file.find("gone soon"), std::string::npos) << file;
    // The neighbouring value is still there, so the removal took out one record and not the key or
    // the file.
    EXPECT_NE(file.find("stays"), std::string::npos) << file;
}

}  // namespace
