// The application from launch to quit, each run in a child process of its own: a run owns the
// process's option store, symbol tables and temporary data folder, as the updater does.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/App/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/App/StartUp.h"
#include "tests/fixtures/ArchiveBuilder.h"
#include "tests/fixtures/BundlePlist.h"
#include "tests/fixtures/RedirectedFolders.h"
#include "tests/fixtures/SignedArchive.h"
#include "tests/fixtures/TempDir.h"

namespace {

const char kLocalization[] =
    "<localization>\n"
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
        for (const char* data : {"props", "images", "ground", "audio", "meshes", "extra", "typefaces", "voice", "tables"}) {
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

    std::string Bundle() const { return bundle_.empty() ? temp_.Join("Updater/Emberfall Updater.app") : bundle_; }
    std::string Log() const { return temp_.Join("messages.log"); }

    void MakePatch(const std::vector<TarnwickTest::ArchiveEntry>& entries)
    {
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join("Updater/qel-patch.KEG"), entries, &error)) << error;
    }

    static std::vector<TarnwickTest::ArchiveEntry> Unpack(const std::string& localization)
    {
        return {{"InstallCD\\Unpack\\Localization.xml", localization},
                {"InstallCD\\Unpack\\ProductData.xml", kProductData}};
    }

    // Runs the application in a child with the options and the scripted front end; the child writes
    // the names of the front end's calls, one a line, to calls.txt. Returns the exit status.
    int Run(std::vector<std::string> options)
    {
        std::vector<std::string> arguments = {"updater", "--path", Bundle(), "--errors", Log()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const std::string callsPath = temp_.Join("calls.txt");
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            ScriptedFrontEnd frontEnd;
            const int status = InstallerApplicationMain(arguments, &frontEnd);
            std::ofstream calls(callsPath);
            for (const std::string& name : frontEnd.CallNames()) calls << name << "\n";
            calls.close();
            _exit(status);
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        calls_ = temp_.Read("calls.txt");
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
    std::string calls_;
    std::string bundle_;
};

TEST_F(StartUpTest, AGameBesideTheUpdaterIsPatchedThroughTheGeneratedScriptAndTheRunCleansUp)
{
    // The patch: its commands and lists for the script generator, which finds the game beside the
    // updater and writes a script that removes what the delete list names.
    std::vector<TarnwickTest::ArchiveEntry> entries = Unpack(kLocalization);
    entries.push_back({"patch.cmd", "PatchVersion 1.2\r\n"});
    entries.push_back({"patch.lst", ""});
    entries.push_back({"revert.lst", ""});
    entries.push_back({"hdfiles.lst", ""});
    entries.push_back({"delete.lst", "Old.txt\r\n"});
    std::string error;
    ASSERT_TRUE(TarnwickTest::MakeArchive(temp_.Join("Game/qel-patch.KEG"), entries, &error)) << error;
    // The script opens the patch with its signature checked, the text "ARCHIVE" signed with it.
    TarnwickTest::DefaultKeyForTest useKey(TarnwickTest::SignArchiveFile(temp_.Join("Game/qel-patch.KEG"), "ARCHIVE"));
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
        {"no patch archive", false, kLocalization, {},
         "  ERROR: There is no patch file to apply.\nCLICKED: &OK\n", 1},
        {"broken localization", true, "<localization>", {},
         "  ERROR: The file \"Localization.xml\" could not be loaded.\nCLICKED: &OK\n", 1},
        // Start-up goes on after it, as far as the script generator, which finds no game here.
        {"localization with a key given twice", true, "<localization>\nOK &amp;OK\nOK again\n</localization>", {},
         "  ERROR: The file \"Localization.xml\" could not be loaded.\nCLICKED: &OK\n" + kNoGame, 1},
        {"no installed game", true, kLocalization, {}, kNoGame, 1},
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
}

}  // namespace
