/*
 * Checks how shortcuts and the add/remove programs entry behave when run from whole scripts,
 * mostly by looking at the symbolic link left in a Links folder. A test prepares files, runs a
 * script and examines the outcome: whether it loaded, the phase it stopped at and the messages
 * collected. Restart separates several runs within one test. A shortcut is planned in the conflict
 * check and becomes a link in the postflight, and the tests step in between the two to change what
 * the link would meet.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "WholeScriptSupport.h"

namespace {

using WholeScript::Outcome;

class ShortcutOperationsTest : public WholeScript::ScriptTest {
protected:
    void SetUp() override
    {
        // The base class sets up first; the two texts below are then put in, and the tests compare
        // whole messages built from them.
        ScriptTest::SetUp();
        GetLocalizationTable().SetSymbol("CouldntCreateShortcut%s", "No shortcut %s.");
        GetLocalizationTable().SetSymbol("File%sNotFound", "%s is missing.");
        temp_.MakeFolder("Links");
    }

    // The shortcuts go into the Links folder of the temporary folder.
    Outcome RunWithLinks(const std::string& body, const std::function<void()>& beforePostflight = {})
    {
        return Run("<multipass_install><pass><target location=\"root\">" + body +
                       "</target></pass></multipass_install>",
                   beforePostflight);
    }
    // Shortcut names under a root target are written out in full, so this ends in a separator and
    // a name can follow directly.
    std::string Links() const { return Engine("Links") + "\\"; }

    // The target of the link at the relative path; "(not a link)" otherwise.
    std::string LinkTarget(const std::string& relative) const
    {
        char buffer[4096];
        const ssize_t length = readlink(temp_.Join(relative).c_str(), buffer, sizeof buffer);
        // readlink does not end the text with a null, so the length has to be used. It fails for a
        // missing file as well as for one that is no link, and both give the same text here.
        return length < 0 ? "(not a link)" : std::string(buffer, static_cast<size_t>(length));
    }
};

TEST_F(ShortcutOperationsTest, AShortcutPointsAtAnItemPlannedInTheSamePass)
{
    // The install folder is \...\Game\, so origin user with Game.app names \...\Game\Game.app.
    const Outcome run =
        Run("<multipass_install><pass>"
            "<target location=\"user\"><create_folder path=\"Game.app\"/></target>"
            "<target location=\"root\"><create_shortcut origin=\"user\" path=\"Game.app\" shortcut_name=\"" +
            Links() +
            "Play\"/></target>"
            "</pass></multipass_install>");
    ASSERT_TRUE(run.loaded) << run.load.message;
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    // The link holds the native path, although the script works with the engine form.
    EXPECT_EQ(LinkTarget("Links/Play"), temp_.Join("Game/Game.app"));
}

TEST_F(ShortcutOperationsTest, ASourceThatIsNeitherThereNorPlannedFailsTheCheck)
{
    // The same missing source is an error with code 3 that stops the run when the shortcut is
    // required, and a warning with code 2 that lets it finish when it is optional.
    struct Case {
        const char* optional;
        const char* stoppedAt;
        int32_t code;
    } cases[] = {{"0", "ConflictCheck", 3}, {"1", "", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.optional);
        Restart();
        const Outcome run = Run(
            "<multipass_install><pass><target location=\"root\"><create_shortcut origin=\"user\" path=\"Gone.app\\\" "
            "shortcut_name=\"" +
            Links() + "Play\" optional=\"" + c.optional + "\"/></target></pass></multipass_install>");
        EXPECT_EQ(run.stoppedAt, c.stoppedAt) << run.Text();
        // Exactly one message: the later phases must not complain again about a shortcut that was
        // never planned.
        ASSERT_EQ(run.messages.size(), 1u) << run.Text();
        EXPECT_EQ(run.messages[0].code, c.code);
        // The trailing separator of the source path in the script does not appear in the message.
        EXPECT_EQ(run.messages[0].message, "No shortcut " + temp_.Join("Links/Play") + ". Gone.app is missing.");
        // An optional shortcut whose planning failed makes nothing and reports nothing afterwards.
        EXPECT_FALSE(temp_.Has("Links/Play"));
    }
}

TEST_F(ShortcutOperationsTest, AShortcutALaterPassRemovesIsNotWritten)
{
    temp_.MakeFolder("Game/Game.app");
    const Outcome run =
        Run("<multipass_install><pass><target location=\"root\"><create_shortcut origin=\"user\" path=\"Game.app\" "
            "shortcut_name=\"" +
            Links() +
            "Play\"/></target>"
            "<pass/><target location=\"root\"><delete path=\"" +
            Links() + "Play\"/></target></pass></multipass_install>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    // No warning either: a shortcut that is due to be removed is passed over silently.
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    EXPECT_FALSE(temp_.Has("Links/Play"));
}

TEST_F(ShortcutOperationsTest, TheLinkReplacesOnlyWhatTheInstallMadeForIt)
{
    temp_.MakeFolder("Game/Game.app");
    const std::string element = "<create_shortcut origin=\"user\" path=\"Game.app\" shortcut_name=\"" + Links() +
                                "Play\" conflict=\"replace\"/>";
    // An earlier shortcut is replaced by the new one; what it pointed at stays.
    temp_.Write("elsewhere.txt", "not ours");
    // The old link points at a real file, so writing through the link instead of replacing it
    // would change elsewhere.txt, which is read again below.
    ASSERT_EQ(symlink(temp_.Join("elsewhere.txt").c_str(), temp_.Join("Links/Play").c_str()), 0);
    Outcome run = RunWithLinks(element);
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_EQ(LinkTarget("Links/Play"), temp_.Join("Game/Game.app"));
    EXPECT_EQ(temp_.Read("elsewhere.txt"), "not ours");

    // Something that is not the empty file the install made stays, with a warning.
    Restart();
    temp_.MakeFolder("Game/Game.app");
    // The file is changed after the install put its empty placeholder there and before the
    // postflight makes the link. Replacing it then would destroy content the install did not
    // write, even though conflict is "replace".
    run = RunWithLinks(element, [this] { temp_.Write("Links/Play", "someone's notes"); });
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    ASSERT_EQ(run.messages.size(), 1u) << run.Text();
    EXPECT_EQ(run.messages[0].code, 2);
    EXPECT_EQ(temp_.Read("Links/Play"), "someone's notes");

    // When nothing stands at the source any more, the postflight warns and makes nothing.
    Restart();
    temp_.MakeFolder("Game/Game.app");
    // The source passes the conflict check and vanishes before the postflight; rmdir is enough
    // because the folder is empty.
    run = RunWithLinks(element, [this] { rmdir(temp_.Join("Game/Game.app").c_str()); });
    ASSERT_EQ(run.messages.size(), 1u) << run.Text();
    EXPECT_EQ(run.messages[0].code, 2);
    // The shortcut is named in the engine form here, while the message of the conflict check has
    // the native path.
    EXPECT_EQ(run.messages[0].message, "No shortcut " + Links() + "Play. " + temp_.Join("Game/Game.app") +
                                           " is missing. Call us. (CreateShortcut::Postflight)");
    EXPECT_EQ(LinkTarget("Links/Play"), "(not a link)");
}

TEST_F(ShortcutOperationsTest, ShortcutNamesAndSourcesStayInTheirFolders)
{
    temp_.MakeFolder("Game/Game.app");
    // The first two cases climb out of the folder, once by the shortcut's name and once by its
    // source, and are refused in the conflict check. The other three are incomplete or invalid
    // elements, which Validate already stops before any path is checked.
    struct Case {
        const char* element;
        const char* stoppedAt;
        const char* message;
    } cases[] = {
        {"<target location=\"user\"><create_shortcut origin=\"user\" path=\"Game.app\" "
         "shortcut_name=\"..\\..\\Play\"/></target>",
         "ConflictCheck", "refused"},
        {"<target location=\"user\"><create_shortcut origin=\"user\" path=\"..\\Links\" "
         "shortcut_name=\"Play\"/></target>",
         "ConflictCheck", "refused"},
        {"<target location=\"user\"><create_shortcut origin=\"user\" path=\"Game.app\"/></target>", "Validate",
         "Shortcut path for \"Game.app\" not specified. Call us. (CreateShortcut::Validate)"},
        {"<target location=\"user\"><create_shortcut origin=\"user\" shortcut_name=\"a\\Play\"/></target>", "Validate",
         "Shortcut source path for \"a/Play\" not specified. Call us. (CreateShortcut::Validate)"},
        {"<target location=\"user\"><create_shortcut origin=\"user\" path=\"Game.app\" shortcut_name=\"Play\" "
         "uninstall=\"recursive\"/></target>",
         "Validate", "(UninstallInfo::ValidateForFile)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        const Outcome run = Run(std::string("<multipass_install><pass>") + c.element + "</pass></multipass_install>");
        ASSERT_TRUE(run.loaded) << run.load.message;
        EXPECT_EQ(run.stoppedAt, c.stoppedAt) << run.Text();
        EXPECT_TRUE(run.Has(3, c.message)) << run.Text();
        // Done at the end of each round, so the last one also leaves a fresh start for the run
        // after the loop.
        Restart();
        temp_.MakeFolder("Game/Game.app");
    }
    EXPECT_FALSE(temp_.Has("Play"));
    // An unknown origin is rejected while the element is being read, so the script does not load
    // and no phase runs.
    const Outcome origin = Run("<multipass_install><create_shortcut origin=\"home\"/></multipass_install>");
    EXPECT_FALSE(origin.loaded);
    EXPECT_EQ(origin.load.message, "Unrecognized shortcut origin \"home\". Call us. (CreateShortcut::SetOrigin)");
}

TEST_F(ShortcutOperationsTest, AddRemoveProgramsValidatesAndAddsItsUninstallLine)
{
    // The second case lacks both the icon and the uninstaller but expects only the icon's message:
    // the attributes are checked in the order product, icon, uninstaller, and the first gap ends
    // the check.
    struct Case {
        const char* attributes;
        const char* message;
    } cases[] = {
        {"icon_path=\"i.icns\" uninstaller_path=\"u\"",
         "Product name left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)"},
        {"product=\"p\"", "Path to icon file left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)"},
        {"product=\"p\" icon_path=\"i.icns\"",
         "Path to uninstaller left unspecified. Call us. (CreateAddRemoveProgramsEntry::Validate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        const Outcome run =
            Run(std::string("<multipass_install><add_remove_programs ") + c.attributes + "/></multipass_install>");
        EXPECT_EQ(run.stoppedAt, "Validate");
        ASSERT_EQ(run.messages.size(), 1u) << run.Text();
        EXPECT_EQ(run.messages[0].message, c.message);
        Restart();
    }
    const Outcome run =
        Run("<multipass_install><pass><target location=\"user\"><add_remove_programs product=\"Ember &lt;Gold&gt;\" "
            "icon_path=\"i.icns\" uninstaller_path=\"Uninstall\"/></target></pass></multipass_install>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    ASSERT_EQ(GetInstallerState().uninstallLines.size(), 1u);
    EXPECT_EQ(GetInstallerState().uninstallLines[0],
              "<uninstall_add_remove_programs product=\"Ember &lt;Gold&gt;\" />");
}

}  // namespace
