// The application from launch to quit, each run in a child process of its own: a run owns the
// process's option store, symbol tables and temporary data folder, as the updater does.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/App/StartUp.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/CommitJournal.h"
#include "tests/fixtures/ArchiveBuilder.h"
#include "tests/fixtures/BundlePlist.h"
#include "tests/fixtures/FaultLayer.h"
#include "tests/fixtures/FolderTree.h"
#include "tests/fixtures/PatchRecords.h"
#include "tests/fixtures/RedirectedFolders.h"
#include "tests/fixtures/RuntimeFolder.h"
#include "tests/fixtures/SameBytes.h"
#include "tests/fixtures/SignedArchive.h"
#include "tests/fixtures/TempDir.h"

namespace {

const char kLocalization[] = "<localization>\n"
                             "UnableToStartUp          The updater could not start.\n"
                             "OK                       &amp;OK\n"
                             "ErrorReading%s           Error reading %s.\n"
                             "InstallSuccessful        Emberfall is up to date.\n"
                             "</localization>\n";
const char kProductData[] = "<product_data>\nProductName Emberfall\n</product_data>\n";

class StartUpTest : public ::testing::Test {
protected:
    StartUpTest() : folders_(temp_.Join("sandbox")) {}

    void SetUp() override
    {
        // The sandbox: an updater bundle with the patch archive beside it, and an installed game.
        TarnwickTest::WriteBundlePlist(temp_, "Updater/Emberfall Updater.app", {{"CFBundleName", "Emberfall Updater"}});
        // The installed game, with the updater started from inside its folder.
        TarnwickTest::WriteBundlePlist(temp_, "Game/Emberfall.app", {{"CFBundleVersion", "1.1"}});
        temp_.Write("Game/Emberfall.exe", "the game");
        temp_.Write("Game/Old.txt", "left from 1.1");
        temp_.MakeFolder("Game/Data");
        std::string error;
        for (const char* data :
             {"props", "images", "ground", "audio", "meshes", "extra", "typefaces", "voice", "tables"}) {
            ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join(std::string("Game/Data/") + data + ".KEG"),
                                                  {{std::string(data) + ".dat", data}}, &error))
                << error;
        }
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join("Game/Data/hud.KEG"),
                                              {{"Qel.ini", "Language=en\r\nCountry=US\r\n"}}, &error))
            << error;
        temp_.MakeFolder("sandbox/data");
        temp_.MakeFolder("sandbox/cache");
    }

    // Turns the game into the layout with a core archive and the one locale enUS.
    void MakeCoreLayout()
    {
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join("Game/Data/core.KEG"), {{"core.dat", "core"}}, &error))
            << error;
        temp_.MakeFolder("Game/Data/enUS");
        for (const char* data : {"lang", "voice"}) {
            ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join(std::string("Game/Data/enUS/") + data + "-enUS.KEG"),
                                                  {{std::string(data) + ".dat", data}}, &error))
                << error;
        }
    }

    std::string Bundle() const { return bundle_.empty() ? temp_.Join("Updater/Emberfall Updater.app") : bundle_; }
    std::string Log() const { return temp_.Join("messages.log"); }

    // Makes the patch archive at the path below the test's folder, signed as the makers sign it
    // (with the text "ARCHIVE") unless told otherwise; the signing key is the default key from then on.
    void MakePatch(const std::vector<TarnwickTest::ArchiveEntry>& entries, bool sign = true,
                   const std::string& relative = "Updater/qel-patch.KEG")
    {
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join(relative), entries, &error)) << error;
        if (!sign) return;
        const std::string key = TarnwickTest::SignArchiveFile(temp_.Join(relative), "ARCHIVE");
        if (!useKey_) useKey_.reset(new TarnwickTest::DefaultKeyForTest(key));
    }

public:
    static std::vector<TarnwickTest::ArchiveEntry> Unpack(const std::string& localization)
    {
        return {{"InstallCD\\Unpack\\Localization.xml", localization},
                {"InstallCD\\Unpack\\ProductData.xml", kProductData}};
    }

protected:
    // Runs the application in a child with the options and the scripted front end; the child writes
    // the names of the front end's calls, one a line, to calls.txt. Returns the exit status.
    // What a fault armed for a run saw: the calls it counted, the calls it made fail and the path of
    // the last one.
    struct FaultReport {
        uint32_t calls = 0;
        uint32_t failures = 0;
        uint32_t operation = 0;
        std::string path;
    };

    // With a fault, it is armed in the child for the whole run and *report says what it saw.
    int Run(std::vector<std::string> options, const TarnwickTest::Fault* fault = nullptr, FaultReport* report = nullptr)
    {
        std::vector<std::string> arguments = {"updater", "--path", Bundle(), "--errors", Log()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const std::string callsPath = temp_.Join("calls.txt");
        const std::string faultPath = temp_.Join("fault.txt");
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            ScriptedFrontEnd frontEnd;
            std::unique_ptr<TarnwickTest::ScopedFault> armed;
            if (fault != nullptr) armed.reset(new TarnwickTest::ScopedFault(*fault));
            const int status = InstallerApplicationMain(arguments, &frontEnd);
            if (armed) {
                std::ofstream out(faultPath);
                out << armed->Calls() << " " << armed->Failures() << " " << armed->FailedOperation() << "\n"
                    << armed->FailedPath();
            }
            std::ofstream calls(callsPath);
            for (const std::string& name : frontEnd.CallNames()) calls << name << "\n";
            calls.close();
            _exit(status);
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        calls_ = temp_.Read("calls.txt");
        if (report != nullptr) {
            std::istringstream in(temp_.Read("fault.txt"));
            in >> report->calls >> report->failures >> report->operation;
            in.ignore(1);
            std::getline(in, report->path);
        }
        return WEXITSTATUS(status);
    }

    // The message log's lines after each heading line, without the time of the heading.
    std::string LoggedMessages() const
    {
        std::string out;
        std::string text = temp_.Read("messages.log");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (!line.empty() && line.compare(0, 4, "====") != 0) out += line + "\n";
            start = end + 2;
        }
        return out;
    }

    // The temporary data folders left in the cache.
    bool TemporaryDataLeft() const
    {
        const std::string listing = Shell("ls -A '" + temp_.Join("sandbox/cache") + "' -R");
        return listing.find("Temporary Data") != std::string::npos;
    }

    static std::string Shell(const std::string& command)
    {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[512];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
        return out;
    }

    TarnwickTest::TempDir temp_;
    TarnwickTest::RedirectedFolders folders_;
    // The single-instance connection's folder, short enough for a socket's address.
    TarnwickTest::RuntimeFolder runtime_;
    std::string calls_;
    std::string bundle_;
    std::unique_ptr<TarnwickTest::DefaultKeyForTest> useKey_;
};

// The patch of a game beside the updater: its commands and lists for the script generator, which
// finds the game and writes a script that removes what the delete list names, and any more entries.
std::vector<TarnwickTest::ArchiveEntry> GamePatch(const std::vector<TarnwickTest::ArchiveEntry>& more = {},
                                                  const std::string& deleteList = "Old.txt\r\n")
{
    std::vector<TarnwickTest::ArchiveEntry> entries = StartUpTest::Unpack(kLocalization);
    entries.push_back({"patch.cmd", "PatchVersion 1.2\r\n"});
    entries.push_back({"patch.lst", ""});
    entries.push_back({"revert.lst", ""});
    entries.push_back({"hdfiles.lst", ""});
    entries.push_back({"delete.lst", deleteList});
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

TEST_F(StartUpTest, AGameBesideTheUpdaterIsPatchedThroughTheGeneratedScriptAndTheRunCleansUp)
{
    MakePatch(GamePatch(), true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");
    EXPECT_EQ(Run({}), 0);

    EXPECT_EQ(LoggedMessages(), "MESSAGE: Emberfall is up to date.\nCLICKED: &OK\n");
    // The flow ran to its end: the progress sheet came and went, and the flow asked to quit.
    EXPECT_NE(calls_.find("Show\n"), std::string::npos) << calls_;
    EXPECT_NE(calls_.find("Hide\n"), std::string::npos) << calls_;
    EXPECT_NE(calls_.find("Terminate\n"), std::string::npos) << calls_;
    EXPECT_FALSE(TemporaryDataLeft());
    EXPECT_FALSE(temp_.Has("Game/Old.txt"));
    EXPECT_EQ(temp_.Read("Game/Emberfall.exe"), "the game");
}

// A link in the game's folder to a folder elsewhere: a delete-list line through it is refused and
// the run says so, and a line naming the link removes the link, never what it leads to.
TEST_F(StartUpTest, NoDeleteLeavesTheGameThroughALinkInItsFolder)
{
    temp_.Write("Elsewhere/victim.txt", "not the game's");
    bundle_ = temp_.Join("Game/Emberfall.app");
    {
        SCOPED_TRACE("a line through the link");
        ASSERT_EQ(symlink(temp_.Join("Elsewhere").c_str(), temp_.Join("Game/lnk").c_str()), 0);
        MakePatch(GamePatch({}, "lnk\\victim.txt\r\n"), true, "Game/qel-patch.KEG");
        EXPECT_NE(Run({}), 0);
        const std::string messages = LoggedMessages();
        EXPECT_EQ(messages.find("up to date"), std::string::npos) << messages;
        EXPECT_NE(
            messages.find("ERROR: The path \"lnk/victim.txt\" is refused: a folder of the path is a symbolic link"),
            std::string::npos)
            << messages;
        EXPECT_EQ(temp_.Read("Elsewhere/victim.txt"), "not the game's");
        EXPECT_TRUE(temp_.Has("Game/Old.txt"));
        EXPECT_FALSE(TemporaryDataLeft());
    }
    {
        SCOPED_TRACE("a line naming the link");
        TarnwickTest::RemoveTree(Log());
        MakePatch(GamePatch({}, "lnk\r\n"), true, "Game/qel-patch.KEG");
        EXPECT_EQ(Run({}), 0);
        EXPECT_EQ(LoggedMessages(), "MESSAGE: Emberfall is up to date.\nCLICKED: &OK\n");
        EXPECT_FALSE(temp_.Has("Game/lnk"));
        EXPECT_EQ(temp_.Read("Elsewhere/victim.txt"), "not the game's");
    }
}

// A copy that cannot tell whether another copy runs (here the connection's folder is a link that
// another user could have made) stops before it touches the game, and says why.
TEST_F(StartUpTest, ACopyThatCannotTellWhetherAnotherRunsStopsBeforeTouchingTheGame)
{
    MakePatch(GamePatch(), true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");
    temp_.MakeFolder("Elsewhere");
    ASSERT_EQ(symlink(temp_.Join("Elsewhere").c_str(), (runtime_.Path() + "/tarnwick").c_str()), 0);
    EXPECT_EQ(Run({}), 1);
    EXPECT_EQ(LoggedMessages(), "  ERROR: The updater cannot tell whether another copy of it is running, so it stops: "
                                "the folder \"" +
                                    runtime_.Path() + "/tarnwick" + "\" is a symbolic link.\nCLICKED: &OK\n");
    EXPECT_TRUE(temp_.Has("Game/Old.txt"));
    EXPECT_FALSE(TemporaryDataLeft());
}

// The temporary data folder holds the script that runs: every folder from the user's cache folder
// down to it must be this user's own, or start-up stops before it unpacks anything, saying which
// folder is in the way.
TEST_F(StartUpTest, TheTemporaryDataFolderIsMadeOnlyBelowFoldersOfThisUserAlone)
{
    MakePatch(GamePatch(), true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");
    temp_.MakeFolder("Elsewhere");
    const std::string cache = temp_.Join("sandbox/cache");
    const struct {
        const char* name;
        std::string folder;  // the folder named in the message
        const char* cause;
        bool needsRoot;
        std::function<void()> make;
    } cases[] = {
        {"a link below the cache folder", cache + "/tarnwick", "is a symbolic link", false,
         [&] { ASSERT_EQ(symlink(temp_.Join("Elsewhere").c_str(), (cache + "/tarnwick").c_str()), 0); }},
        {"a cache folder others may write into", cache, "is open to other users", false,
         [&] { chmod(cache.c_str(), 0777); }},
        {"a folder of another user", cache + "/tarnwick/TemporaryItems", "belongs to another user", true,
         [&] {
             temp_.MakeFolder("sandbox/cache/tarnwick/TemporaryItems");
             ASSERT_EQ(chown((cache + "/tarnwick/TemporaryItems").c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;  // only root can hand a folder to another user
        TarnwickTest::RemoveTree(Log());
        TarnwickTest::RemoveTree(cache);
        temp_.MakeFolder("sandbox/cache");
        chmod(cache.c_str(), 0700);
        c.make();
        EXPECT_EQ(Run({}), 1);
        const std::string messages = LoggedMessages();
        EXPECT_NE(messages.find("  ERROR: The folder \"" + c.folder + "\" that holds the updater's temporary data " +
                                c.cause),
                  std::string::npos)
            << messages;
        EXPECT_TRUE(temp_.Has("Game/Old.txt"));
        EXPECT_EQ(Shell("ls -A '" + temp_.Join("Elsewhere") + "'"), "");
    }
    TarnwickTest::RemoveTree(cache);
    temp_.MakeFolder("sandbox/cache");
}

// Every entry below the folder with what it holds: a file's bytes, a link's target, or a folder mark.
std::map<std::string, std::string> Tree(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().string().substr(folder.size());
        if (entry.is_symlink()) {
            tree[relative] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[relative] = "folder";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return tree;
}

// A non-destructive run, asked for as the README writes it (a bare flag), goes through the whole
// install and leaves the game exactly as it was.
TEST_F(StartUpTest, ABareNondestructiveRunLeavesTheGameByteForByte)
{
    MakePatch(GamePatch(), true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");
    const std::map<std::string, std::string> before = Tree(temp_.Join("Game"));
    ASSERT_EQ(before.count("/Old.txt"), 1u);
    Run({"--nondestructive"});
    // The install ran: its progress sheet came and went.
    EXPECT_NE(calls_.find("Show\n"), std::string::npos) << calls_;
    EXPECT_NE(calls_.find("Hide\n"), std::string::npos) << calls_;
    const std::map<std::string, std::string> after = Tree(temp_.Join("Game"));
    EXPECT_EQ(after.size(), before.size());
    for (const auto& entry : before) {
        SCOPED_TRACE(entry.first);
        ASSERT_EQ(after.count(entry.first), 1u);
        EXPECT_TRUE(TarnwickTest::SameBytes(after.at(entry.first), entry.second));
    }
    EXPECT_FALSE(TemporaryDataLeft());
}

// A patch archive is used only when its signature holds, and what it carries never stands in for
// the script start-up writes: a script in the archive's unpack folder, where the data-file search
// would look first, is not the one that runs.
TEST_F(StartUpTest, OnlyASignedPatchIsUsedAndTheGeneratedScriptIsTheOneThatRuns)
{
    const std::string kShadow = "<install><flunk message=\"The patch's own script ran.\"/></install>";
    const std::vector<TarnwickTest::ArchiveEntry> shadowing = {
        {"InstallCD\\Unpack\\English\\InstallerFileList.xml", kShadow},
        {"InstallCD\\Unpack\\InstallerFileList.xml", kShadow},
    };
    bundle_ = temp_.Join("Game/Emberfall.app");
    const std::string patch = temp_.Join("Game/qel-patch.KEG");
    const std::string refused = "The patch file \"" + patch + "\" has no valid signature";
    const std::string before = temp_.Read("Game/Emberfall.exe");

    {
        SCOPED_TRACE("unsigned");
        MakePatch(GamePatch(shadowing), false, "Game/qel-patch.KEG");
        EXPECT_EQ(Run({}), 1);
        EXPECT_EQ(LoggedMessages(), "  ERROR: " + refused + " and was not used.\nCLICKED: &OK\n");
        EXPECT_EQ(calls_.find("Show\n"), std::string::npos) << calls_;
        EXPECT_TRUE(temp_.Has("Game/Old.txt"));
        EXPECT_FALSE(TemporaryDataLeft());
    }
    {
        SCOPED_TRACE("unsigned, with a weak check");
        TarnwickTest::RemoveTree(Log());
        EXPECT_EQ(Run({"--weaksignaturecheck", "1"}), 0);
        const std::string messages = LoggedMessages();
        EXPECT_EQ(messages.find("WARNING: " + refused), 0u) << messages;
        EXPECT_EQ(messages.find("The patch's own script ran."), std::string::npos) << messages;
        EXPECT_FALSE(temp_.Has("Game/Old.txt"));
        temp_.Write("Game/Old.txt", "left from 1.1");
    }
    {
        SCOPED_TRACE("signed");
        TarnwickTest::RemoveTree(Log());
        MakePatch(GamePatch(shadowing), true, "Game/qel-patch.KEG");
        EXPECT_EQ(Run({}), 0);
        EXPECT_EQ(LoggedMessages(), "MESSAGE: Emberfall is up to date.\nCLICKED: &OK\n");
        EXPECT_FALSE(temp_.Has("Game/Old.txt"));
        EXPECT_FALSE(TemporaryDataLeft());
    }
    EXPECT_EQ(temp_.Read("Game/Emberfall.exe"), before);
}

// A patch whose only changes are to loose files and cannot apply, inside the nonfatal blocks that
// the generator writes for the files of optional.lst: the files are left byte for byte, the spare
// and update archives whose blocks receive no output are not made, and the rest of the patch (a
// file it deletes) is installed. In the older layout (no core archive) the list entries match no
// locale, and the script holds only the update archive's empty block.
class LoosePatchTest : public StartUpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LoosePatchTest, OptionalLooseFilesWhosePatchesFailAreLeftAsTheyWere)
{
    const bool core = GetParam();
    std::string error;
    if (core) MakeCoreLayout();
    temp_.Write("Game/Help.txt", std::string(50, 'h'));
    temp_.Write("Game/Readme.txt", std::string(70, 'r'));
    // A record made for other bytes than the files hold.
    const std::string other(64, 'o');
    std::string difference;
    ASSERT_TRUE(TarnwickTest::MakeDifference(other, other + "new", &difference, &error)) << error;
    const std::string record = TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(other), 64, 67, difference);
    std::vector<TarnwickTest::ArchiveEntry> entries = Unpack(kLocalization);
    entries.push_back({"patch.cmd", "PatchVersion 1.2\r\n"});
    entries.push_back({"patch.lst", "Help.txt;Help.ptc;base\r\nReadme.txt;Readme.ptc;enUS\r\n"});
    entries.push_back({"Help.ptc", record});
    entries.push_back({"Readme.ptc", record});
    entries.push_back({"revert.lst", ""});
    entries.push_back({"hdfiles.lst", "Help.txt;base\r\nReadme.txt;enUS\r\n"});
    entries.push_back({"optional.lst", "Help.txt\r\nReadme.txt\r\n"});
    entries.push_back({"delete.lst", "Old.txt\r\n"});
    MakePatch(entries, true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");
    TarnwickTest::Tree expected = TarnwickTest::ReadTree(temp_.Join("Game"));
    expected.erase("Old.txt");
    // A patch of the core layout clears the game's cache and makes a folder for each locale.
    if (core) expected["Cache"] = expected["Cache/QDB"] = expected["Cache/QDB/enUS"] = "folder";

    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(LoggedMessages(), "MESSAGE: Emberfall is up to date.\nCLICKED: &OK\n");
    EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(temp_.Join("Game")), expected), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, LoosePatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Core" : "Older"; });

// An update killed at a moment of its run (the commit's moves, removals and journal, and a sample of
// the execute phase), with a patch that checks no version: the next start finds the game byte for
// byte as it was or as patched, never a mix, and says what it found and did; the run after that
// installs the patch and ends up to date with nothing missing; no temporary data is left.
TEST_F(StartUpTest, AnUpdateKilledAtAnyMomentIsFinishedOrUndoneAtTheNextStart)
{
    // The core layout: a loose file patched from disk (and then in a new spare archive), a file of a
    // data archive patched into the update archive that replaces the old one (whose file is carried
    // over), and a file the patch deletes. The records hold the new files whole, so that the patch
    // applies to the old and to the patched game alike.
    MakeCoreLayout();
    std::string error;
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join("Game/Data/update.KEG"), {{"carried.dat", "carried"}}, &error))
        << error;
    temp_.Write("Game/Help.txt", std::string(500, 'h'));
    const std::string help = "The help of 1.2.\n", props = "props of 1.2";
    std::vector<TarnwickTest::ArchiveEntry> entries = Unpack(kLocalization);
    entries.push_back({"patch.cmd", ""});
    entries.push_back(
        {"patch.lst", "Help.txt;Help.ptc;base\r\nprops.dat;props.ptc;base\r\nenUS.dat;enUS.ptc;enUS\r\n"});
    entries.push_back({"Help.ptc", TarnwickTest::PatchRecord(1, 0, 0, uint32_t(help.size()), help)});
    entries.push_back({"props.ptc", TarnwickTest::PatchRecord(1, 0, 0, uint32_t(props.size()), props)});
    entries.push_back({"enUS.ptc", TarnwickTest::PatchRecord(1, 0, 0, 4, "enUS")});
    entries.push_back({"revert.lst", ""});
    entries.push_back({"hdfiles.lst", "Help.txt;base\r\n"});
    entries.push_back({"delete.lst", "Old.txt\r\n"});
    MakePatch(entries, true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");
    const std::string game = temp_.Join("Game");
    const TarnwickTest::Tree before = TarnwickTest::ReadTree(game);

    // A whole run, counting the file operations below the test's folder (paths in either form)
    // before and from the commit's first move, the first move of anything in the game.
    TarnwickTest::Fault all;
    all.operation = TarnwickTest::kAnyFileOperation;
    all.nth = 0;
    all.pathPart = temp_.Path().substr(temp_.Path().rfind('/') + 1);
    all.matchHandles = true;
    TarnwickTest::Fault commit = all;
    commit.startAt = "\\Game\\";
    commit.startAtOperation = Tarnwick::Filestack::kMove;
    FaultReport report;
    ASSERT_EQ(Run({}, &all, &report), 0);
    const uint32_t total = report.calls;
    const TarnwickTest::Tree patched = TarnwickTest::ReadTree(game);
    TarnwickTest::WriteTree(game, before);
    ASSERT_EQ(Run({}, &commit, &report), 0);
    const uint32_t commitOperations = report.calls;
    EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(game), patched), "");
    EXPECT_EQ(patched.at("Help.txt"), "file:" + help);
    EXPECT_EQ(patched.count("Old.txt"), 0u);
    ASSERT_GT(commitOperations, 10u);
    ASSERT_GT(total, commitOperations);

    // Every operation from the commit's first move to its end, and eight moments before it.
    std::vector<std::pair<bool, uint32_t>> moments;  // (counted from the commit, k)
    for (uint32_t k = 1; k <= commitOperations; ++k) moments.push_back({true, k});
    const uint32_t execute = total - commitOperations;
    for (uint32_t i = 1; i <= 8; ++i) moments.push_back({false, execute * i / 9});
    uint32_t back = 0, forward = 0;
    for (const auto& moment : moments) {
        const std::string at = (moment.first ? "commit operation " : "operation ") + std::to_string(moment.second);
        SCOPED_TRACE(at);
        TarnwickTest::WriteTree(game, before);
        TarnwickTest::Fault kill = moment.first ? commit : all;
        kill.nth = moment.second;
        kill.exitProcess = true;
        TarnwickTest::RemoveTree(Log());
        EXPECT_EQ(Run({}, &kill), TarnwickTest::kFaultExitStatus);

        // The next start, which undoes whatever it then installs: the game as the start left it.
        const bool journal = temp_.Has("Game/" + std::string(CommitJournal::kName));
        TarnwickTest::RemoveTree(Log());
        Run({"--nondestructive", "1"});
        const TarnwickTest::Tree recovered = TarnwickTest::ReadTree(game);
        const bool installed = TarnwickTest::TreeDifference(recovered, patched).empty();
        EXPECT_TRUE(installed || TarnwickTest::TreeDifference(recovered, before).empty())
            << TarnwickTest::TreeDifference(recovered, before);
        (installed ? forward : back) += 1;
        const std::string messages = LoggedMessages();
        EXPECT_EQ(messages.find("could not be put right"), std::string::npos) << messages;
        // One message when the kill left a journal, saying what was found and done; none otherwise.
        EXPECT_EQ(messages.find("The last update of") != std::string::npos, journal) << messages;
        EXPECT_FALSE(temp_.Has("Game/" + std::string(CommitJournal::kName)));

        // The run after it installs the patch.
        TarnwickTest::RemoveTree(Log());
        EXPECT_EQ(Run({}), 0);
        EXPECT_EQ(LoggedMessages(), "MESSAGE: Emberfall is up to date.\nCLICKED: &OK\n");
        EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(game), patched), "");
        EXPECT_FALSE(TemporaryDataLeft()) << Shell("ls -laR '" + temp_.Join("sandbox/cache") + "'");
    }
    EXPECT_GT(back, 0u);
    EXPECT_GT(forward, 0u);
}

TEST_F(StartUpTest, FailuresOfStartUpAreShownAndEndTheRun)
{
    struct Case {
        const char* name;
        bool patch;
        std::string localization;
        std::vector<std::string> options;
        std::string messages;
        int status;
    };
    const std::string kNoGame = "  ERROR: <FileEmberfall.appNotFound> <ContactTechSupport>\nCLICKED: &OK\n";
    const std::vector<Case> cases = {
        {"no patch archive", false, kLocalization, {}, "  ERROR: There is no patch file to apply.\nCLICKED: &OK\n", 1},
        // The load's own message follows, saying what was wrong with the file.
        {"broken localization",
         true,
         "<localization>",
         {},
         "  ERROR: The file \"Localization.xml\" could not be loaded.\n"
         "  ERROR: Expat: no element found at line 1 of \"InstallCD/Unpack/Localization.xml\". <ContactTechSupport> "
         "(XMLParser::InternalLoad)\nCLICKED: &OK\n",
         1},
        // Start-up goes on after it, as far as the script generator, which finds no game here.
        {"localization with a key given twice",
         true,
         "<localization>\nOK &amp;OK\nOK again\n</localization>",
         {},
         "  ERROR: The file \"Localization.xml\" could not be loaded.\n"
         "WARNING: A symbol table contains multiple entries with the key \"OK\". (SymbolTable::ReadTable)\n"
         "CLICKED: &OK\n" +
             kNoGame,
         1},
        {"no installed game", true, kLocalization, {}, kNoGame, 1},
        {"an option the updater does not take",
         true,
         kLocalization,
         {"--bogus"},
         "  ERROR: The option \"--bogus\" is not one the updater takes.\nCLICKED: &OK\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickTest::RemoveTree(Log());
        TarnwickTest::RemoveTree(temp_.Join("Updater/qel-patch.KEG"));
        if (c.patch) MakePatch(Unpack(c.localization));
        EXPECT_EQ(Run(c.options), c.status);
        EXPECT_EQ(LoggedMessages(), c.messages);
        EXPECT_EQ(calls_.find("Show\n"), std::string::npos) << calls_;
        EXPECT_FALSE(TemporaryDataLeft());
    }

    // A patch archive that is there but does not open is named, with why it did not open.
    TarnwickTest::RemoveTree(Log());
    temp_.Write("Updater/qel-patch.KEG", "not an archive");
    EXPECT_EQ(Run({}), 1);
    const std::string messages = LoggedMessages();
    EXPECT_NE(
        messages.find("Opening" + temp_.Join("Updater/qel-patch.KEG") + "> <ContactTechSupport> (KEGArchive::Open)"),
        std::string::npos)
        << messages;
    TarnwickTest::RemoveTree(temp_.Join("Updater/qel-patch.KEG"));
}

// Whole runs under fault injection: the k-th file operation of the whole install fails, for every k
// up to what a clean run makes and for each cause the file layer reports (no space, an I/O error, no
// permission). The game must then be as it was or as patched, byte for byte; a run that did not patch
// it says so naming the file and the cause; and a second run without the fault finishes the patch.
TEST_F(StartUpTest, EveryFailingFileOperationLeavesTheGameWholeAndASecondRunFinishes)
{
    // A small patch: a loose file and a file of an archive patched from records, a file deleted.
    const std::string help(200, 'h'), newHelp = std::string(150, 'h') + "help for 1.2";
    const std::string props = "props", newProps = "props of 1.2";
    std::string helpDifference, propsDifference, error;
    ASSERT_TRUE(TarnwickTest::MakeDifference(help, newHelp, &helpDifference, &error)) << error;
    ASSERT_TRUE(TarnwickTest::MakeDifference(props, newProps, &propsDifference, &error)) << error;
    temp_.Write("Game/Help.txt", help);
    std::vector<TarnwickTest::ArchiveEntry> entries = Unpack(kLocalization);
    entries.push_back({"patch.cmd", "PatchVersion 1.2\r\n"});
    entries.push_back({"patch.lst", "Help.txt;Help.ptc;base\r\nprops.dat;props.ptc;base\r\n"});
    entries.push_back({"Help.ptc", TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(help), uint32_t(help.size()),
                                                             uint32_t(newHelp.size()), helpDifference)});
    entries.push_back({"props.ptc", TarnwickTest::PatchRecord(2, TarnwickTest::Crc32(props), uint32_t(props.size()),
                                                              uint32_t(newProps.size()), propsDifference)});
    entries.push_back({"revert.lst", ""});
    entries.push_back({"hdfiles.lst", "Help.txt;base\r\n"});
    entries.push_back({"delete.lst", "Old.txt\r\n"});
    MakePatch(entries, true, "Game/qel-patch.KEG");
    bundle_ = temp_.Join("Game/Emberfall.app");

    const TarnwickTest::Tree game = TarnwickTest::ReadTree(temp_.Join("Game"));
    const TarnwickTest::Tree sandbox = TarnwickTest::ReadTree(temp_.Join("sandbox"));
    const auto restore = [&] {
        for (const char* folder : {"Game", "sandbox"}) {
            TarnwickTest::RemoveTree(temp_.Join(folder));
            for (const auto& entry : std::string(folder) == "Game" ? game : sandbox) {
                const std::string path = std::string(folder) + "/" + entry.first;
                if (entry.second == "folder")
                    temp_.MakeFolder(path);
                else
                    temp_.Write(path, entry.second.substr(5));  // "file:<bytes>"
            }
        }
        std::remove(Log().c_str());
    };

    // A clean run: what the patched game is, and how many file operations the install makes.
    TarnwickTest::Fault counting;
    counting.operation = TarnwickTest::kAnyFileOperation;
    counting.nth = 0;
    FaultReport count;
    ASSERT_EQ(Run({}, &counting, &count), 0) << LoggedMessages();
    const TarnwickTest::Tree patched = TarnwickTest::ReadTree(temp_.Join("Game"));
    ASSERT_NE(TarnwickTest::TreeDifference(patched, game), "");
    ASSERT_GT(count.calls, 0u);

    struct Cause {
        int error;
        const char* name;
    };
    const Cause causes[] = {{ENOSPC, "no space"}, {EIO, "I/O error"}, {EACCES, "permission"}};
    const char* limit = std::getenv("TARNWICK_FAULT_RUNS");  // to look at the first runs only
    const uint32_t last = limit != nullptr ? std::min<uint32_t>(count.calls, uint32_t(std::atoi(limit))) : count.calls;
    for (const Cause& cause : causes) {
        for (uint32_t k = 1; k <= last; ++k) {
            restore();
            TarnwickTest::Fault fault;
            fault.operation = TarnwickTest::kAnyFileOperation;
            fault.nth = k;
            fault.error = Tarnwick::File::kErrorPosixBase + cause.error;
            FaultReport report;
            const int status = Run({}, &fault, &report);
            const std::string what = std::string(cause.name) + " at file operation " + std::to_string(k) + " of " +
                                     std::to_string(count.calls) + " (operation " + std::to_string(report.operation) +
                                     " on " + report.path + ")";
            const TarnwickTest::Tree after = TarnwickTest::ReadTree(temp_.Join("Game"));
            const bool asBefore = TarnwickTest::TreeDifference(after, game).empty();
            const bool asPatched = TarnwickTest::TreeDifference(after, patched).empty();
            EXPECT_TRUE(asBefore || asPatched) << what << ": the game is half patched:\n"
                                               << TarnwickTest::TreeDifference(after, patched);
            if (asPatched) continue;
            const std::string messages = LoggedMessages();
            EXPECT_NE(status, 0) << what << ": a run that did not patch the game ended as a success";
            // The messages name the file that failed (the patch archive itself when a file read from
            // it failed) and the cause, as the system words it or as the file layer's code.
            const std::string file = report.path.substr(report.path.find_last_of("/\\") + 1);
            EXPECT_NE(messages.find(file), std::string::npos) << what << ": the messages do not name the file:\n"
                                                              << messages;
            // A refused open for writing is what "is read-only" says in the system's own words; for any
            // other cause the file is not read-only and the text would be a wrong cause.
            const bool readOnly = cause.error == EACCES && messages.find("IsReadOnly") != std::string::npos;
            EXPECT_TRUE(messages.find(std::to_string(fault.error)) != std::string::npos ||
                        messages.find(std::strerror(cause.error)) != std::string::npos || readOnly)
                << what << ": the messages do not name the cause:\n"
                << messages;
            std::remove(Log().c_str());
            EXPECT_EQ(Run({}), 0) << what << ": the second run failed:\n" << LoggedMessages();
            EXPECT_EQ(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(temp_.Join("Game")), patched), "")
                << what << ": the second run did not finish the patch";
        }
    }
}

}  // namespace
