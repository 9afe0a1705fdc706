// A run of patch operations into plain files, each in its own repack_into block as the updater's
// scripts write them: whatever happens to one file of the run, every operation shows its text, and
// reports its result, at its own turn and in the script's order; a failure or a cancel in the middle
// of a run stops the install there, and the rollback leaves the game as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/Repack.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "RepackTestSupport.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/FolderTree.h"
#include "fixtures/PatchRecords.h"

using namespace RepackTest;
namespace Filestack = Tarnwick::Filestack;

namespace {

constexpr int kFiles = 12;

std::string FileName(int i)
{
    char name[16];
    snprintf(name, sizeof name, "f%02d.txt", i);
    return name;
}

// The old and the new contents of file i: of the size given, different in every file.
void Contents(int i, size_t size, std::string* before, std::string* after)
{
    before->resize(size);
    for (size_t k = 0; k < size; ++k) (*before)[k] = char('a' + (k * 7 + size_t(i)) % 26);
    *after = *before;
    for (size_t k = size_t(i) % 13; k < size; k += 13) (*after)[k] = char((*after)[k] ^ 0x20);
}

// What the install showed and reported, in the order it happened: the texts that name a file of the
// run, and the results that say something about one, or stop the install.
std::vector<std::string>* gTimeline = nullptr;
ScriptedFrontEnd* gFrontEnd = nullptr;
size_t gCallsSeen = 0;

void TakeTexts()
{
    const std::vector<ScriptedFrontEnd::Call> calls = gFrontEnd->Calls();
    for (; gCallsSeen < calls.size(); ++gCallsSeen) {
        const ScriptedFrontEnd::Call& call = calls[gCallsSeen];
        if (call.name != "SetMessage" || call.arguments.empty()) continue;
        const size_t at = call.arguments[0].find(".txt");
        if (at != std::string::npos && at >= 3) gTimeline->push_back("text " + call.arguments[0].substr(at - 3, 7));
    }
}

void RecordResult(const OpResult& result)
{
    TakeTexts();
    // Failures lowered to information name their file; the install's own closing notes do not.
    const bool named = result.message.find(".txt") != std::string::npos;
    if (result.code > kResultInformation || (result.code != kResultSuccess && named))
        gTimeline->push_back("result " + std::to_string(result.code) + " " + result.message);
}

class RepackRunTest : public RepackFixture {
protected:
    void SetUp() override
    {
        RepackFixture::SetUp();
        UseGameFolder();
        gTimeline = &timeline;
        gFrontEnd = &frontEnd;
        gCallsSeen = 0;
    }
    void TearDown() override
    {
        RepackFixture::TearDown();
        gTimeline = nullptr;
        gFrontEnd = nullptr;
    }

    // The game's files and the patch of all of them, each file of the size its index gives.
    void MakeGameAndPatch(const std::vector<size_t>& sizes)
    {
        std::vector<TarnwickTest::ArchiveEntry> records;
        after.clear();
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string old, updated;
            Contents(int(i), sizes[i], &old, &updated);
            temp.Write("game/" + FileName(int(i)), old);
            std::string diff(old.size(), '\0');
            for (size_t k = 0; k < diff.size(); ++k) diff[k] = char(updated[k] - old[k]);
            const std::string payload = TarnwickTest::Difference({{int64_t(updated.size()), 0, 0}}, diff, "");
            records.push_back(
                {"p" + FileName(int(i)), TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(old), uint32_t(old.size()),
                                                                   uint32_t(updated.size()), payload)});
            after.push_back(updated);
        }
        records.insert(records.end(), extraRecords.begin(), extraRecords.end());
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp.Join("patch.keg"), records));
        GetGlobalSymbolTable().SetSymbol("Patch", temp.Join("patch.keg"));
    }

    // The patch of the file by the record, in a block of its own as the updater's scripts write it.
    static std::string PatchElement(bool nonfatal, const std::string& name, const std::string& record, size_t size)
    {
        return std::string(nonfatal ? "<nonfatal>" : "") +
               R"(<repack_into type="file" conflict="replace"><repack type="patch" input0_channel1=")" + name +
               R"(" input1_channel0=")" + record + R"(" to=")" + name + R"(" size=")" + std::to_string(size) +
               R"(?"/></repack_into>)" + (nonfatal ? "</nonfatal>" : "");
    }

    // Patches every file; extra comes after the patch of the file at extraAfter.
    bool RunPatch(bool nonfatal, size_t extraAfter = ~size_t(0), const std::string& extra = std::string())
    {
        std::string body;
        for (size_t i = 0; i < after.size(); ++i) {
            const std::string name = FileName(int(i));
            body += PatchElement(nonfatal, name, "p" + name, after[i].size());
            if (i == extraAfter) body += extra;
        }
        GetInstallerEngine().ClearOperations();
        GetConflictManager().Reset();
        const OpResult loaded = LoadScript(
            R"(<install><source location="user"><target location="user"><archive origin="root" path="{Patch}">)" +
            body + "</archive></target></source></install>");
        EXPECT_EQ(loaded.code, 0) << loaded.message;
        GetInstallerEngine().SetResultLog(&RecordResult);
        const bool installed = Install();
        GetInstallerEngine().SetResultLog(nullptr);
        TakeTexts();
        return installed;
    }

    std::string Timeline() const
    {
        std::string text;
        for (const std::string& line : timeline) text += line + "\n";
        return text;
    }

    std::vector<std::string> after;
    std::vector<TarnwickTest::ArchiveEntry> extraRecords;
    std::vector<std::string> timeline;
};

// A file in the middle of a run that cannot be read or written: inside nonfatal the install goes
// on, every other file is patched and the failed one is left as it was; without nonfatal the install
// stops at that file and the rollback leaves the whole game as it was. Either way each file's text
// comes at its turn, the failure after the files before it, and no file after a fatal failure shows
// anything.
TEST_F(RepackRunTest, AFileThatFailsInTheMiddleOfARunReportsAtItsTurn)
{
    const int failing = 5;
    const struct {
        const char* name;
        uint32_t operation;
        const char* part;  // of the path the fault matches
        bool showsText;    // the failing file's text comes before its failure
    } cases[] = {
        {"its old file cannot be read", Filestack::kRead, "f05.txt", false},
        {"its new file cannot be written", Filestack::kWriteAt, "f05.txt.", true},
    };
    for (const auto& c : cases) {
        for (const bool nonfatal : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (nonfatal ? ", nonfatal" : ", fatal"));
            TarnwickTest::RemoveTree(temp.Join("game"));
            temp.MakeFolder("game");
            MakeGameAndPatch(std::vector<size_t>(kFiles, 3000));
            const TarnwickTest::Tree before = TarnwickTest::ReadTree(temp.Join("game"));
            timeline.clear();
            messages.clear();
            gCallsSeen = frontEnd.Calls().size();
            TarnwickTest::Fault fault;
            fault.operation = c.operation;
            fault.pathPart = c.part;
            fault.matchHandles = true;
            fault.everyAfter = true;
            bool installed = false;
            {
                TarnwickTest::ScopedFault armed(fault);
                installed = RunPatch(nonfatal);
                EXPECT_TRUE(armed.Fired());
            }
            EXPECT_EQ(installed, nonfatal) << Texts(messages);

            std::vector<std::string> expected;
            for (int i = 0; i < kFiles; ++i) {
                if (i != failing) {
                    expected.push_back("text " + FileName(i));
                    continue;
                }
                if (c.showsText) expected.push_back("text " + FileName(i));
                expected.push_back("failure");
                if (!nonfatal) break;
            }
            ASSERT_EQ(timeline.size(), expected.size()) << Timeline();
            for (size_t k = 0; k < expected.size(); ++k) {
                if (expected[k] != "failure") {
                    EXPECT_EQ(timeline[k], expected[k]) << Timeline();
                    continue;
                }
                // Lowered to information inside nonfatal; the install's error otherwise.
                EXPECT_EQ(timeline[k].rfind(nonfatal ? "result 1 " : "result 3 ", 0), 0u) << Timeline();
                EXPECT_NE(timeline[k].find(FileName(failing)), std::string::npos) << Timeline();
            }

            TarnwickTest::Tree now = TarnwickTest::ReadTree(temp.Join("game"));
            if (nonfatal) {
                for (int i = 0; i < kFiles; ++i) {
                    if (i == failing) continue;
                    EXPECT_TRUE(now[FileName(i)] == "file:" + after[size_t(i)]) << FileName(i);
                    now[FileName(i)] = before.at(FileName(i));
                }
            } else {
                ASSERT_EQ(messages.size(), 1u) << Texts(messages);
                EXPECT_NE(messages[0].message.find(FileName(failing)), std::string::npos) << messages[0].message;
            }
            EXPECT_EQ(TarnwickTest::TreeDifference(now, before), "");
        }
    }
}

// Cancels the install when the old file named in gCancelAt is read, on whichever thread reads it.
const char* gCancelAt = nullptr;
bool CancelingReadSlot(Filestack::Layer* layer, Filestack::Request* request);
const Filestack::Layer kCancelingLayer = [] {
    Filestack::Layer table{};
    table.id = &kCancelingLayer;
    table.slots[Filestack::SlotIndex(Filestack::kRead)] = CancelingReadSlot;
    return table;
}();
bool CancelingReadSlot(Filestack::Layer* layer, Filestack::Request* request)
{
    if (gCancelAt != nullptr && request->handle != nullptr &&
        std::string(request->handle->name).find(gCancelAt) != std::string::npos)
        GetInstallerEngine().Cancel();
    return TarnwickTest::PassBelow(layer, &kCancelingLayer, request);
}

// A cancel while the files of a run are being made stops the install at once: it is reported once,
// as the last thing the install says, nothing shows after it, and the rollback leaves the game as it
// was, large files and small.
TEST_F(RepackRunTest, ACancelDuringARunStopsItAndTheRollbackLeavesTheGameAsItWas)
{
    static const bool pushed = (Filestack::Push(&kCancelingLayer), true);
    (void)pushed;
    const struct {
        const char* name;
        std::vector<size_t> sizes;
    } cases[] = {
        {"small files", std::vector<size_t>(kFiles, 3000)},
        {"files larger than a work buffer", {5u << 20, 3000, 5u << 20, 3000, 5u << 20, 3000, (4u << 20) + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickTest::RemoveTree(temp.Join("game"));
        temp.MakeFolder("game");
        MakeGameAndPatch(c.sizes);
        const TarnwickTest::Tree before = TarnwickTest::ReadTree(temp.Join("game"));
        timeline.clear();
        messages.clear();
        gCallsSeen = frontEnd.Calls().size();
        GetInstallerEngine().ClearCancel();
        gCancelAt = "f03.txt";
        const bool installed = RunPatch(false);
        gCancelAt = nullptr;
        EXPECT_FALSE(installed);
        GetInstallerEngine().ClearCancel();
        ASSERT_EQ(messages.size(), 1u) << Texts(messages);
        EXPECT_EQ(messages[0].code, kResultCanceled) << messages[0].message;
        ASSERT_FALSE(timeline.empty());
        EXPECT_EQ(timeline.back().rfind("result " + std::to_string(kResultCanceled) + " ", 0), 0u) << Timeline();
        // The texts before the cancel are of files in the script's order.
        for (size_t k = 0; k + 1 < timeline.size(); ++k) EXPECT_EQ(timeline[k], "text " + FileName(int(k)));
        EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(temp.Join("game")), before), "");
    }
}

// Files of every size in one run are patched whole, the large ones too, and in their own places.
TEST_F(RepackRunTest, ARunOfLargeAndSmallFilesPatchesEachWhole)
{
    MakeGameAndPatch({5u << 20, 1, 3000, (1u << 20) - 1, 1u << 20, 9u << 20, 3000});
    ASSERT_TRUE(RunPatch(false)) << Texts(messages);
    const TarnwickTest::Tree now = TarnwickTest::ReadTree(temp.Join("game"));
    EXPECT_EQ(now.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        const auto found = now.find(FileName(int(i)));
        ASSERT_NE(found, now.end()) << FileName(int(i));
        EXPECT_TRUE(found->second == "file:" + after[i]) << FileName(int(i));
    }
}

// A file written twice in the same pass ends as its later operation writes it, also when the
// earlier one takes longer to make.
TEST_F(RepackRunTest, AFileWrittenTwiceEndsAsTheLaterOperationWritesIt)
{
    const std::string again = "written again";
    extraRecords.push_back({"again.ptc", TarnwickTest::PatchRecord(1, 0, 0, uint32_t(again.size()), again)});
    MakeGameAndPatch({3000, 5u << 20, 3000, 3000, 3000});
    ASSERT_TRUE(RunPatch(false, 2, PatchElement(false, FileName(1), "again.ptc", again.size()))) << Texts(messages);
    const TarnwickTest::Tree now = TarnwickTest::ReadTree(temp.Join("game"));
    EXPECT_TRUE(now.at(FileName(1)) == "file:" + again);
    EXPECT_TRUE(now.at(FileName(3)) == "file:" + after[3]);
}

// A run far longer than what is made ahead at once is made in parts, each gathered while the one
// before it is made: every file ends as its operations write it, a file written again in a later
// part as the later operation writes it, and one that fails in the middle of a part fails alone.
TEST_F(RepackRunTest, ARunOfManyPartsEndsAsItsOperationsWriteEachFile)
{
    const int failing = 300, twice = 10;
    const std::string again = "written again";
    extraRecords.push_back({"again.ptc", TarnwickTest::PatchRecord(1, 0, 0, uint32_t(again.size()), again)});
    MakeGameAndPatch(std::vector<size_t>(700, 100));
    const TarnwickTest::Tree before = TarnwickTest::ReadTree(temp.Join("game"));
    TarnwickTest::Fault fault;
    fault.operation = Filestack::kRead;
    fault.pathPart = FileName(failing);
    fault.matchHandles = true;
    fault.everyAfter = true;
    bool installed = false;
    {
        TarnwickTest::ScopedFault armed(fault);
        installed = RunPatch(true, 450, PatchElement(true, FileName(twice), "again.ptc", again.size()));
        EXPECT_TRUE(armed.Fired());
    }
    ASSERT_TRUE(installed) << Texts(messages);
    const TarnwickTest::Tree now = TarnwickTest::ReadTree(temp.Join("game"));
    ASSERT_EQ(now.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        const std::string name = FileName(int(i));
        const std::string expected = int(i) == failing ? before.at(name)
                                     : int(i) == twice ? "file:" + again
                                                       : "file:" + after[i];
        EXPECT_TRUE(now.at(name) == expected) << name;
    }
    size_t named = 0;
    for (const std::string& line : timeline)
        if (line.rfind("result ", 0) == 0) named += line.find(FileName(failing)) != std::string::npos ? 1 : 100;
    EXPECT_EQ(named, 1u) << Timeline();
}

// The modes in which the old files of the run (named "fNN.txt" exactly) are opened, on whichever
// thread opens them.
std::mutex gOpensLock;
std::vector<std::pair<std::string, uint32_t>>* gOldFileOpens = nullptr;
bool RecordingOpenSlot(Filestack::Layer* layer, Filestack::Request* request);
const Filestack::Layer kRecordingLayer = [] {
    Filestack::Layer table{};
    table.id = &kRecordingLayer;
    table.slots[Filestack::SlotIndex(Filestack::kOpen)] = RecordingOpenSlot;
    return table;
}();
bool RecordingOpenSlot(Filestack::Layer* layer, Filestack::Request* request)
{
    const std::string path = request->path != nullptr ? request->path : "";
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0) {
        std::lock_guard<std::mutex> hold(gOpensLock);
        if (gOldFileOpens != nullptr) gOldFileOpens->push_back({path.substr(path.rfind('/') + 1), request->mode});
    }
    return TarnwickTest::PassBelow(layer, &kRecordingLayer, request);
}

// The old file a patch reads is an input: it is opened for reading only, made ahead in a run or
// at its own turn, so that its access time stays and nothing could write it.
TEST_F(RepackRunTest, TheOldFilesArePatchedFromOpensForReadingOnly)
{
    static const bool pushed = (Filestack::Push(&kRecordingLayer), true);
    (void)pushed;
    for (const size_t files : {size_t(kFiles), size_t(1)}) {
        SCOPED_TRACE(std::to_string(files) + " files");
        TarnwickTest::RemoveTree(temp.Join("game"));
        temp.MakeFolder("game");
        MakeGameAndPatch(std::vector<size_t>(files, 3000));
        std::vector<std::pair<std::string, uint32_t>> opens;
        {
            std::lock_guard<std::mutex> hold(gOpensLock);
            gOldFileOpens = &opens;
        }
        const bool installed = RunPatch(false);
        {
            std::lock_guard<std::mutex> hold(gOpensLock);
            gOldFileOpens = nullptr;
        }
        ASSERT_TRUE(installed) << Texts(messages);
        std::set<std::string> read;
        for (const auto& open : opens) {
            EXPECT_EQ(open.second & Tarnwick::File::kOpenWrite, 0u) << open.first << " mode " << open.second;
            read.insert(open.first);
        }
        EXPECT_EQ(read.size(), files);
        const TarnwickTest::Tree now = TarnwickTest::ReadTree(temp.Join("game"));
        for (size_t i = 0; i < files; ++i) EXPECT_TRUE(now.at(FileName(int(i))) == "file:" + after[i]);
    }
}

}  // namespace
