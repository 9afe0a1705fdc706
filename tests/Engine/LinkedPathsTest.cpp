// A symbolic link inside the install folder that leads to a folder elsewhere: nothing a script plans
// or touches below the link may reach what it leads to, and a link named as the last component of a
// path is acted on as the link itself, never as what it points at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "WholeScriptSupport.h"

namespace {

using WholeScript::Outcome;

// Each test works through a table of script elements, one element to a round. Every round lays a
// fresh tree, runs a script holding just that element, and then checks both the install folder and
// the folder outside it.
class LinkedPathsTest : public WholeScript::ScriptTest {
protected:
    // Game/Data/up leads to the folder "outside"; Game/Data/tofile to a file there; Game/Data/gone
    // leads nowhere.
    void Lay()
    {
        temp_.Write("outside/victim.txt", "must stay");
        temp_.Write("outside/Sub/deep.txt", "must stay");
        temp_.Write("Game/Data/real.txt", "real");
        // symlink refuses a name that already exists, so a second Lay in the same tree would fail;
        // that is why the loops call Restart before each Lay. It does not look at what the link
        // leads to, so the link to "nowhere" is made as readily as the others.
        ASSERT_EQ(symlink(temp_.Join("outside").c_str(), temp_.Join("Game/Data/up").c_str()), 0);
        ASSERT_EQ(symlink(temp_.Join("outside/victim.txt").c_str(), temp_.Join("Game/Data/tofile").c_str()), 0);
        ASSERT_EQ(symlink(temp_.Join("nowhere").c_str(), temp_.Join("Game/Data/gone").c_str()), 0);
    }

    Outcome RunInGame(const std::string& body)
    {
        // The element sits inside a source and a target that both have location "user", so a move
        // finds its two ends in the same place: Data\real.txt is the file Lay wrote as
        // Game/Data/real.txt.
        return Run("<multipass_install><pass><source location=\"user\"><target location=\"user\">" + body +
                   "</target></source></pass></multipass_install>");
    }

    void ExpectOutsideWhole() const
    {
        EXPECT_EQ(temp_.Read("outside/victim.txt"), "must stay");
        EXPECT_EQ(temp_.Read("outside/Sub/deep.txt"), "must stay");
        // The texts alone would not show something added, so the entries are counted too:
        // victim.txt and Sub make two, and deep.txt makes one. A New, moved.txt or new.keg that
        // slipped through the link would raise a count.
        EXPECT_EQ(temp_.Names("outside").size(), 2u);
        EXPECT_EQ(temp_.Names("outside/Sub").size(), 1u);
    }

    std::string LinkTarget(const std::string& relative) const
    {
        char buffer[4096];
        const ssize_t length = readlink(temp_.Join(relative).c_str(), buffer, sizeof buffer);
        // readlink adds no terminating zero, so the string is built from the returned length. It
        // gives -1 for a plain file and for a missing one alike, so "(not a link)" covers both.
        return length < 0 ? "(not a link)" : std::string(buffer, static_cast<size_t>(length));
    }
};

TEST_F(LinkedPathsTest, NothingBelowALinkedFolderIsPlannedOrTouched)
{
    // The second element repeats the first in other letter case, so the link has to be recognised
    // even when the script spells it differently from the disk. The two moves put the link once on
    // the receiving side and once on the giving side.
    const char* const elements[] = {
        "<delete path=\"Data\\up\\victim.txt\"/>",
        "<delete path=\"data\\UP\\victim.txt\"/>",
        "<delete type=\"recursive_folder\" path=\"Data\\up\\Sub\"/>",
        "<delete type=\"folder\" path=\"Data\\up\\Sub\"/>",
        "<create_folder path=\"Data\\up\\New\"/>",
        "<create_folder path=\"Data\\up\\Sub\\New\" conflict=\"overlay_folders\"/>",
        "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"emptyfile\" to=\"Data\\up\\victim.txt\" "
        "size=\"0\"/></repack_into>",
        "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"emptyfile\" to=\"Data\\up\\Sub\\new.txt\" "
        "size=\"0\"/></repack_into>",
        "<repack_into type=\"keg\" container=\"Data\\up\\new.keg\" conflict=\"replace\"><repack type=\"emptyfile\" "
        "to=\"x\" size=\"0\"/></repack_into>",
        "<move from=\"Data\\real.txt\" to=\"Data\\up\\moved.txt\"/>",
        "<move from=\"Data\\up\\victim.txt\" to=\"Data\\moved.txt\"/>",
        "<create_uninstall_data path=\"Data\\up\\Uninstall.xml\"/>",
        "<create_shortcut origin=\"user\" path=\"Data\\real.txt\" shortcut_name=\"Data\\up\\Play\"/>",
    };
    for (const char* element : elements) {
        SCOPED_TRACE(element);
        Restart();
        Lay();
        const Outcome run = RunInGame(element);
        ASSERT_TRUE(run.loaded) << run.load.message;
        // The refusal has to come in ConflictCheck, before Execute would change the disk. The
        // checks below then confirm that real.txt was not moved away and that the link still leads
        // where it did.
        EXPECT_EQ(run.stoppedAt, "ConflictCheck") << run.Text();
        EXPECT_TRUE(run.Has(3, "a folder of the path is a symbolic link")) << run.Text();
        ExpectOutsideWhole();
        EXPECT_EQ(temp_.Read("Game/Data/real.txt"), "real");
        EXPECT_EQ(LinkTarget("Game/Data/up"), temp_.Join("outside"));
    }
}

TEST_F(LinkedPathsTest, ALinkNamedByThePathIsActedOnAsTheLinkItself)
{
    struct Case {
        const char* element;
        const char* gone;     // what no longer stands in Game/Data
        const char* regular;  // what is now a plain file there (null: none)
    } cases[] = {
        {"<delete path=\"Data\\up\"/>", "up", nullptr},
        {"<delete path=\"Data\\gone\"/>", "gone", nullptr},
        {"<delete type=\"recursive_folder\" path=\"Data\\up\"/>", "up", nullptr},
        {"<delete path=\"Data\\tofile\"/>", "tofile", nullptr},
        {"<repack_into type=\"file\" conflict=\"replace\"><repack type=\"emptyfile\" to=\"Data\\tofile\" "
         "size=\"0\"/></repack_into>",
         nullptr, "tofile"},
        {"<repack_into type=\"file\" conflict=\"replace\"><repack type=\"emptyfile\" to=\"Data\\up\" "
         "size=\"0\"/></repack_into>",
         nullptr, "up"},
        {"<delete type=\"recursive_folder\" path=\"Data\"/>", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        Restart();
        Lay();
        const Outcome run = RunInGame(c.element);
        ASSERT_TRUE(run.loaded) << run.load.message;
        EXPECT_EQ(run.stoppedAt, "") << run.Text();
        // This matters most for the last case, which deletes Data with all three links inside it:
        // the links have to go without being followed, or victim.txt and deep.txt would go with
        // them.
        ExpectOutsideWhole();
        if (c.gone != nullptr) {
            EXPECT_FALSE(temp_.Has(std::string("Game/Data/") + c.gone));
        }
        if (c.regular != nullptr) {
            EXPECT_EQ(LinkTarget(std::string("Game/Data/") + c.regular), "(not a link)");
            EXPECT_EQ(temp_.Read(std::string("Game/Data/") + c.regular), "");
        }
    }
}

}  // namespace
