// Outputs that their operation did not complete: whatever failed (inside nonfatal, so that the
// install goes on) leaves what stood at the output's place as it was, and a repack_into block that
// received no output changes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "RepackTestSupport.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/FolderTree.h"
#include "fixtures/PatchRecords.h"

using namespace RepackTest;

namespace {

class IncompleteOutputTest : public RepackFixture {
protected:
    void SetUp() override
    {
        RepackFixture::SetUp();
        UseGameFolder();
        // A patch record made for other bytes than any file here holds: it never applies.
        const std::string other(64, 'o');
        std::string difference;
        ASSERT_TRUE(TarnwickTest::MakeDifference(other, other + "new", &difference));
        const std::string wrong =
            TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(other), uint32_t(other.size()), 67, difference);
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("patch.keg"), {{"wrong.ptc", wrong}, {"fresh.txt", "fresh"}}));
        GetGlobalSymbolTable().SetSymbol("Patch", temp.Join("patch.keg"));
        GetGlobalSymbolTable().SetSymbol("Game", temp.Join("game/data.keg"));
    }

    // Runs the body inside a target at the user's folder with the patch archive open on channel 0
    // and the game's archive (when there is one) on channel 1.
    bool RunBody(const std::string& body, bool gameArchive)
    {
        GetInstallerEngine().ClearOperations();
        GetConflictManager().Reset();
        messages.clear();
        const std::string open = gameArchive ? "<archive origin=\"root\" path=\"{Game}\" channel=\"1\">" : "";
        const std::string close = gameArchive ? "</archive>" : "";
        const OpResult loaded =
            LoadScript("<install><source location=\"user\"><target location=\"user\"><archive origin=\"root\" "
                       "path=\"{Patch}\">" +
                       open + body + close + "</archive></target></source></install>");
        EXPECT_EQ(loaded.code, 0) << loaded.message;
        return Install();
    }

    std::string Entry(const std::string& archive, const std::string& name)
    {
        KEGArchive keg;
        if (keg.Open(temp.Join(archive), 100).code != 0) return "<no archive>";
        Tarnwick::ByteArray bytes;
        if (KEGFile::ReadWholeFile(name, keg.GetHandle(), &bytes).code != 0) return "<no entry>";
        return std::string(bytes.Text(), bytes.size);
    }
};

// Failed outputs inside nonfatal: the install succeeds, and the files that stood at the outputs'
// places (or their absence) are left byte for byte; no working file is left behind.
TEST_F(IncompleteOutputTest, AFailedOutputLeavesWhatStoodThere)
{
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"a loose file whose patch does not apply",
         R"(<nonfatal><repack_into type="file" conflict="replace"><repack type="patch" input0_channel1="optional.txt" input1_channel0="wrong.ptc" to="optional.txt" size="67?"/></repack_into></nonfatal>)"},
        {"a new file whose input is missing",
         R"(<repack_into type="file" conflict="replace"><nonfatal><repack from="missing.txt" to="new.txt" size="5"/></nonfatal></repack_into>)"},
        {"a release note that cannot be copied over the old one",
         R"(<repack_into type="file" conflict="replace"><nonfatal><repack input0_channel0="missing.html" to="Patch.html" size="5"/></nonfatal></repack_into>)"},
        {"a fork whose input is missing",
         R"(<repack_into type="fork" conflict="replace"><nonfatal><repack from="DF.missing" to="optional.txt" size="5"/></nonfatal></repack_into>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp.Write("game/optional.txt", std::string(50, 'x'));
        temp.Write("game/Patch.html", "old notes");
        const TarnwickTest::Tree before = TarnwickTest::ReadTree(temp.Join("game"));
        const std::string body =
            std::string(
                R"(<repack_into type="file" conflict="replace"><repack from="fresh.txt" to="other.txt" size="5"/></repack_into>)") +
            c.body;
        EXPECT_TRUE(RunBody(body, false)) << Texts(messages);
        TarnwickTest::Tree after = TarnwickTest::ReadTree(temp.Join("game"));
        // The output that did complete is there; nothing else changed.
        EXPECT_EQ(after["other.txt"], "file:fresh");
        after.erase("other.txt");
        EXPECT_EQ(TarnwickTest::TreeDifference(after, before), "");
        TarnwickTest::RemoveTree(temp.Join("game/other.txt"));
        TarnwickTest::RemoveTree(temp.Join("game/new.txt"));
    }
}

// A rebuilt archive whose line failed inside nonfatal keeps the file as the old archive held it,
// and the other lines take effect.
TEST_F(IncompleteOutputTest, AFailedLineOfARebuiltArchiveKeepsTheOldEntry)
{
    ASSERT_TRUE(
        TarnwickTest::MakeArchive(temp.Join("game/data.keg"), {{"kept.txt", "kept"}, {"loose.txt", "old loose"}}));
    const bool installed = RunBody(R"(<repack_into type="keg" container="data.keg" conflict="replace">
      <repack type="kegcopy" input0_channel1="kept.txt" size="4"/>
      <nonfatal><repack type="patch" input0_channel1="loose.txt" input1_channel0="wrong.ptc" to="loose.txt" size="67?"/></nonfatal>
      <repack from="fresh.txt" to="fresh.txt" size="5"/>
    </repack_into>)",
                                   true);
    EXPECT_TRUE(installed) << Texts(messages);
    EXPECT_EQ(Entry("game/data.keg", "kept.txt"), "kept");
    EXPECT_EQ(Entry("game/data.keg", "loose.txt"), "old loose");
    EXPECT_EQ(Entry("game/data.keg", "fresh.txt"), "fresh");
}

// A repack_into block of type keg that received no output, or whose every line failed inside
// nonfatal: an archive that stood there is left byte for byte, and where none stood none is made.
TEST_F(IncompleteOutputTest, AnArchiveBlockWithoutOutputChangesNothing)
{
    const struct {
        const char* name;
        bool archiveBefore;
        const char* lines;
    } cases[] = {
        {"an empty block over an archive", true, ""},
        {"an empty block where no archive stands", false, ""},
        {"every line failed, over an archive", true,
         R"(<nonfatal><repack type="patch" input0_channel1="loose.txt" input1_channel0="wrong.ptc" to="loose.txt" size="67?"/></nonfatal>)"},
        {"every line failed, where no archive stands", false,
         R"(<nonfatal><repack from="missing.txt" to="missing.txt" size="5"/></nonfatal>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickTest::RemoveTree(temp.Join("game/data.keg"));
        if (c.archiveBefore) {
            ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("game/data.keg"), {{"loose.txt", "old loose"}}));
        }
        const TarnwickTest::Tree before = TarnwickTest::ReadTree(temp.Join("game"));
        EXPECT_TRUE(RunBody(std::string(R"(<repack_into type="keg" container="data.keg" conflict="replace">)") +
                                c.lines + "</repack_into>",
                            c.archiveBefore))
            << Texts(messages);
        EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(temp.Join("game")), before), "");
    }
}

// Found by the whole runs under fault injection: when the working archive of a block without output
// could not be deleted, the install went on as a success and left an empty archive in the game.
TEST_F(IncompleteOutputTest, AnArchiveBlockWithoutOutputWhoseFileCannotBeDeletedLeavesNothing)
{
    TarnwickTest::RemoveTree(temp.Join("game/data.keg"));
    const TarnwickTest::Tree before = TarnwickTest::ReadTree(temp.Join("game"));
    TarnwickTest::Fault fault;
    fault.operation = Tarnwick::Filestack::kDelete;
    fault.nth = 1;
    fault.error = Tarnwick::File::kErrorPosixBase + EIO;
    fault.pathPart = "data.keg";
    TarnwickTest::ScopedFault deleteFails(fault);
    const bool installed =
        RunBody(R"(<repack_into type="keg" container="data.keg" conflict="replace"></repack_into>)", false);
    EXPECT_TRUE(deleteFails.Fired());
    EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(temp.Join("game")), before), "")
        << (installed ? "installed" : "not installed") << "\n"
        << Texts(messages);
}

}  // namespace
