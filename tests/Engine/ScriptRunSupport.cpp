/*
 * Loads a script into the shared engine, runs single phases of it and keeps a snapshot of the
 * install state for each result the engine logs. Construction hooks the recorder in as the
 * engine's result log, Load fills the operation list, and each Run starts with empty records.
 * Destruction clears the shared state and puts the earlier log back.
 */
#include "ScriptRunSupport.h"

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/Path/Path.h"

namespace TarnwickTest {

namespace {

// Global because the log is a plain function without an object to write to, so only one ScriptRun
// can be in use at a time.
std::vector<StepRecord> gSteps;

void RecordStep(const OpResult& result)
{
    const InstallerState& state = GetInstallerState();
    StepRecord record;
    record.result = result;
    for (int channel = 0; channel < 2; ++channel) {
        for (const ArchiveStackEntry& entry : state.GetArchiveStack(channel)) {
            // The folder is cut off because it differs from run to run; an entry reads like
            // "patch.keg@1".
            const std::string name = entry.archive == nullptr
                                         ? "-"
                                         : Tarnwick::Path::FindFileName(GetArchiveDisplayName(entry.archive).c_str());
            record.channel[channel].push_back(name + "@" + std::to_string(entry.priority));
        }
    }
    record.sourcePath = state.sourcePath;
    record.basePath = state.basePath;
    for (const DiscRecord& disc : state.GetDiscs()) {
        record.discs.push_back(disc.volumeTitle + "|" + disc.checkFile + "|" + disc.displayName);
    }
    gSteps.push_back(record);
}

}  // namespace

ScriptRun::ScriptRun()
{
    InstallerSetFrontEnd(&frontEnd);
    engine().ClearOperations();
    engine().ClearCancel();
    // Kept before the recorder replaces it, so the destructor can restore it.
    previousLog_ = engine().GetResultLog();
    engine().SetResultLog(&RecordStep);
    GetInstallerState().Reset();
    gSteps.clear();
}

ScriptRun::~ScriptRun()
{
    engine().ClearOperations();
    engine().ClearCancel();
    engine().SetResultLog(previousLog_);
    GetInstallerState().Reset();
    GetProgressRangeStack().Reset();
    GetLocalizationTable().Clear();
    GetGlobalSymbolTable().Clear();
    GetConditions().ClearFlowConditions();
    InstallerSetFrontEnd(nullptr);
    gSteps.clear();
}

OpResult ScriptRun::Load(const std::string& xml)
{
    engine().ClearOperations();
    temp.Write("InstallerFileList.xml", xml);
    return FileListParser::LoadFromFile(temp.Join("InstallerFileList.xml"), &engine());
}

bool ScriptRun::Run(Phase phase)
{
    // Steps returns a reference to this list, so a test must copy records it wants to compare
    // across phases.
    gSteps.clear();
    messages_.clear();
    return (engine().*phase)(messages_);
}

const std::vector<StepRecord>& ScriptRun::Steps() const { return gSteps; }

}  // namespace TarnwickTest
