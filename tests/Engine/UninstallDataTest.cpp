/*
 * Runs whole install scripts and compares the uninstall record they leave, mostly byte for byte.
 * One operation creates a record from what the install did; the other rewrites an existing record,
 * dropping entries for removed paths and adding the new ones. The tests wrap a script body in one
 * pass with the game folder as target, run it, and read the file back from the temporary folder.
 * They also cover records that are missing, damaged, very long or impossible to rewrite, where the
 * old content must not be lost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Installer/Source/Runtime/SymbolTable.h"
#include "WholeScriptSupport.h"

namespace {

using WholeScript::Outcome;

class UninstallDataTest : public WholeScript::ScriptTest {
protected:
    // The record operation belongs last in the body in these tests, after the operations whose
    // results it is to list. Relative paths in the body resolve against the user location, which
    // is the Game folder.
    Outcome RunInGame(const std::string& body)
    {
        return Run("<multipass_install><pass><target location=\"user\">" + body +
                   "</target></pass></multipass_install>");
    }
    // Gives the full path, since the record stores full paths while the scripts use relative ones.
    std::string Game(const std::string& name) const { return temp_.Join("Game/" + name); }
    // Escapes the ampersand and nothing else, so it suits just text without quotes or angle
    // brackets. "a&b" becomes "a&amp;b".
    static std::string XmlAttribute(const std::string& text)
    {
        std::string out;
        for (const char c : text) out += c == '&' ? std::string("&amp;") : std::string(1, c);
        return out;
    }
};

TEST_F(UninstallDataTest, ANewRecordListsWhatTheInstallCreatesEscapedLineByLine)
{
    // Both special characters are in the name, so the product attribute of the record shows
    // whether each is escaped.
    GetProductSymbolTable().SetSymbol("ProductName", "Ember & \"Fall\"");
    temp_.Write("Game/old.dat", "old");
    // Each element tests one rule: Saves carries a type and a message, Cache asks to be left out,
    // a&b needs escaping, and old.dat is removed and so must not be listed.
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

    // The record lists itself first, with type defer. The folders follow in reverse order of
    // creation, a&b before Saves. An entry without type or message has two blanks before its end,
    // and the comparison is exact, so that spacing counts.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                 "<uninstall product=\"Ember &amp; &quot;Fall&quot;\">\r\n"
                                 "<localization>\r\n"
                                 "ContactTechSupport                                Call us.\r\n"
                                 "</localization>\r\n"
                                 "<uninstall_file path=\"" +
                                 Game("Uninstall.xml") +
                                 "\" type=\"defer\" />\r\n"
                                 "<uninstall_folder path=\"" +
                                 Game("a&amp;b") +
                                 "\"  />\r\n"
                                 "<uninstall_folder path=\"" +
                                 Game("Saves") +
                                 "\" type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; more?\" />\r\n"
                                 "<remove_registry_key key=\"Emberfall\\Install\" value=\"Path\" flags=\"1\" />\r\n"
                                 "</uninstall>\r\n";
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), expected);
    EXPECT_FALSE(temp_.Has("Game/old.dat"));
    // Looks for the skipped folder by name, which states the rule on its own, apart from the exact
    // text above.
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml").find("Cache"), std::string::npos);
}

TEST_F(UninstallDataTest, AnUpdatedRecordDropsRemovedPathsAndAddsCreatedOnes)
{
    temp_.Write("Game/old.dat", "old");
    temp_.Write("Game/kept.dat", "kept");
    temp_.MakeFolder("Game/Saves");
    // The product and the localization differ from what this install would write, so the test can
    // tell whether the update keeps the old ones. The entry for old.dat has child elements, which
    // have to go with it.
    const std::string old = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                            "<uninstall product=\"Old &amp; Gold\">\r\n"
                            "<localization>\r\n"
                            "Hello                                             World\r\n"
                            "</localization>\r\n"
                            "<uninstall_file path=\"" +
                            Game("old.dat") +
                            "\" ><note>with it</note><empty/></uninstall_file>\r\n"
                            "<uninstall_file path=\"" +
                            Game("kept.dat") +
                            "\" />\r\n"
                            "<uninstall_folder path=\"" +
                            Game("Saves") +
                            "\" type=\"recursive\" />\r\n"
                            "</uninstall>\r\n";
    temp_.Write("Game/Uninstall.xml", old);

    // Saves is already on disk and in the record, New is in neither, and old.dat is deleted, which
    // gives one case each of keeping, adding and dropping.
    const Outcome run = RunInGame("<delete path=\"old.dat\"/>"
                                  "<create_folder path=\"Saves\" conflict=\"overlay_folders\"/>"
                                  "<create_folder path=\"New\"/>"
                                  "<update_uninstall_data path=\"Uninstall.xml\"/>");
    ASSERT_TRUE(run.loaded) << run.load.message;
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    // The empty line is what remains around the dropped entry: the element goes with its children,
    // but the line break after it stays. Saves appears once, with its old type, and New is added
    // before the end tag. The kept entries have one blank before their end, the added one has two.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                 "<uninstall product=\"Old &amp; Gold\">\r\n"
                                 "<localization>\r\n"
                                 "Hello                                             World\r\n"
                                 "</localization>\r\n"
                                 "\r\n"
                                 "<uninstall_file path=\"" +
                                 Game("kept.dat") +
                                 "\" />\r\n"
                                 "<uninstall_folder path=\"" +
                                 Game("Saves") +
                                 "\" type=\"recursive\" />\r\n"
                                 "<uninstall_folder path=\"" +
                                 Game("New") +
                                 "\"  />\r\n"
                                 "</uninstall>\r\n";
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), expected);
    EXPECT_FALSE(temp_.Has("Game/old.dat"));
}

TEST_F(UninstallDataTest, AnEmptyRootGetsItsEntriesAfterItsStartTag)
{
    // The root closes itself, so there is no end tag to insert before; the rewriter has to split
    // it into a start and an end tag. The missing XML declaration is added as well.
    temp_.Write("Game/Uninstall.xml", "<uninstall product=\"P\"/>");
    const Outcome run = RunInGame("<create_folder path=\"New\"/><update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                                "<uninstall product=\"P\">\r\n"
                                                "<uninstall_folder path=\"" +
                                                    Game("New") +
                                                    "\"  />\r\n"
                                                    "</uninstall>\r\n");
}

// Only entries inside the record are dropped: a root element that looks like an entry for a removed
// path stays, so the rewritten record is still a document.
TEST_F(UninstallDataTest, TheRootElementIsNeverDropped)
{
    temp_.Write("Game/old.dat", "old");
    // The root carries the very name and path that would make an inner entry go, as the script
    // deletes old.dat.
    temp_.Write("Game/Uninstall.xml", "<uninstall_file path=\"" + Game("old.dat") + "\"></uninstall_file>");
    const Outcome run = RunInGame("<delete path=\"old.dat\"/><update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_TRUE(run.messages.empty()) << run.Text();
    // The entry is kept as the root and merely gets its end tag on a line of its own; nothing is
    // added, because the script creates nothing.
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                                "<uninstall_file path=\"" +
                                                    Game("old.dat") +
                                                    "\">\r\n"
                                                    "</uninstall_file>\r\n");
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
    // Neither element is closed, so the text is not well-formed XML and cannot be read to its end.
    const std::string damaged = "<uninstall><uninstall_file path=\"x\">\r\n";
    temp_.Write("Game/Uninstall.xml", damaged);
    const Outcome run = RunInGame("<create_folder path=\"New\"/><update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    ASSERT_EQ(run.messages.size(), 1u) << run.Text();
    // Code 2 lets the install run on, as the empty stoppedAt shows. New goes unrecorded in this
    // case, since the old file is worth more than a partial one.
    EXPECT_EQ(run.messages[0].code, 2);
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), damaged);

    // A record without a path fails validation.
    Restart();
    const Outcome unnamed = RunInGame("<create_uninstall_data/>");
    EXPECT_EQ(unnamed.stoppedAt, "Validate");
    // Code 3 is an error, and it comes in Validate, before anything is executed.
    EXPECT_TRUE(unnamed.Has(3, "Path not specified. Call us. (CreateUninstallData::Validate)")) << unnamed.Text();
}

// Entries longer than the formatters' 1023 bytes (a path near the engine's own limit, a long
// registry key, a long product name, each growing when escaped) are written whole, and the record
// still reads back: the next update keeps them and adds its own.
TEST_F(UninstallDataTest, LongEntriesAreWrittenWholeAndTheRecordStaysReadable)
{
    std::string deep = "Deep";
    std::string script = "<create_folder path=\"Deep\"/>";
    // Each round adds a folder level with at most 200 letters and an ampersand, and a
    // create_folder for it, parents before children. The last round fills up the rest: at 950
    // characters room is 50, and "/", 50 letters and "&" bring it to 1002.
    while (Game(deep).size() < 1000) {
        const size_t room = 1000 - Game(deep).size();
        deep += "/" + std::string(std::min<size_t>(room, 200), 'x') + "&";
        script += "<create_folder path=\"" + XmlAttribute(deep) + "\"/>";
    }
    // Leaves space for the one character the second run adds, so the longer path still stays near
    // 1000 and the test does not fail on the path limit instead.
    ASSERT_LE(Game(deep + "+").size(), 1010u);
    std::string key = "Emberfall\\";
    // The raw key has 10 + 300 * 2 = 610 characters, but escaping turns each "&q" into six, giving
    // 1810. So it passes 1023 just through the escaping, while the product name is too long from
    // the start.
    for (int i = 0; i < 300; ++i) key += "&q";
    const std::string product(1200, 'P');
    const Outcome first = RunInGame(script + "<registry_key where=\"user\" key_name=\"" + XmlAttribute(key) +
                                    "\" value_name=\"V\" string=\"x\"/>"
                                    "<add_remove_programs product=\"" +
                                    product +
                                    "&amp;\" icon_path=\"i\" uninstaller_path=\"u\"/>"
                                    "<create_uninstall_data path=\"Uninstall.xml\"/>");
    ASSERT_TRUE(first.loaded) << first.load.message;
    EXPECT_EQ(first.stoppedAt, "") << first.Text();
    EXPECT_TRUE(first.messages.empty()) << first.Text();
    // The start of the tag alone takes 24 characters, so with a path of 1000 or more the line is
    // past 1023 before its ampersands are escaped.
    const std::string folderLine = "<uninstall_folder path=\"" + XmlAttribute(Game(deep)) + "\"  />\r\n";
    const std::string keyLine = "<remove_registry_key key=\"" + XmlAttribute(key) + "\" value=\"V\" flags=\"1\" />\r\n";
    const std::string productLine = "<uninstall_add_remove_programs product=\"" + product + "&amp;\" />\r\n";
    std::string record = temp_.Read("Game/Uninstall.xml");
    EXPECT_NE(record.find(folderLine), std::string::npos) << record;
    EXPECT_NE(record.find(keyLine), std::string::npos) << record;
    EXPECT_NE(record.find(productLine), std::string::npos) << record;

    // A sibling of the deepest folder, with one character more, so the update has an equally long
    // entry to add next to the ones it keeps.
    const std::string more = deep + "+";
    // Runs without a Restart, on the folders and the record that the first run left.
    const Outcome second = RunInGame("<create_folder path=\"" + XmlAttribute(more) +
                                     "\"/>"
                                     "<update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_EQ(second.stoppedAt, "") << second.Text();
    EXPECT_TRUE(second.messages.empty()) << second.Text();
    record = temp_.Read("Game/Uninstall.xml");
    // The rewriter writes a kept element's attributes as it read them.
    EXPECT_NE(record.find("<uninstall_folder path=\"" + XmlAttribute(Game(deep)) + "\" />\r\n"), std::string::npos)
        << record;
    // The key and product entries come back unchanged, character for character, which shows that
    // the long values were also read whole.
    EXPECT_NE(record.find(keyLine), std::string::npos) << record;
    EXPECT_NE(record.find(productLine), std::string::npos) << record;
    EXPECT_NE(record.find("<uninstall_folder path=\"" + XmlAttribute(Game(more)) + "\"  />\r\n"), std::string::npos)
        << record;
}

// Found by the uninstall-record fuzz target: line breaks and tabs that the record holds as character
// references (in attribute values, and a carriage return in text) were written back raw, so the
// reader of the next rewrite turned them into blanks and line feeds, and every later update changed
// the record again.
TEST_F(UninstallDataTest, LineBreaksAndTabsSurviveEveryRewrite)
{
    // Raw line ends and references stand side by side: the raw ones stay line ends, while each
    // reference must come back as a reference.
    temp_.Write("Game/Uninstall.xml",
                "<uninstall product=\"P\">\r\n<note a=\"x&#10;y&#9;z&#13;w\">a&#13;b</note>\r\n</uninstall>\r\n");
    // With nothing created or removed, any difference beyond the added declaration comes from the
    // rewriting itself.
    const Outcome first = RunInGame("<update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_TRUE(first.messages.empty()) << first.Text();
    const std::string record = temp_.Read("Game/Uninstall.xml");
    EXPECT_EQ(record, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                      "<uninstall product=\"P\">\r\n<note a=\"x&#10;y&#9;z&#13;w\">a&#13;b</note>\r\n"
                      "</uninstall>\r\n");

    Restart();
    // The second run starts from exactly the first run's output, so equality at the end means that
    // rewriting has reached a fixed point and can be repeated at will.
    temp_.Write("Game/Uninstall.xml", record);
    const Outcome second = RunInGame("<update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_TRUE(second.messages.empty()) << second.Text();
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), record) << "a second rewrite changes nothing";
}

// Found by the uninstall-record fuzz target: a record in another encoding whose names hold letters
// outside ASCII was rewritten into a record that no reader takes (the reader accepts some such names
// in Latin-1 but not in UTF-8), so every later update lost what it held. Such a record is carried
// over as it stood.
TEST_F(UninstallDataTest, ARecordWhoseNamesCannotBeWrittenIsKeptAsItWas)
{
    // The byte 0xAA is a letter in Latin-1, here as part of an attribute name. The hex escape ends
    // at the equals sign, because that is not a hex digit; a letter from a to f in its place would
    // be drawn into the escape.
    const std::string old = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<uninstall product=\"P\">\r\n"
                            "<note a\xaa=\"x\"/>\r\n</uninstall>\r\n";
    temp_.Write("Game/Uninstall.xml", old);
    const Outcome run = RunInGame("<update_uninstall_data path=\"Uninstall.xml\"/>");
    EXPECT_EQ(run.stoppedAt, "") << run.Text();
    // Compares all bytes, including the old encoding declaration: a record converted halfway would
    // fail here.
    EXPECT_EQ(temp_.Read("Game/Uninstall.xml"), old);
}

}  // namespace
