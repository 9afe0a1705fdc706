// The installation script (InstallerFileList.xml) read into the engine's operation list and taken
// through the three planning phases: validation, the size estimate and the conflict check. The
// install and its commit are not run.
//
// Invariants:
//   - reading the same script again gives the same load result and the same number of operations;
//   - reading and planning change nothing on the disk: the folders the script may name (home, data,
//     cache, the scratch folder) are byte for byte as before.
#include "FuzzSupport.h"

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FolderTree.h"
#include "fixtures/RedirectedFolders.h"

#include <filesystem>

namespace {

TarnwickTest::RedirectedFolders* gFolders = nullptr;  // kept for the whole process
ScriptedFrontEnd* gFrontEnd = nullptr;
std::string gScript;

void ResetRun()
{
    InstallerEngine& engine = GetInstallerEngine();
    engine.ClearOperations();
    engine.ClearCancel();
    GetInstallerState().Reset();
    GetProgressRangeStack().Reset();
    GetGlobalSymbolTable().Clear();
    GetConditions().ClearFlowConditions();
    GetConflictManager().Reset();
}

OpResult Load(size_t* operations)
{
    ResetRun();
    const OpResult loaded = FileListParser::LoadFromFile(gScript, &GetInstallerEngine());
    *operations = GetInstallerEngine().GetOperations().size();
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string root = Fuzz::ScratchFolder() + "/run";
    gFolders = new TarnwickTest::RedirectedFolders(root);
    for (const char* folder : {"home/Game/Data", "data", "cache", "config"}) {
        std::filesystem::create_directories(root + "/" + folder);
    }
    Fuzz::WriteFile(root + "/home/Game/readme.txt", "read me");
    FUZZ_CHECK(
        TarnwickTest::MakeArchive(root + "/home/Game/Data/data.keg", {{"a.txt", "alpha"}, {"Sub\\b.txt", "beta"}}),
        "the game's archive is made");
    gScript = Fuzz::ScratchFolder() + "/InstallerFileList.xml";
    gFrontEnd = new ScriptedFrontEnd();
    InstallerSetFrontEnd(gFrontEnd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::WriteFile(gScript, std::string(reinterpret_cast<const char*>(data), size));
    const TarnwickTest::Tree before = TarnwickTest::ReadTree(Fuzz::ScratchFolder() + "/run");

    size_t first = 0, second = 0;
    const OpResult earlier = Load(&first);
    const OpResult loaded = Load(&second);  // the list the planning phases take
    FUZZ_CHECK(first == second && loaded.code == earlier.code && loaded.message == earlier.message,
               "reading the same script again gives the same operations");
    if (loaded.code < kResultError) {
        MessageList messages;
        InstallerEngine& engine = GetInstallerEngine();
        if (engine.Validate(messages) && engine.CalculateDiskSpace(messages)) engine.ConflictCheck(messages);
    }
    ResetRun();
    FUZZ_CHECK(TarnwickTest::TreeDifference(TarnwickTest::ReadTree(Fuzz::ScratchFolder() + "/run"), before).empty(),
               "reading and planning change nothing on the disk");
    return 0;
}
