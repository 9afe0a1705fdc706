/*
 * Repacks files into KEG archives through the installer's engine, then opens the results to check
 * contents and stored sizes. One test runs a whole install script, one checks the size and weight
 * estimates of single operations, and one drives a target by hand. They work on the global engine,
 * installer state and conflict manager, so what one step leaves there is seen by the next. In each
 * script an open comes before its repacks and a close after them.
 */
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "RepackTestSupport.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/OggSounds.h"

using namespace RepackTest;

namespace {

class RepackKEGTargetTest : public RepackFixture {
protected:
    // The stored file's contents and its stored size; false when it cannot be read.
    static bool ReadStored(KFileArchiveHandle archive, const std::string& name, std::string* bytes, uint32_t* stored)
    {
        KFileFileHandle file = nullptr;
        // On this return both outputs keep their former values, so look at the result before using
        // them.
        if (KFileOpenFileEx(archive, name.c_str(), 0, &file) == 0) return false;
        const uint32_t size = KFileGetFileSize(file);
        *stored = KFileGetFileCompressedSize(file);
        bytes->assign(size, '\0');
        uint32_t read = 0;
        // An empty file succeeds without a read; for others a short read counts as failure, and
        // the handle is closed either way.
        const bool ok = size == 0 || (KFileReadFile(file, &(*bytes)[0], size, &read) && read == size);
        KFileCloseFile(file);
        return ok;
    }
};

// A whole script that rebuilds an existing archive: new files from the patch archive (compressed,
// or stored as they are by their kind), raw copies from the old archive, a delete marker, a decoded
// sound and a per-file delete marker; the commit puts the new archive in the old one's place.
TEST_F(RepackKEGTargetTest, AnArchiveIsRebuiltFromThePatchAndTheOldArchive)
{
    const std::string text(200000, 'a');
    std::string music(50000, '\0');
    // Gives varied bytes that can be repeated: i = 1 gives 7919 >> 3 = 989, whose low byte is 221.
    for (size_t i = 0; i < music.size(); ++i) music[i] = char((i * 7919u) >> 3);
    std::string ogg, error;
    const std::string pcm = TarnwickTest::MakeTone(1, 4000);
    ASSERT_TRUE(TarnwickTest::EncodeOgg(pcm, 1, 22050, &ogg, &error)) << error;
    OggImageBuffer wav;
    // The expected sound comes from the installer's own decoder, so the test checks how the sound
    // gets into the archive, not how well it is decoded.
    ASSERT_EQ(InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), wav).code, 0);
    const std::string expectedWav(wav.Text(), wav.size);

    temp.MakeFolder("game");
    // new.txt is in both archives with different contents, so the final check shows which one won.
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("game/data.keg"),
                                          {{"keep.txt", "kept bytes"}, {"gone.txt", "x"}, {"new.txt", "old"}}));
    ASSERT_TRUE(TarnwickTest::MakeArchive(
        temp.Join("patch.keg"),
        {{"Patch\\new.txt", text}, {"Patch\\music.mp3", music}, {"Patch\\snd.ogg", ogg}, {"Patch\\late.txt", "late"}}));
    Context context;
    context.targetPath = EnginePath(temp, "game", true);
    context.basePath = "Patch\\";
    context.archives[0] = {temp.Join("patch.keg")};
    AddContext(context);
    // The copy keeps the target path but moves the input to channel 1, where the kegcopy looks.
    // The base path is cleared because names in the old archive have no Patch prefix.
    Context old = context;
    old.basePath.clear();
    old.archives[0].clear();
    old.archives[1] = {temp.Join("game/data.keg")};
    AddContext(old);
    Add<OpenRepackTarget>({{"type", "keg"}, {"container", "data.keg"}, {"conflict", "replace"}});
    Add<Repack>({{"type", "kegcopy"}, {"input0_channel1", "keep.txt"}, {"size", "10"}});
    Add<Repack>({{"type", "deletemarker"}, {"to", "gone.txt"}, {"size", "0"}});
    Add<CloseRepackTarget>({});
    AddContext(context);
    // This second block names the same container as the first, and the finished archive must hold
    // the outputs of both.
    Add<OpenRepackTarget>({{"type", "keg"}, {"container", "data.keg"}});
    Add<Repack>({{"from", "new.txt"}, {"size", "200000"}});
    Add<Repack>({{"from", "music.mp3"}, {"size", "50000"}});
    Add<Repack>({{"type", "ogg"}, {"from", "snd.ogg"}, {"to", "snd.wav"}, {"size", "100?"}});
    Add<Repack>({{"from", "late.txt"}, {"to", "late.txt"}, {"size", "4"}, {"options", "delete_marker/1"}});
    Add<CloseRepackTarget>({});

    ASSERT_TRUE(Install()) << Texts(messages);
    EXPECT_FALSE(temp.Has("game/data.keg.Trash"));
    KEGArchive archive;
    ASSERT_EQ(archive.Open(temp.Join("game/data.keg"), 100).code, 0);
    const struct {
        const char* name;
        std::string bytes;
        bool compressed;
    } stored[] = {{"keep.txt", "kept bytes", false},
                  {"new.txt", text, true},
                  {"music.mp3", music, false},
                  {"snd.wav", expectedWav, true},
                  {"late.txt", "late", false}};
    for (const auto& s : stored) {
        std::string bytes;
        uint32_t storedSize = 0;
        ASSERT_TRUE(ReadStored(archive.GetHandle(), s.name, &bytes, &storedSize)) << s.name;
        EXPECT_EQ(bytes, s.bytes) << s.name;
        // Only music.mp3 is held to an exact stored size. For the other uncompressed rows just the
        // contents are compared.
        if (s.compressed) {
            EXPECT_LT(storedSize, bytes.size()) << s.name;
        } else if (std::string(s.name) == "music.mp3") {
            EXPECT_EQ(storedSize, bytes.size());
        }
    }
    // A failed open could also mean that the name was never there, so the marker itself is asked
    // for.
    EXPECT_TRUE(KFileIsDeleted(archive.GetHandle(), "gone.txt"));
}

// The size estimate: declared size x converter factor x target factor.
TEST_F(RepackKEGTargetTest, TheSizeEstimateFollowsTheFactors)
{
    // In the first row 1000000 x 0.5 gives 500000 bytes, and the weight is six times the declared
    // size. A ratio of 0.25 halves the bytes but leaves the weight alone, and a nan ratio gives 0
    // bytes. In the last row 4294967294 has no exact float; the nearest is 2^32, which does not
    // fit 32 bits, and the expected size is the 32-bit maximum.
    const struct {
        const char* targetType;
        const char* targetOptions;
        const char* converter;
        const char* size;
        uint32_t bytes;
        float weight;
    } cases[] = {
        {"keg", "", "raw", "1000000", 500000, 6000000.0f},
        {"keg", "compression_ratio/0.25", "raw", "1000000", 250000, 6000000.0f},
        {"keg", "compression_ratio/nan", "raw", "1000", 0, 6000.0f},
        {"file", "", "ogg", "1000", 12000, 18000.0f},
        {"keg", "", "kegcopy", "1000", 500, 1200.0f},
        {"file", "", "raw", "4294967294", 0xFFFFFFFFu, 4294967294.0f},
    };
    for (const auto& c : cases) {
        // Operations left from the row before would shift the indexes 0 and 1 used below.
        GetInstallerEngine().ClearOperations();
        Add<OpenRepackTarget>({{"type", c.targetType}, {"container", "x.keg"}, {"options", c.targetOptions}});
        ASSERT_EQ(Add<Repack>({{"type", c.converter}, {"from", "a"}, {"size", c.size}}).code, 0);
        Add<CloseRepackTarget>({});
        MessageList list;
        ASSERT_TRUE(GetInstallerEngine().Validate(list));
        // Before the weights are scaled, the repack's own step gives them.
        GetInstallerEngine().GetOperations()[0]->CalculateDiskSpace();
        Operation& repack = *GetInstallerEngine().GetOperations()[1];
        ASSERT_EQ(repack.CalculateDiskSpace().code, 0);
        EXPECT_EQ(repack.size, c.bytes) << c.converter << " " << c.targetOptions;
        EXPECT_FLOAT_EQ(repack.weight, c.weight) << c.converter << " " << c.targetOptions;
        // The close operation's step is not run here, so the target is released by hand before the
        // next row opens its own.
        GetInstallerState().ReleaseRepackTarget();
    }
}

// Direct use of the target: an overrun, an empty output, and a discarded output that must not take
// an earlier output of the same name with it.
TEST_F(RepackKEGTargetTest, OverrunsEmptyOutputsAndDiscardedOutputs)
{
    temp.MakeFolder("game");
    InstallerState& state = GetInstallerState();
    // The same pass number is given to GetWorkingPath below to find the archive.
    state.passNumber = 1;
    state.targetPath = EnginePath(temp, "game", true);
    KEGTarget* target = new KEGTarget(state.targetPath + "t.keg", ConflictResolution(), nullptr, "");
    state.SetRepackTarget(target);
    ASSERT_EQ(target->ConflictCheckContainer().code, 0);
    MessageList list;
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(list)) << Texts(list);

    ASSERT_EQ(target->Open("a.txt", "a.txt", 3, "").code, 0);
    ASSERT_EQ(target->Write("abc", 3).code, 0);
    ASSERT_EQ(target->Close().code, 0);
    ASSERT_EQ(target->Open("a.txt", "a.txt", 3, "").code, 0);
    ASSERT_EQ(target->Abort().code, 0);  // nothing written: the earlier a.txt stays
    ASSERT_EQ(target->Open("b.txt", "b.txt", 2, "").code, 0);
    // Three bytes against a declared two: the write must fail with this message, and the abort
    // after it must still succeed.
    EXPECT_NE(target->Write("abc", 3).message.find("(KEGTarget::Write/overrun)"), std::string::npos);
    ASSERT_EQ(target->Abort().code, 0);
    ASSERT_EQ(target->Open("empty.txt", "", 0, "").code, 0);
    ASSERT_EQ(target->Close().code, 0);
    // Taken once every output is closed or aborted, so the growth checked below comes from the
    // release alone.
    const uint64_t before = state.bytesWritten;
    ASSERT_EQ(state.ReleaseRepackTarget().code, 0);
    EXPECT_GT(state.bytesWritten, before);

    KEGArchive archive;
    // No commit runs in this test, so the archive is read at its working path, and only after the
    // release.
    ASSERT_EQ(archive.Open(GetConflictManager().GetWorkingPath(1, state.targetPath + "t.keg"), 100).code, 0);
    std::string bytes;
    uint32_t stored = 0;
    ASSERT_TRUE(ReadStored(archive.GetHandle(), "a.txt", &bytes, &stored));
    EXPECT_EQ(bytes, "abc");
    EXPECT_FALSE(ReadStored(archive.GetHandle(), "b.txt", &bytes, &stored));
    // ReadStored returns true for an empty entry, so false means that the name cannot be opened at
    // all, though its Close succeeded.
    EXPECT_FALSE(ReadStored(archive.GetHandle(), "empty.txt", &bytes, &stored));
}

}  // namespace
