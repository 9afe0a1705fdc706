#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Runtime/SymbolTable.h"
#include "WholeScriptSupport.h"

namespace {

using WholeScript::Outcome;

class UninstallDataTest : public WholeScript::ScriptTest {
protected:
    Outcome RunInGame(const std::string& body)
    {
        return Run("<multipass_install><pass><target location=\"user\">" + body + "</target></pass></multipass_install>");
    }
    std::string Game(const std::string& name) const { return temp_.Join("Game/" + name); }
};

TEST_F(UninstallDataTest, ANewRecordListsWhatTheInstallCreatesEscapedLineByLine)
{
    GetProductSymbolTable().SetSymbol("ProductName", "Ember & \"Fall\"");
    temp_.Write("Game/old.dat", "old");
    const Outcome run = RunInGame(
        "<create_folder path=\"Saves\" uninstall=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; more?\"/>"
        "<create_folder path=\"Cache\" uninstall=\"skip\"/>"
        "<create_folder path=\"a&amp;b\"/>"
        "<delete path=\"old.dat\"/>"
        "<registry_key where=\"user\" key_name=\"Emberfall\\Install\" value_name=\"Path\" string=\"x\"/>"
        "<create_uninstall_data path=\"Uninstall.xml\"/>");
    ASSERT_TRUE(run.loaded) << run.load.message;
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.messages.empty()) << run.Text();

    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uninstall product=\"Ember &amp; &quot;Fall&quot;\">\r\n"
        "<localization>\r\n"
        "ContactTechSupport                                Call us.\r\n"
        "</localization>\r\n"
        "<uninstall_file path=\"" + Game("Uninstall.xml") + "\" type=\"defer\" />\r\n"
        "<uninstall_folder path=\"" + Game("a&amp;b") + "\"  />\r\n"
        "<uninstall_folder path=\"" + Game("Saves") +
        "\" type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; more?\" />\r\n"
        "<remove_registry_key key=\"Emberfall\\Install\" value=\"Path\" flags=\"1\" />\r\n"
        "</uninstall>\r\n";
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), expected);
    EXPECT_FALSE(temp_.Has("Game/old.dat"));
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml").find("Cache"), std::string::npos);
}

TEST_F(UninstallDataTest, AnUpdatedRecordDropsRemovedPathsAndAddsCreatedOnes)
{
    temp_.Write("Game/old.dat", "old");
    temp_.Write("Game/kept.dat", "kept");
    temp_.MakeFolder("Game/Saves");
    const std::string old =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uninstall product=\"Old &amp; Gold\">\r\n"
        "<localization>\r\n"
        "Hello                                             World\r\n"
        "</localization>\r\n"
        "<uninstall_file path=\"" + Game("old.dat") + "\" ><note>with it</note><empty/></uninstall_file>\r\n"
        "<uninstall_file path=\"" + Game("kept.dat") + "\" />\r\n"
        "<uninstall_folder path=\"" + Game("Saves") + "\" type=\"recursive\" />\r\n"
        "</uninstall>\r\n";
    temp_.Write("Game/Uninstall.xml", old);

    const Outcome run = RunInGame(
        "<delete path=\"old.dat\"/>"
        "<create_folder path=\"Saves\" conflict=\"overlay_folders\"/>"
        "<create_folder path=\"New\"/>"
        "<update_uninstall_data path=\"Uninstall.xml\"/>");
    ASSERT_TRUE(run.loaded) << run.load.message;
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uninstall product=\"Old &amp; Gold\">\r\n"
        "<localization>\r\n"
        "Hello                                             World\r\n"
        "</localization>\r\n"
        "\r\n"
        "<uninstall_file path=\"" + Game("kept.dat") + "\" />\r\n"
        "<uninstall_folder path=\"" + Game("Saves") + "\" type=\"recursive\" />\r\n"
        "<uninstall_folder path=\"" + Game("New") + "\"  />\r\n"
        "</uninstall>\r\n";
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), expected);
    EXPECT_FALSE(temp_.Has("Game/old.dat"));
}

TEST_F(UninstallDataTest, AnEmptyRootGetsItsEntriesAfterItsStartTag)
{
    temp_.Write("Game/Uninstall.xml", "<uninstall product=\"P\"/>");
    const Outcome run = RunInGame("<create_folder path=\"New\"/><update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<uninstall product=\"P\">\r\n"
              "<uninstall_folder path=\"" + Game("New") + "\"  />\r\n"
              "</uninstall>\r\n");
}

TEST_F(UninstallDataTest, AnUpdateWithoutARecordOrThatCannotReadItLosesNothing)
{
    // No record yet: nothing is written and nothing said.
    const Outcome none = RunInGame("<create_folder path=\"New\"/><update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_EQ(none.stoppedAt, "") << none.Text();
    EXPECT_TRUE(none.messages.empty()) << none.Text();
    EXPECT_FALSE(temp_.Has("Game/Uninstall.xml"));
    EXPECT_TRUE(temp_.Has("Game/New"));

    // A damaged record is a warning, and the record stays as it was.
    Restart();
    const std::string damaged = "<uninstall><uninstall_file path=\"x\">\r\n";
    temp_.Write("Game/Uninstall.xml", damaged);
    const Outcome run = RunInGame("<create_folder path=\"New\"/><update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    ASSERT_EQ(run.messages.size(), 1u) << run.Text();
    EXPECT_EQ(run.messages[0].code, 2);
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), damaged);

    // A record without a path fails validation.
    Restart();
    const Outcome unnamed = RunInGame("<create_uninstall_data/>");
    EXPECT_EQ(unnamed.stoppedAt, "Validate");
    EXPECT_TRUE(unnamed.Has(3, "Path not specified. Call us. (CreateUninstallData::Validate)")) << unnamed.Text();
}

}  // namespace
