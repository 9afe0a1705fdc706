/*
 * Runs complete update scripts, from XML text to finished files, and compares what then lies in a
 * temporary game folder with what was expected. A test builds a patch archive, sets the install
 * folder and the symbols that the script names its archives by, then calls LoadScript, which fills
 * the shared engine, and Install, which drives it. Engine and message list outlive a single
 * script, so a test that loads several clears both before each. Two tests expect success and
 * compare contents; the other two expect Install to fail and check that the folder stayed as it
 * was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "RepackTestSupport.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/OggSounds.h"
#include "fixtures/PatchRecords.h"

using namespace RepackTest;

namespace {

// Repeatable noise: a 32-bit linear congruential generator, whose unsigned arithmetic wraps by
// design, gives one byte per step. The same seed yields the same bytes in every run, and a shorter
// request is a prefix of a longer one, so contents that must differ need different seeds.
std::string Bytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = char(x >> 24);
    }
    return bytes;
}

// The patch record that turns before into after, made by bsdiff.
std::string Difference(const std::string& before, const std::string& after)
{
    std::string difference, error;
    // A failure is only noted with EXPECT, since the ASSERT macros return without a value and
    // cannot be used in a function that returns a string.
    EXPECT_TRUE(TarnwickTest::MakeDifference(before, after, &difference, &error)) << error;
    // The record carries the checksum and size of the source it was made from, which is what ties
    // it to that one source. The self-contained record in the first test has kind 1 and zeros in
    // both places.
    return TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(before), uint32_t(before.size()), uint32_t(after.size()),
                                     difference);
}

class RepackScriptTest : public RepackFixture {};

// A whole update script as the makers write it, read by the file list reader and run through every
// phase and the commit: plain files patched in place from disk, a self-contained patch, a new file,
// and the game's archive rebuilt from its old self and the patch.
TEST_F(RepackScriptTest, AnUpdateScriptPatchesFilesAndRebuildsTheArchive)
{
    const std::string toolBefore = Bytes(20000, 1);
    std::string toolAfter = toolBefore;
    toolAfter.replace(5000, 300, Bytes(300, 9));
    // The tail is 13 bytes, so the result has 20013, the size the script states for tool.bin. The
    // level keeps its 9000 bytes, as only one of them changes, and the readme has 26.
    toolAfter += "appended tail";
    const std::string levelBefore = Bytes(9000, 2);
    std::string levelAfter = levelBefore;
    levelAfter[10] = 'X';
    const std::string readme = "Read me after the update.\n";

    temp.MakeFolder("game");
    temp.Write("game/tool.bin", toolBefore);
    // The old archive holds one entry for each fate in the script: keep.txt is copied over,
    // level.dat is patched and gone.txt is marked as deleted.
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("game/data.keg"),
                                          {{"keep.txt", "kept"}, {"level.dat", levelBefore}, {"gone.txt", "old"}}));
    ASSERT_TRUE(TarnwickTest::MakeArchive(
        temp.Join("patch.keg"), {{"tool.bin.ptc", Difference(toolBefore, toolAfter)},
                                 {"readme.ptc", TarnwickTest::PatchRecord(1, 0, 0, uint32_t(readme.size()), readme)},
                                 {"level.dat.ptc", Difference(levelBefore, levelAfter)},
                                 {"fresh.txt", "fresh"}}));
    GetInstallerState().installFolder = EnginePath(temp, "game", true);
    GetGlobalSymbolTable().SetSymbol("Patch", temp.Join("patch.keg"));
    GetGlobalSymbolTable().SetSymbol("Game", temp.Join("game/data.keg"));

    // Channel 0 is the patch archive throughout. Channel 1 has an archive only inside the inner
    // archive element, so the first block finds its channel 1 input tool.bin on disk, while the
    // second takes keep.txt and level.dat from the old data.keg. That same data.keg is also the
    // container being written, so the old one has to stay readable until the new one is complete.
    const OpResult loaded = LoadScript(R"(<?xml version="1.0"?>
<install>
 <source location="user">
  <target location="user">
   <archive origin="root" path="{Patch}">
    <repack_into type="file" conflict="replace">
     <repack type="patch" input0_channel1="tool.bin" input1_channel0="tool.bin.ptc" to="tool.bin" size="20013"/>
     <repack type="copypatch" from="readme.ptc" to="Docs\readme.txt" size="26"/>
     <repack from="fresh.txt" size="5"/>
    </repack_into>
    <archive origin="root" path="{Game}" channel="1">
     <repack_into type="keg" container="data.keg" conflict="replace">
      <repack type="kegcopy" input0_channel1="keep.txt" size="4"/>
      <repack type="patch" input0_channel1="level.dat" input1_channel0="level.dat.ptc" to="level.dat" size="9000"/>
      <repack type="deletemarker" to="gone.txt" size="0"/>
     </repack_into>
    </archive>
   </archive>
  </target>
 </source>
</install>
)");
    ASSERT_EQ(loaded.code, 0) << loaded.message;
    ASSERT_TRUE(Install()) << Texts(messages);

    // Comparing inside EXPECT_TRUE keeps a mismatch from printing some 20000 binary bytes, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(temp.Read("game/tool.bin") == toolAfter);
    EXPECT_EQ(temp.Read("game/Docs/readme.txt"), readme);
    EXPECT_EQ(temp.Read("game/fresh.txt"), "fresh");
    KEGArchive archive;
    // The archive is opened afresh after the commit, so the entries read below are those of the
    // rebuilt file.
    ASSERT_EQ(archive.Open(temp.Join("game/data.keg"), 100).code, 0);
    Tarnwick::ByteArray bytes;
    ASSERT_EQ(KEGFile::ReadWholeFile("keep.txt", archive.GetHandle(), &bytes).code, 0);
    EXPECT_EQ(std::string(bytes.Text(), bytes.size), "kept");
    ASSERT_EQ(KEGFile::ReadWholeFile("level.dat", archive.GetHandle(), &bytes).code, 0);
    EXPECT_TRUE(std::string(bytes.Text(), bytes.size) == levelAfter);
    // The entry has to be reported as deleted, which is more than failing to find it.
    EXPECT_TRUE(KFileIsDeleted(archive.GetHandle(), "gone.txt"));
}

// Patches that cannot apply: a difference given to copypatch, and a record for another source,
// which is retried until the policy gives up and writes nothing.
TEST_F(RepackScriptTest, PatchesThatCannotApplyFailAndWriteNothing)
{
    const std::string before = Bytes(3000, 4), after = Bytes(3100, 5);
    temp.MakeFolder("game");
    // These 14 bytes match neither the size of 3000 nor the checksum in the record, so the
    // difference has no valid source on disk.
    temp.Write("game/a.bin", "not the source");
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("patch.keg"), {{"a.ptc", Difference(before, after)}}));
    GetInstallerState().installFolder = EnginePath(temp, "game", true);
    GetGlobalSymbolTable().SetSymbol("Patch", temp.Join("patch.keg"));
    RetryPolicy policy;
    // Bounds the retries of the second case. The fixture puts the default policy back when the
    // test ends.
    policy.maximumAttempts = 3;
    SetRetryPolicy(policy);
    // The first element names no source at all, so its whole message is known. The second does
    // name one, the wrong file, and there only the patch's name is looked for.
    const struct {
        const char* element;
        const char* message;  // a part of the failure
    } cases[] = {
        {R"(<repack type="copypatch" from="a.ptc" to="a.bin" size="3100"/>)",
         "The source data for a patch file could not be located. (Patch: \"a.ptc\". Output: \"a.bin\".) "
         "(CopyPatchConverter::Repack)"},
        {R"(<repack type="patch" input0_channel1="a.bin" input1_channel0="a.ptc" to="a.bin" size="3100"/>)", "a.ptc"},
    };
    for (const auto& c : cases) {
        // The fixture's LoadScript does not empty the engine's list itself, so without this the
        // second case would run the first one's operation too.
        GetInstallerEngine().ClearOperations();
        messages.clear();
        const OpResult loaded = LoadScript(std::string(R"(<install><source location="user"><target location="user">
<archive origin="root" path="{Patch}"><repack_into type="file" conflict="replace">)") +
                                           c.element + "</repack_into></archive></target></source></install>");
        // Both scripts are well formed and must load; the failure belongs to the run.
        ASSERT_EQ(loaded.code, 0) << loaded.message;
        EXPECT_FALSE(Install());
        ASSERT_FALSE(messages.empty());
        // Install passes the same list on to the undoing of created objects, so the last message
        // is still the patch failure only if nothing was reported after it.
        EXPECT_EQ(messages.back().code, 3);
        EXPECT_NE(messages.back().message.find(c.message), std::string::npos) << messages.back().message;
        // Although conflict is "replace", the file that stood there must survive both the failed
        // attempts and the undoing.
        EXPECT_EQ(temp.Read("game/a.bin"), "not the source");
    }
}

// The other converters and the fork target from a script: a decoded sound, an empty file and a
// file's two forks, over files that stood there before.
TEST_F(RepackScriptTest, SoundsEmptyFilesAndForksFromAScript)
{
    std::string ogg, error;
    ASSERT_TRUE(TarnwickTest::EncodeOgg(TarnwickTest::MakeTone(2, 3000), 2, 22050, &ogg, &error)) << error;
    OggImageBuffer wav;
    // The expected sound comes from the same decoder, so the test shows that the script delivers
    // the decoder's output whole, not that the decoding itself is right.
    ASSERT_EQ(InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), wav).code, 0);
    temp.MakeFolder("game");
    // The older content is longer than the 8 bytes that replace it, so a file overwritten without
    // being cut would show a leftover tail.
    temp.Write("game/Tool", "an older data fork that is longer");
    temp.Write("game/empty.txt", "not empty before");
    // The base element's path goes in front of the input names only: "hit.ogg" is found as
    // "Sounds\hit.ogg", while the output "Tool" lands directly in the game folder and the wav
    // names its Sounds folder itself.
    ASSERT_TRUE(TarnwickTest::MakeArchive(
        temp.Join("patch.keg"),
        {{"Sounds\\hit.ogg", ogg}, {"Sounds\\DF.Tool", "new data"}, {"Sounds\\RF.Tool", "new resources"}}));
    GetInstallerState().installFolder = EnginePath(temp, "game", true);
    GetGlobalSymbolTable().SetSymbol("Patch", temp.Join("patch.keg"));
    // Both fork entries have the same output name; the DF. or RF. in front of the input name is
    // what tells the two forks apart.
    const OpResult loaded = LoadScript(R"(<install><target location="user">
<archive origin="root" path="{Patch}"><base path="Sounds\">
 <repack_into type="file" conflict="replace">
  <repack type="ogg" from="hit.ogg" to="Sounds\hit.wav" size="2000?"/>
  <repack type="emptyfile" to="empty.txt" size="0"/>
 </repack_into>
 <repack_into type="fork" conflict="replace">
  <repack from="DF.Tool" to="Tool" size="8"/>
  <repack from="RF.Tool" to="Tool" size="13"/>
 </repack_into>
</base></archive></target></install>)");
    ASSERT_EQ(loaded.code, 0) << loaded.message;
    ASSERT_TRUE(Install()) << Texts(messages);
    EXPECT_TRUE(temp.Read("game/Sounds/hit.wav") == std::string(wav.Text(), wav.size));
    EXPECT_EQ(temp.Read("game/empty.txt"), "");
    EXPECT_EQ(temp.Read("game/Tool"), "new data");
    // The resource fork is kept in a hidden file beside the data file.
    EXPECT_EQ(temp.Read("game/.Tool.rsrc"), "new resources");
}

// The names of outputs come from the script like every other path and pass the same checks: a file
// output's name and an archive output's container.
TEST_F(RepackScriptTest, OutputNamesThatCouldLeaveTheGameAreRefused)
{
    // The game folder starts empty, so anything found in it later was left by a refused script.
    temp.MakeFolder("game");
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("patch.keg"), {{"new.txt", "new"}}));
    GetInstallerState().installFolder = EnginePath(temp, "game", true);
    GetGlobalSymbolTable().SetSymbol("Patch", temp.Join("patch.keg"));
    // Steps to the parent, one of them behind a harmless first folder, a rooted name, a drive
    // prefix, control characters and a "." component. The tab and line feed are written as
    // character references because an XML reader turns raw ones in an attribute into spaces.
    const char* const names[] = {"..\\outside.txt", "a\\..\\..\\outside.txt", "\\outside.txt", "C:outside.txt",
                                 "a&#9;b.txt",      "a&#10;\\b.txt",          ".\\x.txt"};
    for (const char* name : names) {
        for (const char* type : {"file", "fork", "keg"}) {
            SCOPED_TRACE(std::string(type) + " " + name);
            GetInstallerEngine().ClearOperations();
            messages.clear();
            // An archive output takes the name as its container and its entry keeps the name
            // new.txt, while the other two types take it as the entry's own output name.
            const std::string block =
                std::string(type) == "keg"
                    ? std::string("<repack_into type=\"keg\" container=\"") + name +
                          "\" conflict=\"replace\"><repack from=\"new.txt\" size=\"3\"/></repack_into>"
                    : std::string("<repack_into type=\"") + type +
                          "\" conflict=\"replace\"><repack from=\"new.txt\" to=\"" + name +
                          "\" size=\"3\"/></repack_into>";
            const OpResult loaded = LoadScript("<install><target location=\"user\"><archive origin=\"root\" "
                                               "path=\"{Patch}\">" +
                                               block + "</archive></target></install>");
            // The reader accepts these names; it is the run that has to refuse them.
            ASSERT_EQ(loaded.code, 0) << loaded.message;
            EXPECT_FALSE(Install());
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back().code, 3);
            EXPECT_NE(messages.back().message.find("is refused"), std::string::npos) << messages.back().message;
            // The temporary folder is the parent of the game folder, so "..\outside.txt" would
            // appear here.
            EXPECT_FALSE(temp.Has("outside.txt"));
            EXPECT_FALSE(temp.Has("C:outside.txt"));
            // Not even an empty folder may remain, such as the "a" of the second name.
            EXPECT_TRUE(temp.Names("game").empty());
        }
    }
}

}  // namespace
