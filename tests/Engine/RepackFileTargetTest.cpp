#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <sys/time.h>

#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/Converters.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "RepackTestSupport.h"
#include "Source/System/File/FinderInfo.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/SameBytes.h"

using namespace RepackTest;

namespace {

std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

class RepackFileTargetTest : public RepackFixture {
protected:
    // Makes the folder "game" and the script's first step: outputs go there, inputs come from the
    // archive of the temporary folder.
    void InstallIntoGameFrom(const std::string& archive)
    {
        temp.MakeFolder("game");
        Context context;
        context.targetPath = EnginePath(temp, "game", true);
        context.archives[0] = {temp.Join(archive)};
        AddContext(context);
    }
};

// A whole script: raw copies from the newer of two archives, a renamed output in a new folder and an
// empty file, over a longer file that stood there before; everything lands byte-exact under the
// final names and no working name is left.
TEST_F(RepackFileTargetTest, RawCopiesFromArchivesReplaceWhatStoodThere)
{
    const std::string a = Pattern(5000, 1), b = Pattern(70000, 2);
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("old.keg"), {{"Data\\a.dat", "stale"}, {"Data\\b.dat", b}}));
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("new.keg"), {{"Data\\a.dat", a}}));
    temp.MakeFolder("game");
    temp.Write("game/a.dat", std::string(9000, 'x'));

    Context context;
    context.targetPath = EnginePath(temp, "game", true);
    context.basePath = "Data\\";
    context.archives[0] = {temp.Join("old.keg"), temp.Join("new.keg")};
    AddContext(context);
    ASSERT_EQ(Add<OpenRepackTarget>({{"type", "file"}, {"conflict", "replace"}}).code, 0);
    ASSERT_EQ(Add<Repack>({{"from", "a.dat"}, {"size", "5000"}}).code, 0);
    ASSERT_EQ(Add<Repack>({{"type", "raw"}, {"from", "b.dat"}, {"to", "Sub\\b.txt"}, {"size", "70000"}}).code, 0);
    ASSERT_EQ(Add<Repack>({{"type", "emptyfile"}, {"to", "empty.txt"}, {"size", "0"}}).code, 0);
    ASSERT_EQ(Add<CloseRepackTarget>({}).code, 0);

    ASSERT_TRUE(Install()) << Texts(messages);
    EXPECT_EQ(temp.Read("game/a.dat"), a);
    EXPECT_EQ(temp.Read("game/Sub/b.txt"), b);
    EXPECT_TRUE(temp.Has("game/empty.txt"));
    EXPECT_EQ(temp.Read("game/empty.txt"), "");
    EXPECT_FALSE(temp.Has("game/a.dat.Trash"));
    int entries = 0;
    for (const char* name : {"a.dat", "Sub", "empty.txt"}) entries += temp.Has(std::string("game/") + name);
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(GetInstallerState().bytesWritten, 4096u * 2 + 4096u * 18);
    EXPECT_EQ(GetInstallerState().GetRepackTarget(), nullptr);
}

// An input that pass 1 wrote is read in pass 2, from disk, where it stands during the install.
TEST_F(RepackFileTargetTest, ALaterPassReadsAnEarlierPassOutputAtItsWorkingPath)
{
    const std::string a = Pattern(3000, 3);
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("in.keg"), {{"a.dat", a}}));
    temp.MakeFolder("game");
    temp.Write("game/a.dat", "older");

    Context first;
    first.targetPath = EnginePath(temp, "game", true);
    first.archives[0] = {temp.Join("in.keg")};
    AddContext(first);
    Add<OpenRepackTarget>({{"type", "file"}, {"conflict", "replace"}});
    Add<Repack>({{"from", "a.dat"}, {"size", "3000"}});
    Add<CloseRepackTarget>({});
    Context second;
    second.pass = 2;
    second.sourcePath = EnginePath(temp, "game", true);
    second.targetPath = EnginePath(temp, "game", true);
    AddContext(second);
    Add<OpenRepackTarget>({{"type", "file"}});
    Add<Repack>({{"from", "a.dat"}, {"to", "copy.dat"}, {"size", "3000"}});
    Add<CloseRepackTarget>({});

    ASSERT_TRUE(Install()) << Texts(messages);
    EXPECT_EQ(temp.Read("game/a.dat"), a);
    EXPECT_EQ(temp.Read("game/copy.dat"), a);
}

// Data and resource forks chosen by the input's prefix; a data fork's ":VER" trailer with flags 3 is
// dropped and gives the file its codes; the option type_and_creator on a file target sets them too.
TEST_F(RepackFileTargetTest, ForksTrailersAndCodes)
{
    std::string data = "data fork bytes";
    std::string trailer(32, '\0');
    const uint32_t words[8] = {0x5245563Au, 0, 3, 0x4150504Cu /* APPL */, 0x4D594150u /* MYAP */, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) trailer[size_t(i * 4 + k)] = char(words[i] >> (8 * k));
    const std::string resource = "resource fork bytes";
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("in.keg"),
                                          {{"DF.Tool", data + trailer}, {"RF.Tool", resource}, {"readme", "text"}}));
    InstallIntoGameFrom("in.keg");
    Add<OpenRepackTarget>({{"type", "fork"}});
    Add<Repack>({{"from", "DF.Tool"}, {"to", "Tool"}, {"size", "47"}});
    Add<Repack>({{"from", "RF.Tool"}, {"to", "Tool"}, {"size", "19"}});
    Add<CloseRepackTarget>({});
    Add<OpenRepackTarget>({{"type", "file"}});
    Add<Repack>({{"from", "readme"}, {"size", "4"}, {"options", "type_and_creator/TEXTMYED"}});
    Add<Repack>({{"from", "readme"}, {"to", "readme2"}, {"size", "4"}, {"options", "type_and_creator/TEXTMYE"}});
    Add<CloseRepackTarget>({});

    ASSERT_TRUE(Install()) << Texts(messages);
    EXPECT_EQ(temp.Read("game/Tool"), data);
    EXPECT_EQ(temp.Read("game/.Tool.rsrc"), resource);
    const struct {
        const char* file;
        const char* codes;  // type then creator; empty: none set
    } cases[] = {{"game/Tool", "APPLMYAP"}, {"game/readme", "TEXTMYED"}, {"game/readme2", ""}};
    for (const auto& c : cases) {
        uint8_t info[Tarnwick::File::kFinderInfoSize] = {};
        Tarnwick::File::GetFinderInfo(temp.Join(c.file).c_str(), info);
        const std::string codes(reinterpret_cast<const char*>(info), 8);
        EXPECT_EQ(codes, std::string(c.codes).empty() ? std::string(8, '\0') : std::string(c.codes)) << c.file;
    }
}

TEST_F(RepackFileTargetTest, AForkOutputWithoutAPrefixIsRefused)
{
    temp.MakeFolder("game");
    GetInstallerState().passNumber = 1;
    GetInstallerState().targetPath = EnginePath(temp, "game", true);
    ForkTarget target(ConflictResolution(), nullptr);
    const OpResult result = target.Open("Icon", "Data\\Icon", 4, "");
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(result.message.find("Couldn't identify destination fork of \"Data/Icon\""), std::string::npos);
    KEGFile none;
    EXPECT_EQ(target.DoKEGCopy(none, "x").message, "Current target is not an KEG archive. (RepackTarget::DoKEGCopy)");
    KFileArchiveHandle archive = nullptr;
    EXPECT_EQ(target.GetKEGArchive(&archive).message,
              "Current target is not an KEG archive. (RepackTarget::GetKEGArchive)");
}

// A second, shorter output to the same file in one pass leaves no tail of the first.
TEST_F(RepackFileTargetTest, AShorterOutputOverALongerOneLeavesNoTail)
{
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("in.keg"), {{"long", std::string(100, 'L')}, {"short", "sss"}}));
    InstallIntoGameFrom("in.keg");
    Add<OpenRepackTarget>({{"type", "file"}});
    Add<Repack>({{"from", "long"}, {"to", "out"}, {"size", "100"}});
    Add<Repack>({{"from", "short"}, {"to", "out"}, {"size", "3"}});
    Add<CloseRepackTarget>({});
    ASSERT_TRUE(Install()) << Texts(messages);
    EXPECT_EQ(temp.Read("game/out"), "sss");
}

}  // namespace

namespace {

namespace Filestack = Tarnwick::Filestack;

// Records the files whose writing to the disk was started without waiting; refuses to start it for
// names with "refused" in them.
std::mutex gStartedLock;
std::vector<std::string> gStarted;
bool StartedFlushSlot(Filestack::Layer* layer, Filestack::Request* request);
const Filestack::Layer kStartedLayer = [] {
    Filestack::Layer table{};
    table.id = &kStartedLayer;
    table.slots[Filestack::SlotIndex(Filestack::kFlush)] = StartedFlushSlot;
    return table;
}();
bool StartedFlushSlot(Filestack::Layer* layer, Filestack::Request* request)
{
    if (request->handle != nullptr && (request->mode & Filestack::kFlushStartOnly) != 0) {
        const std::string name = request->handle->name;
        {
            std::lock_guard<std::mutex> hold(gStartedLock);
            gStarted.push_back(name.substr(name.rfind('/') + 1));
        }
        if (name.find("refused") != std::string::npos) return false;
    }
    return TarnwickTest::PassBelow(layer, &kStartedLayer, request);
}

// An output that holds anything starts on its way to the disk as soon as it is complete, small or
// large, so that the commit's sync finds it written; an empty one has nothing to start. Starting is
// only a head start: when it fails, the install goes on and the output is whole.
TEST_F(RepackFileTargetTest, OutputsStartToTheDiskWhenComplete)
{
    static const bool pushed = (Filestack::Push(&kStartedLayer), true);
    (void)pushed;
    const std::string big = Pattern(1u << 20, 7), small = Pattern(3000, 8);
    ASSERT_TRUE(
        TarnwickTest::MakeArchive(temp.Join("in.keg"), {{"big", big}, {"small", small}, {"empty", std::string()}}));
    InstallIntoGameFrom("in.keg");
    Add<OpenRepackTarget>({{"type", "file"}});
    const struct {
        const char* to;
        const char* from;
        const std::string& bytes;
    } outputs[] = {{"big.dat", "big", big},
                   {"small.dat", "small", small},
                   {"empty.dat", "empty", std::string()},
                   {"refused.dat", "big", big}};
    for (const auto& output : outputs)
        Add<Repack>(
            {{"type", "raw"}, {"from", output.from}, {"to", output.to}, {"size", std::to_string(output.bytes.size())}});
    Add<CloseRepackTarget>({});
    {
        std::lock_guard<std::mutex> hold(gStartedLock);
        gStarted.clear();
    }
    ASSERT_TRUE(Install()) << Texts(messages);
    for (const auto& output : outputs)
        EXPECT_TRUE(TarnwickTest::SameBytes(temp.Read(std::string("game/") + output.to), output.bytes)) << output.to;
    std::lock_guard<std::mutex> hold(gStartedLock);
    std::vector<std::string> started;
    for (const std::string& name : gStarted) started.push_back(name.substr(0, name.find(".dat.") + 4));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"big.dat", "refused.dat", "small.dat"}));
}

}  // namespace

namespace {

// Writing an application's Info.plist moves the bundle folder's time, so that the desktop reads the
// bundle's information again; other names leave it alone.
TEST_F(RepackFileTargetTest, AnInfoPlistOutputTouchesItsBundle)
{
    temp.MakeFolder("game/Tool.app/Contents");
    const std::string bundle = temp.Join("game/Tool.app");
    GetInstallerState().targetPath = EnginePath(temp, "game", true);
    FileTarget target(ConflictResolution(), nullptr);
    for (const char* name : {"Tool.app\\Contents\\PkgInfo", "Tool.app\\Contents\\info.PLIST"}) {
        struct timeval old[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimes(bundle.c_str(), old), 0);
        EXPECT_EQ(target.Postflight(name).code, 0);
        struct stat info = {};
        ASSERT_EQ(stat(bundle.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime > 1000, std::string(name).find("PLIST") != std::string::npos) << name;
    }
}

}  // namespace
