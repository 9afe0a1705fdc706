#include "Installer/Source/App/SingleInstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/InstanceConnection.h"
#include "fixtures/MainLoop.h"
#include "fixtures/RuntimeFolder.h"

extern char** environ;

namespace {

bool Activated(const ScriptedFrontEnd& frontEnd)
{
    for (const ScriptedFrontEnd::Call& call : frontEnd.Calls()) {
        if (call.name == "Activate") return true;
    }
    return false;
}

// Starts this test program again as a second copy of the updater, which runs only the test below
// and ends with 0 when it saw what it was told to expect.
int RunSecondCopy(const char* expect, const std::string& runtimeFolder)
{
    const std::string filter = "--gtest_filter=SecondCopy.AsksWhetherACopyRuns";
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    setenv("TARNWICK_SECOND_COPY", expect, 1);
    const std::string saved = getenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    unsetenv("TARNWICK_SECOND_COPY");
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstance : public ::testing::Test {
protected:
    SingleInstance() { InstallerSetFrontEnd(&frontEnd_); }
    ~SingleInstance() override
    {
        ReleaseSingleInstanceConnection();
        InstallerSetFrontEnd(nullptr);
        GetProductSymbolTable().Clear();
    }

    TarnwickTest::RuntimeFolder runtime_;
    ScriptedFrontEnd frontEnd_;
};

TEST_F(SingleInstance, ASecondCopyWakesTheFirstAndIsToldToQuit)
{
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    EXPECT_FALSE(IsAnotherInstanceRunning());
    EXPECT_EQ(0, RunSecondCopy("running", runtime_.Path()));
    EXPECT_TRUE(PumpMainThreadUntil([&] { return Activated(frontEnd_); }));

    // Another user's copy (another runtime folder) does not see this one.
    TarnwickTest::RuntimeFolder otherUser;
    EXPECT_EQ(0, RunSecondCopy("alone", otherUser.Path()));

    // Once this copy lets go of the name, the next copy runs.
    ReleaseSingleInstanceConnection();
    EXPECT_EQ(0, RunSecondCopy("alone", runtime_.Path()));
}

TEST_F(SingleInstance, TheNameComesFromTheProductTable)
{
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    EXPECT_FALSE(IsAnotherInstanceRunning());
    EXPECT_TRUE(Platform::InstanceConnection::SendWakeUp("(Tarnwick) Emberfall Installer"));
    EXPECT_FALSE(Platform::InstanceConnection::SendWakeUp("(Tarnwick) Tarnwick Updater Installer"));
    ReleaseSingleInstanceConnection();

    // Without a product name the table's own default stands in.
    GetProductSymbolTable().Clear();
    EXPECT_FALSE(IsAnotherInstanceRunning());
    EXPECT_TRUE(Platform::InstanceConnection::SendWakeUp("(Tarnwick) Tarnwick Updater Installer"));
    EXPECT_TRUE(PumpMainThreadUntil([&] { return Activated(frontEnd_); }));
}

// Whether a running copy holds the name can only be told in a folder that is this user's alone: any
// other folder is refused with a message naming it, and the copy does not go on as if it were alone.
void ExpectRefused(const std::string& folder, const std::string& cause)
{
    std::string problem;
    EXPECT_TRUE(IsAnotherInstanceRunning(&problem));
    EXPECT_NE(std::string::npos, problem.find("\"" + folder + "\" " + cause)) << problem;
    ReleaseSingleInstanceConnection();
}

const struct FolderCase {
    const char* cause;
    bool needsRoot;  // the folder is handed to another user
    void (*make)(const std::string& folder);
} kForeignFolders[] = {
    {"is a symbolic link", false, [](const std::string& f) { ASSERT_EQ(0, symlink("/tmp", f.c_str())); }},
    {"is open to other users", false,
     [](const std::string& f) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0733);
     }},
    {"is not a folder", false, [](const std::string& f) { close(creat(f.c_str(), 0600)); }},
    {"belongs to another user", true,
     [](const std::string& f) {
         mkdir(f.c_str(), 0700);
         ASSERT_EQ(0, chown(f.c_str(), 65534, 65534));
     }},
};

TEST_F(SingleInstance, AConnectionFolderThatIsNotOursIsRefusedNeverTakenAsAlone)
{
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    const std::string folder = runtime_.Path() + "/tarnwick";
    for (const FolderCase& c : kForeignFolders) {
        SCOPED_TRACE(c.cause);
        if (c.needsRoot && geteuid() != 0) continue;  // another user's folder needs root to make
        TarnwickTest::RemoveTree(folder);
        c.make(folder);
        ExpectRefused(folder, c.cause);
    }
}

// Without XDG_RUNTIME_DIR the folder has a name anyone can know, under /tmp, so another user can
// make it first. The test gives itself a /tmp of its own (a private mount, which needs root).
TEST_F(SingleInstance, WithoutARuntimeFolderTheFolderUnderTmpMustBeOurs)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's folder and a private /tmp";
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tarnwick-test", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(77);
        unsetenv("XDG_RUNTIME_DIR");
        GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
        const std::string folder = "/tmp/tarnwick-" + std::to_string(geteuid());
        int failures = 0;
        for (const FolderCase& c : kForeignFolders) {
            TarnwickTest::RemoveTree(folder);
            c.make(folder);
            std::string problem;
            const bool refused = IsAnotherInstanceRunning(&problem);
            ReleaseSingleInstanceConnection();
            if (!refused || problem.find("\"" + folder + "\" " + c.cause) == std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", c.cause, refused ? problem.c_str() : "taken as alone");
                ++failures;
            }
        }
        // A folder that is not there is made, and the copy is alone.
        TarnwickTest::RemoveTree(folder);
        std::string problem;
        if (IsAnotherInstanceRunning(&problem) || !problem.empty()) ++failures;
        ReleaseSingleInstanceConnection();
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The second copy's side of the test above; it does nothing when run on its own.
TEST(SecondCopy, AsksWhetherACopyRuns)
{
    const char* expect = std::getenv("TARNWICK_SECOND_COPY");
    if (expect == nullptr) {
        GTEST_SKIP() << "runs only as the second copy";
    }
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    EXPECT_EQ(std::string(expect) == "running", IsAnotherInstanceRunning());
    ReleaseSingleInstanceConnection();
}

}  // namespace
