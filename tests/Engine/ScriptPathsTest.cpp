// The checks of script paths against links among their folders, as the phases make them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Source/System/File/File.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/TempDir.h"

namespace {

std::string EnginePath(std::string path)
{
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
}

// Checks its paths below a folder in the conflict check and again in the execute phase, and keeps
// the worst result of each.
class CheckPaths : public Operation {
public:
    CheckPaths(std::string base, std::vector<std::string> paths) : base_(std::move(base)), paths_(std::move(paths)) {}
    OpResult Validate() override { return OpResult(); }
    OpResult ConflictCheck() override { return Check(&conflict); }
    OpResult Execute() override { return Check(&execute); }
    OpResult conflict, execute;

private:
    OpResult Check(OpResult* kept)
    {
        for (const std::string& path : paths_) kept->Merge(CheckScriptPath(base_, path, false, "CheckPaths"));
        return OpResult();
    }
    std::string base_;
    std::vector<std::string> paths_;
};

}  // namespace

// The conflict check writes nothing, so each folder of its paths is asked once, however many paths
// lie in it; a link among them is refused for every path through it. Later phases ask again.
TEST(ScriptPaths, TheConflictCheckAsksEachFolderOnce)
{
    TarnwickTest::TempDir temp;
    temp.MakeFolder("Game/Data/Sub/Deep");
    temp.MakeFolder("Game/Data/Other");
    temp.MakeFolder("outside");
    const std::string base = EnginePath(temp.Join("Game")) + "\\";
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) paths.push_back("Data\\Sub\\Deep\\f" + std::to_string(i) + ".dat");
    for (int i = 0; i < 40; ++i) paths.push_back("Data\\Other\\g" + std::to_string(i) + ".dat");
    for (int i = 0; i < 10; ++i) paths.push_back("Data\\Missing\\h" + std::to_string(i) + ".dat");
    InstallerEngine engine;
    CheckPaths* checks = new CheckPaths(base, paths);
    engine.AddOperation(checks);

    TarnwickTest::Fault types;
    types.operation = Tarnwick::Filestack::kPathType;
    types.nth = 0;
    types.pathPart = temp.Join("Game/Data");
    MessageList list;
    {
        TarnwickTest::ScopedFault counting(types);
        ASSERT_TRUE(engine.ConflictCheck(list));
        // Data, Data/Sub, Data/Sub/Deep and Data/Other once; Data/Missing each time, as it is missing.
        EXPECT_LE(counting.Calls(), 4u + 10u);
    }
    EXPECT_EQ(checks->conflict.code, kResultSuccess) << checks->conflict.message;

    // A link in the place of a folder meets the next phase, which asks again.
    ASSERT_EQ(rename(temp.Join("Game/Data/Other").c_str(), temp.Join("outside/Other").c_str()), 0);
    ASSERT_EQ(symlink(temp.Join("outside/Other").c_str(), temp.Join("Game/Data/Other").c_str()), 0);
    {
        TarnwickTest::ScopedFault counting(types);
        ASSERT_TRUE(engine.Execute(list));
        EXPECT_GE(counting.Calls(), 90u);
    }
    EXPECT_EQ(checks->execute.code, kResultError);
    EXPECT_NE(checks->execute.message.find("Data/Other"), std::string::npos) << checks->execute.message;

    // In the conflict check a link is refused for every path through it, the first and the last.
    checks->conflict = OpResult();
    std::vector<std::string> linked = {"Data\\Other\\g0.dat", "Data\\Sub\\Deep\\f0.dat", "Data\\Other\\g1.dat"};
    InstallerEngine again;
    CheckPaths* last = new CheckPaths(base, {"Data\\Other\\g1.dat"});
    again.AddOperation(new CheckPaths(base, linked));
    again.AddOperation(last);
    ASSERT_TRUE(again.ConflictCheck(list));
    EXPECT_EQ(last->conflict.code, kResultError);
    EXPECT_NE(last->conflict.message.find("symbolic link"), std::string::npos) << last->conflict.message;
    GetInstallerState().Reset();
}
