/*
 * Loads small XML scripts through FileListParser and compares the operations left in the engine,
 * along with the result code and message, to what the tags should give. Load clears the engine,
 * writes the script to a temporary file and reads it; Operations then turns the engine's list into
 * short names, in order. Flow conditions and symbols set by a test are shared state that carries
 * over between its loads, so the same script can be loaded again after changing one of them.
 * TearDown clears them so that they do not reach other tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/StructuralOperations.h"
#include "Installer/Source/Engine/UninstallData.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "fixtures/TempDir.h"

namespace {

// A short name for each operation the reader can make; the padding operations carry their number,
// which makes them handy markers of which elements were made.
std::string Describe(const Operation& op)
{
    if (auto* pad = dynamic_cast<const PadInstallSize*>(&op)) return "pad " + std::to_string(pad->GetMegabytes());
    // The number is the location's numeric value: "user" gives 2, and a name that is not
    // recognized leaves 0, as the error cases below show.
    if (auto* target = dynamic_cast<const OpenTargetPath*>(&op))
        return "target " + std::to_string(target->GetLocation());
    if (auto* source = dynamic_cast<const OpenSourcePath*>(&op))
        return "source " + std::to_string(source->GetLocation());
    if (dynamic_cast<const CloseTargetPath*>(&op)) return "/target";
    if (dynamic_cast<const CloseSourcePath*>(&op)) return "/source";
    if (dynamic_cast<const BeginInstall*>(&op)) return "install";
    if (dynamic_cast<const EndInstall*>(&op)) return "/install";
    if (dynamic_cast<const OpenPass*>(&op)) return "pass";
    if (dynamic_cast<const BeginNonfatal*>(&op)) return "nonfatal";
    if (dynamic_cast<const EndNonfatal*>(&op)) return "/nonfatal";
    if (auto* record = dynamic_cast<const CreateUninstallData*>(&op)) return "create " + record->path;
    if (auto* record = dynamic_cast<const UpdateUninstallData*>(&op)) return "update " + record->path;
    return "?";
}

class FileListParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops conditions left by other tests before A and B are set; a leftover Win32, for
        // example, would add uninstall operations at the end of install.
        GetConditions().ClearFlowConditions();
        GetConditions().SetFlowCondition("A", true);
        GetConditions().SetFlowCondition("B", true);
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
    }
    void TearDown() override
    {
        GetConditions().ClearFlowConditions();
        GetLocalizationTable().Clear();
        GetGlobalSymbolTable().Clear();
        GetProductSymbolTable().Clear();
    }

    // Reads the script from a file into a fresh operation list.
    OpResult Load(const std::string& xml)
    {
        // The engine outlives the load, so without this step operations of an earlier script could
        // mix with those of this one.
        engine.ClearOperations();
        temp.Write("InstallerFileList.xml", xml);
        return FileListParser::LoadFromFile(temp.Join("InstallerFileList.xml"), &engine);
    }

    std::vector<std::string> Operations() const
    {
        std::vector<std::string> names;
        for (const auto& op : engine.GetOperations()) names.push_back(Describe(*op));
        return names;
    }

    TarnwickTest::TempDir temp;
    InstallerEngine engine;
};

using Names = std::vector<std::string>;

// An if with no condition at all counts as false, so its else part is used and pad 12 is made.
// Elements directly inside an if, beside then and else, follow its condition: 4 is made because A
// is set, 5 and 10 are not because C is unset.
TEST_F(FileListParserTest, IfBlocksAndElseSelectExactlyTheirOperations)
{
    // A and B are set, C is not.
    const OpResult result = Load(R"(<?xml version="1.0"?>
<multipass_install>
  <pass/>
  <pad_install_size megabytes="1"/>
  <if true_condition="A">
    <then><pad_install_size megabytes="2"/></then>
    <else><pad_install_size megabytes="3"/></else>
    <pad_install_size megabytes="4"/>
  </if>
  <if true_condition="C">
    <pad_install_size megabytes="5"/>
    <if true_condition="A"><pad_install_size megabytes="6"/></if>
    <else>
      <pad_install_size megabytes="7"/>
      <if false_condition="C"><pad_install_size megabytes="8"/><else><pad_install_size megabytes="9"/></else></if>
    </else>
    <pad_install_size megabytes="10"/>
  </if>
  <if><pad_install_size megabytes="11"/><else><pad_install_size megabytes="12"/></else></if>
  <if and_true_condition="A" or_true_condition="C"><pad_install_size megabytes="13"/></if>
  <if true_condition="B" and_false_condition1="C" and_true_condition2="A"><pad_install_size megabytes="14"/></if>
  <if true_condition="a"><pad_install_size megabytes="15"/></if>
  <pad_install_size megabytes="16"/>
</multipass_install>
)");
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    // Block 13 starts from false, so "and A" stays false and "or C" does not lift it. Block 14
    // holds because B is set, C is unset and A is set. Block 15 is dropped because condition names
    // are case-sensitive: "a" is not "A". Inside the else of the C block, false_condition="C"
    // holds, which gives 8 and not 9.
    EXPECT_EQ(Operations(), (Names{"install", "pass", "pad 1", "pad 2", "pad 4", "pad 7", "pad 8", "pad 12", "pad 14",
                                   "pad 16", "/install"}));
}

TEST_F(FileListParserTest, SkippedOperationsAreNotLookedAtButUnknownElementsAlwaysAre)
{
    // An unknown attribute or location is an error in an active block, but here C is unset, so the
    // operations are not made and nothing looks at the values.
    const OpResult skipped = Load(R"(<multipass_install>
  <if true_condition="C">
    <pad_install_size megabytes="1" colour="red"/>
    <pass extra="1"/>
    <target location="Nowhere"/>
  </if>
</multipass_install>)");
    EXPECT_EQ(skipped.code, kResultSuccess) << skipped.message;
    EXPECT_EQ(Operations(), (Names{"install", "/install"}));

    const OpResult unknown = Load(R"(<multipass_install>
  <if true_condition="C"><foo/></if>
</multipass_install>)");
    EXPECT_EQ(unknown.code, kResultError);
    // Tag names are looked up even in a false block. The message says attribute for an unknown tag
    // too, since it comes from the same parser.
    EXPECT_EQ(unknown.message, "Unrecognized attribute \"foo\". (AttributeParser::Parse)");
}

TEST_F(FileListParserTest, ErrorsDoNotStopTheReadingAndTheLastWorstOneIsKept)
{
    // A bar element gives the error at its start and at its end tag; the operations around the
    // errors are all made, those whose binding failed too.
    struct Case {
        const char* script;
        Names operations;
        const char* message;
    };
    // When two errors are equally bad the later message wins: zip fails first, then mb, and mb is
    // reported. A failed binding does not take the operation out, so pad 3 stays in the list, as
    // does "target 0". Operations whose creation refuses an attribute are left out while their
    // closing partners are still made, which is why install name="x" gives "/install" without
    // "install". The capitalized Multipass_install makes neither end, yet its child is read. A
    // plain install opens a pass of its own, so an inner pass makes a second one.
    const Case cases[] = {
        {R"(<multipass_install><pad_install_size megabytes="1"/><bar/><pad_install_size megabytes="2"/></multipass_install>)",
         {"install", "pad 1", "pad 2", "/install"},
         "Unrecognized attribute \"bar\". (AttributeParser::Parse)"},
        {R"(<multipass_install><zip/><pad_install_size megabytes="3" mb="4"/><pad_install_size megabytes="5"/></multipass_install>)",
         {"install", "pad 3", "pad 5", "/install"},
         "Unrecognized attribute \"mb\". (AttributeParser::Parse)"},
        {R"(<multipass_install><target location="Root"><pad_install_size megabytes="6"/></target></multipass_install>)",
         {"install", "target 0", "pad 6", "/target", "/install"},
         "Unrecognized location \"Root\". (OpenSourceOrTargetPath::SetLocation)"},
        {R"(<multipass_install><target location="user" destination="{Where}"/></multipass_install>)",
         {"install", "target 2", "/target", "/install"},
         "Unrecognized location \"{Where}\". (OpenSourceOrTargetPath::SetLocation)"},
        {R"(<Multipass_install><pad_install_size megabytes="7"/></Multipass_install>)",
         {"pad 7"},
         "Unrecognized attribute \"Multipass_install\". (AttributeParser::Parse)"},
        {R"(<install><pass/></install>)", {"install", "pass", "pass", "/install"}, ""},
        // Both operations of install refuse the attribute; the later refusal is kept.
        {R"(<install name="x"><pad_install_size megabytes="8"/></install>)",
         {"pad 8", "/install"},
         "Unrecognized attribute. Call us. (OpenPass::Create)"},
        {R"(<multipass_install><nonfatal quiet="1"/></multipass_install>)",
         {"install", "/nonfatal", "/install"},
         "Unrecognized attribute. Call us. (BeginNonfatal::Create)"},
    };
    for (const Case& c : cases) {
        const OpResult result = Load(c.script);
        EXPECT_EQ(result.code, c.message[0] ? kResultError : kResultSuccess) << c.script;
        EXPECT_EQ(result.message, c.message) << c.script;
        EXPECT_EQ(Operations(), c.operations) << c.script;
    }
}

TEST_F(FileListParserTest, DeprecatedElementsWarnWithTheirLine)
{
    // The warnings are given although C is unset and no operation is made from these elements.
    const OpResult warned = Load(R"(<multipass_install>
  <if true_condition="C">
    <copy from="a" to="b"/>
    <extract input0="c" to="d" type_and_creator="TEXTttxt"/>
    <move from="a" to="b" optional="1"/>
  </if>
</multipass_install>)");
    EXPECT_EQ(warned.code, kResultWarning);
    EXPECT_EQ(warned.message, "The <move> tag is deprecated. (Used on line 5 of the installer file list.) Call us. "
                              "(FileListParser::SynthesizeMoveOp)");
    EXPECT_EQ(Operations(), (Names{"install", "/install"}));

    const OpResult copied =
        Load("<multipass_install>\n\n\n\n\n\n<if true_condition=\"C\"><copy from=\"a\"/></if>\n</multipass_install>");
    EXPECT_EQ(copied.code, kResultWarning);
    EXPECT_EQ(copied.message, "The <copy> and <extract> tags are deprecated. (Used on line 7 of the installer file "
                              "list.) Call us. (FileListParser::SynthesizeCopyOp)");

    // An attribute these elements do not know drops the warning.
    struct Case {
        const char* element;
        const char* message;
    };
    // The elements know different attributes: optional is accepted on move above but refused on
    // copy. Names are case-sensitive, so To is not to.
    const Case refused[] = {
        {R"(<move from="a" To="b"/>)", "Unrecognized attribute \"To\". Call us. (FileListParser::SynthesizeMoveOp)"},
        {R"(<copy from="a" optional="1"/>)",
         "Unrecognized attribute \"optional\". Call us. (FileListParser::SynthesizeCopyOp)"},
        {R"(<extract path="a"/>)", "Unrecognized attribute \"path\". Call us. (FileListParser::SynthesizeCopyOp)"},
    };
    for (const Case& c : refused) {
        const OpResult result = Load(std::string("<multipass_install>") + c.element + "</multipass_install>");
        EXPECT_EQ(result.code, kResultError) << c.element;
        EXPECT_EQ(result.message, c.message) << c.element;
        EXPECT_EQ(Operations(), (Names{"install", "/install"})) << c.element;
    }
}

TEST_F(FileListParserTest, RewritesLoadWithTheirDeprecationWarning)
{
    // Every element a move or copy stands for is available, so both load with their warning.
    const struct {
        const char* element;
        int32_t code;
        const char* message;
    } cases[] = {
        {R"(<move from="a" to="b"/>)", kResultWarning,
         "The <move> tag is deprecated. (Used on line 1 of the installer file list.) Call us. "
         "(FileListParser::SynthesizeMoveOp)"},
        {R"(<copy from="a" to="b"/>)", kResultWarning,
         "The <copy> and <extract> tags are deprecated. (Used on line 1 of the installer file list.) Call us. "
         "(FileListParser::SynthesizeCopyOp)"},
    };
    for (const auto& c : cases) {
        const OpResult result = Load(std::string("<multipass_install>") + c.element + "</multipass_install>");
        EXPECT_EQ(result.code, c.code) << c.element;
        EXPECT_EQ(result.message, c.message) << c.element;
    }
}

TEST_F(FileListParserTest, TheEndOfInstallAddsTheUninstallBlockOnlyForWin32)
{
    const char* script = "<install><pad_install_size megabytes=\"1\"/></install>";
    const OpResult plain = Load(script);
    EXPECT_EQ(plain.code, kResultSuccess) << plain.message;
    EXPECT_EQ(Operations(), (Names{"install", "pass", "pad 1", "/install"}));

    GetConditions().SetFlowCondition("Win32", true);
    const OpResult created = Load(script);
    EXPECT_EQ(created.code, kResultSuccess) << created.message;
    // The block is put just before "/install": a target at location 3, the uninstall record and
    // the end of that target.
    EXPECT_EQ(Operations(),
              (Names{"install", "pass", "pad 1", "target 3", "create Uninstall.xml", "/target", "/install"}));

    // A base uninstall key in the product symbols switches the same block from creating the
    // uninstall record to updating it.
    GetProductSymbolTable().SetSymbol("BaseUninstallRegistryKey", "Tarnwick\\Emberfall");
    const OpResult updated = Load("<multipass_install></multipass_install>");
    EXPECT_EQ(updated.code, kResultSuccess) << "only install ends with the uninstall block";
    const OpResult update = Load(script);
    EXPECT_EQ(update.code, kResultSuccess) << update.message;
    EXPECT_EQ(Operations(),
              (Names{"install", "pass", "pad 1", "target 3", "update Uninstall.xml", "/target", "/install"}));
}

TEST_F(FileListParserTest, ReplaceDefinesRawSymbolsForTheRestOfTheScriptOnly)
{
    GetGlobalSymbolTable().SetSymbol("Start", "kept");
    const OpResult result = Load(R"(<multipass_install>
  <pad_install_size megabytes="{MB}"/>
  <replace symbol="MB" with="12"/>
  <pad_install_size megabytes="{MB}"/>
  <replace symbol="Raw" with="{MB}{Start}"/>
  <replace with="x" symbol="MB"/>
  <pad_install_size megabytes="{MB}{MB}"/>
  <if true_condition="C"><replace symbol="Hidden" with="1"/><replace/></if>
</multipass_install>)");
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    // Symbols take effect from their element onward. The first {MB} is not yet defined and yields
    // 0, the second yields 12, and after the redefinition {MB}{MB} becomes "xx", which is no
    // number and yields 0 again.
    EXPECT_EQ(Operations(), (Names{"install", "pad 0", "pad 12", "pad 0", "/install"}));
    const GlobalSymbolTable& symbols = GetGlobalSymbolTable();
    // The value was stored without expanding it, and Substitute does not expand its own result, so
    // the braces come back as written.
    EXPECT_EQ(symbols.Substitute("{Raw}"), "{MB}{Start}");
    // A replace in a false block defines nothing, and the empty replace beside it raises no error.
    EXPECT_FALSE(symbols.HasSymbol("Hidden"));

    // The next script starts from the start-up symbols only.
    EXPECT_EQ(Load("<multipass_install/>").code, kResultSuccess);
    EXPECT_FALSE(symbols.HasSymbol("Raw"));
    EXPECT_EQ(symbols.Substitute("{Start}"), "kept");

    struct Case {
        const char* element;
        const char* message;
    };
    // A missing symbol and an empty one give the same message, which ends with a line break. An
    // unknown attribute is reported by the attribute parser instead, without one.
    const Case errors[] = {
        {R"(<replace with="1"/>)", "A replace tag is missing its symbol. Call us. (FileListParser::CreateSymbol)\n"},
        {R"(<replace symbol="" with="1"/>)",
         "A replace tag is missing its symbol. Call us. (FileListParser::CreateSymbol)\n"},
        {R"(<replace symbol="X" value="1"/>)", "Unrecognized attribute \"value\". (AttributeParser::Parse)"},
    };
    for (const Case& c : errors) {
        const OpResult error = Load(std::string("<multipass_install>") + c.element + "</multipass_install>");
        EXPECT_EQ(error.code, kResultError) << c.element;
        EXPECT_EQ(error.message, c.message) << c.element;
    }
    EXPECT_FALSE(symbols.HasSymbol("X"));
}

TEST_F(FileListParserTest, ABrokenDocumentFailsWithExpatsLineAndKeepsWhatWasRead)
{
    const OpResult result =
        Load("<multipass_install>\n<pad_install_size megabytes=\"1\"/>\n<pass>\n</multipass_install>\n");
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "Expat: mismatched tag at line 4 of \"" + temp.Join("InstallerFileList.xml") +
                                  "\". Call us. (XMLParser::InternalLoad)");
    // What was read before the fault stays in the engine, but no "/install" is added because the
    // end tag was never handled.
    EXPECT_EQ(Operations(), (Names{"install", "pad 1", "pass"}));

    // LoadFromFile is called directly here, without the clearing that Load does, so the list is
    // emptied by hand before it is checked.
    engine.ClearOperations();
    const OpResult missing = FileListParser::LoadFromFile(temp.Join("none.xml"), &engine);
    EXPECT_EQ(missing.code, kResultError);
    EXPECT_TRUE(engine.GetOperations().empty());
}

TEST_F(FileListParserTest, ScriptsAreReadFromArchives)
{
    temp.Write("Data/InstallCD/InstallerFileList/InstallerFileList.xml",
               "<install><pad_install_size megabytes=\"9\"/></install>");
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("Data").c_str(), 2000, 0, &archive));
    const OpResult result =
        FileListParser::LoadFromArchive(archive, "InstallCD\\InstallerFileList\\InstallerFileList.xml", &engine);
    EXPECT_EQ(result.code, kResultSuccess) << result.message;
    EXPECT_EQ(Operations(), (Names{"install", "pass", "pad 9", "/install"}));
    const OpResult missing = FileListParser::LoadFromArchive(archive, "InstallCD\\Missing.xml", &engine);
    EXPECT_EQ(missing.code, kResultError);
    // Closed last because both loads read through this handle.
    KFileCloseArchive(archive);
}

}  // namespace
