#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ConflictTestSupport.h"
#include "Installer/Source/Engine/ArchiveOperations.h"
#include "Installer/Source/Engine/Converters.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "RepackTestSupport.h"
#include "Source/System/Time/Time.h"
#include "Streams/KegImage.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/LargestRequest.h"
#include "fixtures/PatchRecords.h"
#include "fixtures/SignedArchive.h"

using namespace RepackTest;

namespace {

class RepackConverterTest : public RepackFixture {
protected:
    // Inputs read from disk under the temporary folder (no archive on the channel, pass 0).
    void ReadFromDisk() { GetInstallerState().sourcePath = EnginePath(temp, "", true); }
    // The image written to the file, opened as the only archive of a channel (closed by the caller).
    ArchiveStack OpenImage(KegTest::KegImage& image, const std::string& file)
    {
        const std::vector<uint8_t> bytes = image.Build();
        temp.Write(file, std::string(bytes.begin(), bytes.end()));
        ArchiveStackEntry entry;
        EXPECT_TRUE(KFileOpenArchive(temp.Join(file).c_str(), 6001, 0, &entry.archive));
        entry.priority = 6001;
        return ArchiveStack{entry};
    }
    ArchiveStack none;
};

// A large input reaches a target that takes pieces in 512 KiB pieces, any other in one piece.
TEST_F(RepackConverterTest, TheRawCopyStreamsLargeInputsInPieces)
{
    std::string big(10u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31u >> 7);
    temp.Write("big", big);
    ReadFromDisk();
    for (bool pieces : {true, false}) {
        RecordingTarget target(pieces);
        PassthroughConverter raw;
        const OpResult result = raw.Repack(&target, "big", none, "", none, "out", "", uint32_t(big.size()), false);
        EXPECT_EQ(result.code, 0) << result.message;
        ASSERT_EQ(target.closed.size(), 1u);
        EXPECT_TRUE(target.closed[0].second == big);
        EXPECT_EQ(target.writes, pieces ? std::vector<uint32_t>(20, 0x80000u) : std::vector<uint32_t>{10u << 20});
    }
}

TEST_F(RepackConverterTest, TheRawCopyWarnsWhenTheSizeDiffersFromTheDeclaredOne)
{
    temp.Write("a.dat", std::string(100, 'x'));
    ReadFromDisk();
    const struct {
        uint32_t declared;
        bool approximate;
        bool warns;
    } cases[] = {{90, false, true}, {90, true, false}, {100, false, false}, {Repack::kNoDeclaredSize, false, true}};
    for (const auto& c : cases) {
        RecordingTarget target(true);
        PassthroughConverter raw;
        const OpResult result = raw.Repack(&target, "a.dat", none, "", none, "a.dat", "", c.declared, c.approximate);
        EXPECT_EQ(result.code, c.warns ? 2 : 0) << c.declared;
        if (c.declared == 90 && c.warns) {
            EXPECT_EQ(result.message, "File size of \"a.dat\" (100 bytes) doesn't match installer file list size "
                                      "(90 bytes). (PassthroughConverter::Repack)");
        }
        EXPECT_EQ(target.closed.size(), 1u);
    }
}

// A failed write or a cancel discards the output instead of keeping part of it.
TEST_F(RepackConverterTest, AFailedWriteOrACancelDiscardsTheOutput)
{
    temp.Write("a.dat", "abc");
    ReadFromDisk();
    for (bool cancel : {false, true}) {
        RecordingTarget target(true);
        if (cancel)
            GetInstallerEngine().Cancel();
        else
            target.writeResult = OpResult(3, "disk full");
        PassthroughConverter raw;
        const OpResult result = raw.Repack(&target, "a.dat", none, "", none, "a.dat", "", 3, false);
        EXPECT_EQ(result.code, cancel ? 4 : 3);
        EXPECT_EQ(target.closed.size(), 0u);
        EXPECT_EQ(target.aborts, 1);
        GetInstallerEngine().ClearCancel();
    }
}

// The element's attributes and its validation, one row per case.
TEST_F(RepackConverterTest, AttributesAndValidation)
{
    const struct {
        Attributes attributes;
        int createCode;
        int validateCode;
        const char* message;  // of the first non-success, "" when none
    } cases[] = {
        {{{"from", "a.dat"}, {"size", "10"}}, 0, 0, ""},
        {{{"from", "a.dat"}}, 0, 2, "No size was given for \"a.dat\". (Repack::Validate)"},
        {{{"type", "emptyfile"}, {"from", "Data\\a.dat"}, {"size", "0"}},
         0,
         3,
         "Converter for \"Data/a.dat\" cannot take 1 input(s). (Repack::Validate)"},
        {{{"type", "raw"}, {"type", "ogg"}, {"from", "a"}, {"size", "1"}},
         3,
         0,
         "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)"},
        {{{"type", "Raw"}, {"from", "a"}, {"size", "1"}},
         3,
         0,
         "Unrecognized attribute \"Raw\". (AttributeParser::Parse)"},
        {{{"type", "deletemarker"}, {"to", "x"}, {"size", "0"}}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        GetInstallerEngine().ClearOperations();
        const OpResult created = Add<Repack>(c.attributes);
        EXPECT_EQ(created.code, c.createCode) << created.message;
        ASSERT_EQ(GetInstallerEngine().GetOperations().size(), 1u);
        const OpResult validated = GetInstallerEngine().GetOperations()[0]->Validate();
        EXPECT_EQ(validated.code, c.validateCode) << validated.message;
        EXPECT_EQ(created.code != 0 ? created.message : validated.message, c.message);
    }
}

// The texts of repack_into and of the targets that name the support contact show it expanded.
TEST_F(RepackConverterTest, TargetTextsNameTheSupportContact)
{
    GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
    GetInstallerEngine().ClearOperations();
    EXPECT_EQ(Add<OpenRepackTarget>({{"type", "Keg"}}).message,
              "Unrecognized repack type \"Keg\". Call us. (OpenRepackTarget::SetRepackType)");
    EXPECT_EQ(GetInstallerEngine().GetOperations()[0]->Validate().message,
              "Repack type left unspecified. Call us. (OpenRepackTarget::Validate)");

    ASSERT_EQ(Add<OpenRepackTarget>({{"type", "file"}}).code, 0);
    Operation& open = *GetInstallerEngine().GetOperations()[1];
    ASSERT_EQ(open.Execute().code, 0);
    EXPECT_EQ(open.Execute().message,
              "A repack_into block can't stand inside another one. Call us. (OpenRepackTarget::InternalExecute)");
    GetInstallerState().ReleaseRepackTarget();

    ForkTarget fork(ConflictResolution(), nullptr);
    EXPECT_EQ(fork.Open("Icon", "Data\\Icon", 4, "").message,
              "Couldn't identify destination fork of \"Data/Icon\"; the destination filename wasn't prefixed with "
              "either \"DF.\" or \"RF.\" Call us. (ForkTarget::Open)");
    GetLocalizationTable().Clear();
}

TEST_F(RepackConverterTest, SizesChannelsAndTheMissingTarget)
{
    ASSERT_EQ(Add<Repack>({{"input0_channel1", "a"}, {"input1_channel0", "b"}, {"size", "123?"}}).code, 0);
    Repack& repack = static_cast<Repack&>(*GetInstallerEngine().GetOperations()[0]);
    EXPECT_EQ(repack.declaredSize, 123u);
    EXPECT_EQ(repack.approximate, 1);
    EXPECT_EQ(repack.input0Channel, 1u);
    EXPECT_EQ(repack.input1Channel, 0u);
    ASSERT_EQ(Add<Repack>({{"from", "a"}, {"size", "4294967297"}}).code, 0);
    EXPECT_EQ(static_cast<Repack&>(*GetInstallerEngine().GetOperations()[1]).declaredSize, 1u);

    EXPECT_EQ(repack.ConflictCheck().message, "Repack target was unspecified. (Repack::ConflictCheck)");
    EXPECT_EQ(repack.Execute().message, "Repack target was unspecified. (Repack::RepackEngine)");

    const struct {
        Attributes attributes;
        int createCode;
        int validateCode;
    } targets[] = {
        {{{"type", "keg"}}, 0, 0},
        {{{"type", "zip"}}, 3, 3},
        {{}, 0, 3},
        {{{"type", "file"}, {"uninstall", "recursive"}}, 0, 3},
    };
    for (const auto& t : targets) {
        std::unique_ptr<Operation> operation;
        std::vector<const char*> list;
        for (const auto& pair : t.attributes) {
            list.push_back(pair.first.c_str());
            list.push_back(pair.second.c_str());
        }
        list.push_back(nullptr);
        EXPECT_EQ(OpenRepackTarget::Create(operation, list.data()).code, t.createCode);
        ASSERT_TRUE(operation);
        EXPECT_EQ(operation->Validate().code, t.validateCode);
    }
}

// repack_into blocks do not nest; a close without a target succeeds.
TEST_F(RepackConverterTest, NestedBlocksAreRefusedAndEveryTargetIsReleased)
{
    Add<OpenRepackTarget>({{"type", "file"}});
    Add<OpenRepackTarget>({{"type", "fork"}});
    Add<CloseRepackTarget>({});
    Add<CloseRepackTarget>({});
    const auto& ops = GetInstallerEngine().GetOperations();
    EXPECT_EQ(ops[0]->CalculateDiskSpace().code, 0);
    EXPECT_EQ(ops[1]->CalculateDiskSpace().code, 3);
    EXPECT_EQ(ops[2]->CalculateDiskSpace().code, 0);
    EXPECT_EQ(GetInstallerState().GetRepackTarget(), nullptr);
    EXPECT_EQ(ops[3]->CalculateDiskSpace().code, 0);
}

uint32_t gNow = 0;
uint32_t gStep = 0;
uint32_t gReadings = 0;
uint32_t TestSeconds()
{
    ++gReadings;
    gNow += gStep;
    return gNow;
}

// The retry policy: the first attempt always, the first retry reopens the archives and logs, then
// until 49 attempts or 60 seconds after the first failure; a cancel ends it.
TEST_F(RepackConverterTest, TheRetryPolicyCountsAttemptsAndSeconds)
{
    const struct {
        uint32_t step;
        bool cancel;
        uint32_t attempts;
    } cases[] = {{0, false, 49}, {10, false, 8}, {61, false, 2}, {0, true, 1}};
    for (const auto& c : cases) {
        RetryPolicy policy;
        policy.seconds = &TestSeconds;
        SetRetryPolicy(policy);
        gNow = 1000;
        gStep = c.step;
        if (c.cancel) GetInstallerEngine().Cancel();
        GetInstallLog().Clear();
        RetryState retry;
        uint32_t made = 0;
        while (retry.ShouldRetry(OpResult(3, "read failed"))) ++made;
        EXPECT_EQ(made, c.attempts) << c.step;
        GetInstallerEngine().ClearCancel();
    }
}

// A sound that keeps failing to decode is retried until the policy gives up: one log line, the
// archives reopened (still usable), no output written.
TEST_F(RepackConverterTest, AFailingConversionIsRetriedAndTheArchivesReopened)
{
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("in.keg"), {{"bad.ogg", "not an ogg stream at all"}}));
    InstallerState& state = GetInstallerState();
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("in.keg").c_str(), 6001, 0, &archive));
    state.PushArchive(0, archive);
    RetryPolicy policy;
    policy.maximumAttempts = 5;
    SetRetryPolicy(policy);

    RecordingTarget target(true);
    OggConverter ogg;
    const OpResult result = ogg.Repack(&target, "bad.ogg", state.GetArchiveStack(0), "", state.GetArchiveStack(1),
                                       "bad.wav", "", 100, false);
    EXPECT_EQ(result.code, 3);
    EXPECT_TRUE(target.closed.empty());
    EXPECT_TRUE(target.writes.empty());
    const std::vector<std::string> lines = ConflictTest::TakeInstallLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Error encountered. Retrying: " + result.message);
    ASSERT_EQ(state.GetArchiveStack(0).size(), 1u);
    KFileArchiveHandle reopened = state.GetArchiveStack(0)[0].archive;
    ASSERT_NE(reopened, nullptr);
    int32_t priority = 0;
    EXPECT_TRUE(KFileGetArchivePriority(reopened, &priority));
    EXPECT_EQ(priority, 6001);
    KFileFileHandle file = nullptr;
    EXPECT_NE(KFileOpenFileEx(reopened, "bad.ogg", 0, &file), 0u);
    if (file != nullptr) KFileCloseFile(file);
}

// deletemarker needs a KEG target; kegcopy an archived input.
TEST_F(RepackConverterTest, ArchiveConvertersRefuseOtherTargetsAndDiskInputs)
{
    RecordingTarget target(true);
    DeleteMarkerConverter marker;
    EXPECT_EQ(marker.Repack(&target, "", none, "", none, "x", "", 0, false).message,
              "Current target is not an KEG archive. (RepackTarget::GetKEGArchive)");
    KegCopyConverter copy;
    EXPECT_EQ(copy.Repack(&target, "a", none, "", none, "a", "", 0, false).code, 3);
}

}  // namespace

namespace {

// What a raw copy of the name from the channel's archives gives: the bytes, or "error: " and the
// failure's message.
std::string ReadThroughChannel(const std::string& name, int channel)
{
    InstallerState& state = GetInstallerState();
    RecordingTarget target(true);
    PassthroughConverter raw;
    const OpResult result = raw.Repack(&target, name, state.GetArchiveStack(channel), "", state.GetArchiveStack(1),
                                       name, "", Repack::kNoDeclaredSize, true);
    if (result.code >= 3) return "error: " + result.message;
    return target.closed.size() == 1 ? target.closed[0].second : std::string("no output");
}

// A retry opens a view of an archive again as the same view, under the same priorities.
TEST_F(RepackConverterTest, AReopenedViewIsTheSameView)
{
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("in.keg"), {{"Data\\a.txt", "inside"}, {"b.txt", "outside"}}));
    ASSERT_EQ(Add<OpenArchive>({{"origin", "root"}, {"path", EnginePath(temp, "in.keg")}, {"view", "Data"}}).code, 0);
    ASSERT_EQ(GetInstallerEngine().GetOperations()[0]->Execute().code, 0);
    for (uint32_t flags : {kReopenUncached, 0u}) {
        SCOPED_TRACE(flags);
        EXPECT_TRUE(ReopenArchives(flags));
        const ArchiveStack& stack = GetInstallerState().GetArchiveStack(0);
        ASSERT_EQ(stack.size(), 1u);
        int32_t priority = 0;
        EXPECT_TRUE(KFileGetArchivePriority(stack[0].archive, &priority));
        EXPECT_EQ(priority, 6002);
        EXPECT_EQ(ReadThroughChannel("a.txt", 0), "inside");
        EXPECT_EQ(ReadThroughChannel("b.txt", 0).rfind("error: ", 0), 0u);
    }
}

// An archive that fails to open again makes the names it would have answered fail; they are not
// taken from an older archive of the channel. Newer archives still answer.
TEST_F(RepackConverterTest, AnArchiveThatFailsToReopenFailsItsInputs)
{
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("old.keg"), {{"a.txt", "old"}}));
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("new.keg"), {{"a.txt", "new"}}));
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("newest.keg"), {{"c.txt", "newest"}}));
    InstallerState& state = GetInstallerState();
    int32_t priority = 6001;
    for (const char* name : {"old.keg", "new.keg", "newest.keg"}) {
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive(temp.Join(name).c_str(), priority++, 0, &archive));
        state.archivePriority = uint32_t(priority - 1);
        state.PushArchive(0, archive);
    }
    ASSERT_EQ(ReadThroughChannel("a.txt", 0), "new");
    // The file under the archive's name is no archive any more.
    temp.Write("garbage", std::string(4096, 'g'));
    ASSERT_EQ(std::rename(temp.Join("garbage").c_str(), temp.Join("new.keg").c_str()), 0);

    EXPECT_FALSE(ReopenArchives(kReopenUncached));
    const std::string failed = ReadThroughChannel("a.txt", 0);
    EXPECT_EQ(failed.rfind("error: ", 0), 0u) << failed;
    EXPECT_NE(failed.find(temp.Join("new.keg")), std::string::npos) << failed;
    EXPECT_EQ(ReadThroughChannel("c.txt", 0), "newest");
    // The end tags still close the entries one by one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state.PopArchive().code, 0);
}

// An archive whose open checked its signature is checked again when a retry opens it again: a file
// put in its place without the signature is not read (with the weak check it is, as at the open).
TEST_F(RepackConverterTest, AReopenedArchiveIsCheckedAgain)
{
    for (bool weak : {false, true}) {
        SCOPED_TRACE(weak);
        SetCommandLineOption(InstallerOption::WeakSignatureCheck, weak ? "1" : "");
        GetInstallerState().Reset();
        GetInstallerEngine().ClearOperations();
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("old.keg"), {{"a.txt", "old"}}));
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("signed.keg"), {{"a.txt", "signed"}}));
        const std::string key = TarnwickTest::SignArchiveFile(temp.Join("signed.keg"), "Emberfall");
        ASSERT_FALSE(key.empty());
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("forged.keg"), {{"a.txt", "forged"}}));
        ASSERT_EQ(Add<OpenArchive>({{"origin", "root"}, {"path", EnginePath(temp, "old.keg")}}).code, 0);
        ASSERT_EQ(Add<OpenArchive>(
                      {{"origin", "root"}, {"path", EnginePath(temp, "signed.keg")}, {"signature", key + "/Emberfall"}})
                      .code,
                  0);
        for (const auto& op : GetInstallerEngine().GetOperations()) ASSERT_EQ(op->Execute().code, 0);
        ASSERT_EQ(ReadThroughChannel("a.txt", 0), "signed");

        ASSERT_EQ(std::rename(temp.Join("forged.keg").c_str(), temp.Join("signed.keg").c_str()), 0);
        EXPECT_EQ(ReopenArchives(kReopenUncached), weak);
        const std::string read = ReadThroughChannel("a.txt", 0);
        if (weak) {
            EXPECT_EQ(read, "forged");
        } else {
            EXPECT_EQ(read.rfind("error: ", 0), 0u) << read;
        }
    }
    SetCommandLineOption(InstallerOption::WeakSignatureCheck, "");
}

// An archive whose file cannot be opened again (a folder standing for an archive) stays open and
// readable when the archives are reopened; the file archives beside it are reopened.
TEST_F(RepackConverterTest, AnArchiveThatCannotBeReopenedStaysAsItWas)
{
    temp.Write("loose/a.txt", "loose");
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("in.keg"), {{"b.txt", "packed"}}));
    InstallerState& state = GetInstallerState();
    KFileArchiveHandle folder = nullptr, file = nullptr;
    ASSERT_TRUE(KFileOpenArchive(temp.Join("loose").c_str(), 6001, 0, &folder));
    ASSERT_TRUE(KFileOpenArchive(temp.Join("in.keg").c_str(), 6002, 0, &file));
    state.PushArchive(0, folder);
    state.PushArchive(1, file);
    EXPECT_FALSE(ReopenArchives(0));
    EXPECT_EQ(state.GetArchiveStack(0)[0].archive, folder);
    ASSERT_NE(state.GetArchiveStack(1)[0].archive, nullptr);
    for (const auto& c : {std::make_pair(0, "a.txt"), std::make_pair(1, "b.txt")}) {
        Tarnwick::ByteArray bytes;
        EXPECT_EQ(KEGFile::ReadWholeFile(c.second, state.GetArchiveStack(c.first)[0].archive, &bytes).code, 0)
            << c.second;
    }
}

}  // namespace

namespace {

// A disk input below a source folder must stay below it; without one the name is the whole path.
TEST_F(RepackConverterTest, DiskInputsStayBelowTheirSourceFolder)
{
    temp.Write("src/a.dat", "inside");
    temp.Write("outside.dat", "outside");
    const struct {
        std::string source;
        std::string name;
        bool opens;
    } cases[] = {
        {EnginePath(temp, "src", true), "a.dat", true},
        {EnginePath(temp, "src", true), "..\\outside.dat", false},
        {EnginePath(temp, "src", true), "\\etc\\passwd", false},
        {"", EnginePath(temp, "outside.dat"), true},
    };
    for (const auto& c : cases) {
        GetInstallerState().sourcePath = c.source;
        RecordingTarget target(true);
        PassthroughConverter raw;
        const OpResult result = raw.Repack(&target, c.name, none, "", none, "out", "", Repack::kNoDeclaredSize, true);
        EXPECT_EQ(result.code < 3, c.opens) << c.name << ": " << result.message;
        EXPECT_EQ(target.closed.size(), c.opens ? 1u : 0u) << c.name;
    }
}

}  // namespace

namespace {

// An archived input whose record claims far more than is stored is refused as a read error before
// its claimed size becomes memory, whether loaded whole or copied in one piece; a real input of
// more than a work buffer is loaded whole all the same.
TEST_F(RepackConverterTest, AnInputIsLoadedAsFarAsItsBytesReach)
{
    if (!TarnwickTest::LargestRequest::Available())
        GTEST_SKIP() << "heap requests can only be watched under a sanitizer";
    KegTest::KegImage image;
    std::string big(9u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7u >> 5);
    image.Add("big.bin", big);
    image.AddClaiming("claims.bin", Kegfile::KEG_BLOCK_COMPRESS, std::string(30, '\x11'), 0xFFFFF000u);
    const ArchiveStack stack = OpenImage(image, "claims.keg");
    KFileArchiveHandle archive = stack[0].archive;
    ASSERT_NE(archive, nullptr);

    RepackWorkBuffer& buffer = GetRepackWorkBuffer(1);
    {
        TarnwickTest::LargestRequest watch;
        const OpResult loaded = Converter::Load("claims.bin", stack, buffer, nullptr);
        EXPECT_EQ(loaded.code, kResultError);
        EXPECT_EQ(loaded.message.rfind("<MediaError", 0), 0u) << loaded.message;
        EXPECT_LT(watch.Largest(), size_t(64) << 20);
    }
    {
        TarnwickTest::LargestRequest watch;
        RecordingTarget target(false);
        PassthroughConverter raw;
        ArchiveStack channel = stack;
        const OpResult copied = raw.Repack(&target, "claims.bin", channel, "", none, "out", "", 0, false);
        EXPECT_EQ(copied.code, kResultError) << copied.message;
        EXPECT_TRUE(target.closed.empty());
        EXPECT_LT(watch.Largest(), size_t(64) << 20);
    }
    ASSERT_EQ(Converter::Load("big.bin", stack, buffer, nullptr).code, kResultSuccess);
    EXPECT_TRUE(std::string(buffer.Text(), buffer.size) == big);
    buffer.Allocate(0);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// The work buffers keep their blocks between outputs: a second patch of a file of about the same
// size asks the heap for nothing like the file's size, and both outputs are right.
TEST_F(RepackConverterTest, APatchOfAboutTheSameSizeAsTheLastAsksForNoNewBlocks)
{
    if (!TarnwickTest::LargestRequest::Available())
        GTEST_SKIP() << "heap requests can only be watched under a sanitizer";
    // A target that checks what it gets without holding a copy, which would be a request of its own.
    class ChecksumTarget : public RecordingTarget {
    public:
        ChecksumTarget() : RecordingTarget(false) {}
        OpResult Write(const void* data, uint32_t size) override
        {
            crc = Tarnwick::CalculateCrc32(data, size, crc);
            written += size;
            return OpResult();
        }
        uint32_t crc = 0;
        uint64_t written = 0;
    };
    ReadFromDisk();
    const uint32_t sizes[] = {6u << 20, (6u << 20) - 4096};
    for (int i = 0; i < 2; ++i) {
        std::string before(sizes[i], '\0'), diff(sizes[i], '\0');
        for (size_t k = 0; k < before.size(); ++k) before[k] = char(k * 13u >> 3);
        for (size_t k = i; k < diff.size(); k += 97) diff[k] = 5;
        std::string after = before;
        for (size_t k = 0; k < after.size(); ++k) after[k] = char(after[k] + diff[k]);
        const std::string name = "f" + std::to_string(i);
        temp.Write(name, before);
        temp.Write(name + ".ptc",
                   TarnwickTest::RunLengthRecord(TarnwickTest::Crc32(before), sizes[i], sizes[i],
                                                 TarnwickTest::Difference({{int64_t(sizes[i]), 0, 0}}, diff, "")));
        ChecksumTarget target;
        PatchConverter patch;
        TarnwickTest::LargestRequest watch;
        const OpResult result = patch.Repack(&target, name, none, name + ".ptc", none, name, "", sizes[i], false);
        ASSERT_EQ(result.code, kResultSuccess) << result.message;
        EXPECT_EQ(target.written, sizes[i]);
        EXPECT_EQ(target.crc, TarnwickTest::Crc32(after));
        if (i == 1) {
            EXPECT_LT(watch.Largest(), size_t(1) << 20);
        }
    }
    ReleaseRepackWorkBuffers();
}

}  // namespace

namespace {

// Patch records applied from their archive, small ones read whole at once and large ones in pieces:
// either way the output is the new file; a small record whose bytes do not match the CRC-32 the
// archive keeps for it fails as a media error of the archive, and nothing is written.
TEST_F(RepackConverterTest, PatchRecordsApplyFromTheirArchiveAndADamagedOneFailsAsAReadError)
{
    const auto bytes = [](size_t size, uint32_t seed) {
        std::string made(size, '\0');
        for (char& c : made) {
            seed = seed * 1664525u + 1013904223u;
            c = char(seed >> 24);
        }
        return made;
    };
    const auto record = [](const std::string& before, const std::string& after, bool runLength) {
        std::string difference, error;
        EXPECT_TRUE(TarnwickTest::MakeDifference(before, after, &difference, &error)) << error;
        return runLength ? TarnwickTest::RunLengthRecord(TarnwickTest::Crc32(before), uint32_t(before.size()),
                                                         uint32_t(after.size()), difference)
                         : TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(before), uint32_t(before.size()),
                                                     uint32_t(after.size()), difference);
    };
    const std::string before = bytes(3000, 1);
    std::string after = before;
    after.replace(100, 50, bytes(50, 2));
    // New bytes that no old ones resemble: their record is larger than what is read whole.
    const std::string bigBefore = bytes(200000, 3), bigAfter = bytes(200000, 4);
    const struct {
        const char* name;
        std::string old, made, record;
        bool damaged;
    } cases[] = {
        {"small", before, after, record(before, after, false), false},
        {"small run-length", before, after, record(before, after, true), false},
        {"large", bigBefore, bigAfter, record(bigBefore, bigAfter, false), false},
        {"large run-length", bigBefore, bigAfter, record(bigBefore, bigAfter, true), false},
        {"small damaged", before, after, record(before, after, false), true},
    };
    ReadFromDisk();
    RetryPolicy policy;
    policy.maximumAttempts = 1;
    SetRetryPolicy(policy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).find("large") != std::string::npos) {
            EXPECT_GT(c.record.size(), size_t(0x10000));
        }
        temp.Write("old.bin", c.old);
        KegTest::KegImage image;
        std::string stored = c.record;
        if (c.damaged) stored[stored.size() / 2] ^= 0x55;
        image.Add("a.ptc", stored);
        image.crcs = {TarnwickTest::Crc32(c.record)};
        ArchiveStack patches = OpenImage(image, "patch.keg");
        KFileArchiveHandle archive = patches[0].archive;
        ASSERT_NE(archive, nullptr);

        RecordingTarget target(true);
        PatchConverter patch;
        const OpResult result = patch.Repack(&target, "old.bin", none, "a.ptc", patches, "new.bin", "", 0, false);
        if (c.damaged) {
            EXPECT_EQ(result.code, kResultError);
            EXPECT_EQ(result.message.rfind("<MediaError", 0), 0u) << result.message;
            EXPECT_NE(result.message.find("patch.keg"), std::string::npos) << result.message;
            EXPECT_TRUE(target.closed.empty());
        } else {
            EXPECT_EQ(result.code, kResultSuccess) << result.message;
            ASSERT_EQ(target.closed.size(), 1u);
            EXPECT_TRUE(target.closed[0].second == c.made);
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

}  // namespace
