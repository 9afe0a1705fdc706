#include "Installer/Source/App/SingleInstance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "Installer/Source/App/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/InstanceConnection.h"
#include "fixtures/MainLoop.h"
#include "fixtures/RuntimeFolder.h"

extern char** environ;

namespace {

bool Activated(const ScriptedFrontEnd& frontEnd) {
    for (const ScriptedFrontEnd::Call& call : frontEnd.Calls()) {
        if (call.name == "Activate") return true;
    }
    return false;
}

// Starts this test program again as a second copy of the updater, which runs only the test below
// and ends with 0 when it saw what it was told to expect.
int RunSecondCopy(const char* expect, const std::string& runtimeFolder) {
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
    ~SingleInstance() override {
        ReleaseSingleInstanceConnection();
        InstallerSetFrontEnd(nullptr);
        GetProductSymbolTable().Clear();
    }

    TarnwickTest::RuntimeFolder runtime_;
    ScriptedFrontEnd frontEnd_;
};

TEST_F(SingleInstance, ASecondCopyWakesTheFirstAndIsToldToQuit) {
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

TEST_F(SingleInstance, TheNameComesFromTheProductTable) {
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

// The second copy's side of the test above; it does nothing when run on its own.
TEST(SecondCopy, AsksWhetherACopyRuns) {
    const char* expect = std::getenv("TARNWICK_SECOND_COPY");
    if (expect == nullptr) {
        GTEST_SKIP() << "runs only as the second copy";
    }
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
    EXPECT_EQ(std::string(expect) == "running", IsAnotherInstanceRunning());
    ReleaseSingleInstanceConnection();
}

}  // namespace
